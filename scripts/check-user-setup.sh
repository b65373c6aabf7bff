#!/usr/bin/env bash
# Runs a user's set-up, `make run`, here and checks that it stayed a user's: it installed none of
# the packages that only the tests need, built the program and no test, and the program starts.
# Prints the packages it installed. Meant for a fresh system (scripts/test-on-fresh-debian.sh
# --user-setup), where everything installed comes from it.
# Usage: check-user-setup.sh [MAKE ARGUMENT...]
set -euo pipefail
cd "$(dirname "$0")/.."

installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }

before=$(installed_packages)
# The program prints its version and exits, so that no display is needed.
output=$(make run RUN_ARGS=--version "$@")
printf '%s\n' "$output" | tail -3
after=$(installed_packages)
added=$(comm -13 <(echo "$before") <(echo "$after"))

echo "make run installed $(echo "$added" | grep -c .) packages:"
echo "$added" | paste -sd ' ' | fold -s -w 100
failures=0
# A package of the tests' set that the program's own packages depend on comes with them, as apt
# marks it: automatically installed. One that was asked for is a test tool the set-up installed.
test_tools=$(bash scripts/install-deps.sh --list tests)
found=$(grep -xF -f <(echo "$test_tools") <<<"$added" || true)
asked_for=$(grep -xF -f <(apt-mark showmanual) <<<"$found" || true)
dependencies=$(grep -vxF -f <(apt-mark showmanual) <<<"$found" || true)
if [ -n "$dependencies" ]; then
    echo "of the tests' set, these came only as dependencies of the program's: $(echo $dependencies)"
fi
if [ -n "$asked_for" ]; then
    echo "FAILED: make run installed test tools: $(echo $asked_for)"
    failures=$((failures + 1))
fi
printf '%s\n' "$output" | grep -qx 'vantrelle [0-9.]*' || {
    echo "FAILED: the program did not print its version"
    failures=$((failures + 1))
}
if [ -e build/tests ] || [ -e build/bench ]; then
    echo "FAILED: make run configured the tests or the benchmarks"
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "make run stayed a user's set-up"
