#!/usr/bin/env bash
# Runs clang-tidy with the checks in .clang-tidy over the program's own C++ files, as the build
# folder compiles them; any finding fails it, with the finding printed.
# Usage: run-clang-tidy.sh BUILD_DIR [parallel jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "$1")
jobs=${2:-$(nproc)}

tidy=$(command -v clang-tidy || true)
[ -n "$tidy" ] || { echo "clang-tidy is missing: bash scripts/install-deps.sh installs it" >&2; exit 1; }
[ -f "$build_dir/compile_commands.json" ] || { echo "no compile_commands.json in $build_dir" >&2; exit 1; }
echo "$("$tidy" --version | grep -i version | head -1)"

# The headers are checked through the files that include them (HeaderFilterRegex). The tests
# and the fuzz targets are left out: they are built in other ways and hold deliberate misuse.
mapfile -t files < <(git ls-files -- 'core/*.cpp' 'gui/*.cpp' main.cpp)
# GCC's warning options, which a build folder may hold, mean nothing to clang and are let pass.
# Each file's findings are printed whole, one file after another; clang-tidy's count of the
# warnings it suppressed in other headers is left out.
status=0
printf '%s\0' "${files[@]}" \
    | xargs -0 -P "$jobs" -n 1 sh -c 'out=$("$0" -p "$1" --quiet --extra-arg=-Wno-unknown-warning-option "$2" 2>&1) || { printf "%s\n" "$out" | grep -v "warnings generated\.$"; exit 1; }' \
        "$tidy" "$build_dir" || status=$?
if [ "$status" -ne 0 ]; then
    echo "clang-tidy: findings above" >&2
    exit 1
fi
echo "clang-tidy: ${#files[@]} files, no finding"
