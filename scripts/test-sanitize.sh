#!/usr/bin/env bash
# Builds every test with AddressSanitizer, LeakSanitizer and UBSan in build-sanitize/ and runs
# them all. Fails on a failed test and on any sanitizer report, the programs' own included.
# Usage: test-sanitize.sh [parallel jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=build-sanitize
jobs=${1:-$(nproc)}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELLE_SANITIZE=ON -DVANTRELLE_WERROR=ON
cmake --build "$build_dir" -j "$jobs"

# Every sanitized process writes its ASan or LSan report to a file of its own here rather than to
# standard error. Some tests start the program and expect it to fail, and a program that dies of
# a finding (a leak at exit above all) fails too, so only these files tell that finding apart.
# UBSan's reports still go to standard error: GCC's UBSan is a runtime of its own that takes no
# log_path while ASan's is loaded. Its first finding ends the process with a failure all the
# same, which fails the test, so its report is in the tests' output, which is searched below.
reports="$root/$build_dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/report"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/report"
# From Qt 6.8 (Debian 13), a program's platform services ask the desktop portal for its version
# over D-Bus as the application starts, and never free the watcher of that call when no answer
# comes, as on machines without a session bus: a leak inside Qt that LeakSanitizer reports at
# every exit. This variable, which Qt reads for the purpose, leaves that question out.
export QT_NO_XDG_DESKTOP_PORTAL=1
export LSAN_OPTIONS="suppressions=$root/tests/sanitizer-suppressions/lsan.supp:print_suppressions=0"

# The instrumented code runs a few times slower, which some timing bounds in the tests feel on a
# busy machine, so a failed test gets one more try. A sanitizer finding on any try still fails
# the run below.
output="$root/$build_dir/ctest-output.log"
status=0
(cd "$build_dir" && ctest --output-on-failure -j "$jobs" --repeat until-pass:2) 2>&1 \
    | tee "$output" || status=$?

mapfile -t found < <(find "$reports" -type f | sort)
if grep -q "SUMMARY: UndefinedBehaviorSanitizer" "$output"; then
    echo "test-sanitize: UBSan found undefined behaviour, see the tests' output above" >&2
    exit 1
fi
if [ ${#found[@]} -gt 0 ]; then
    for report in "${found[@]}"; do
        echo "==== $(basename "$report")"
        cat "$report"
    done
    echo "test-sanitize: ${#found[@]} sanitizer report(s), above" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "test-sanitize: tests failed" >&2
    exit "$status"
fi
echo "test-sanitize: every test passed with no sanitizer report"
