#!/usr/bin/env bash
# Checks every C++ file against .clang-format; with --fix, rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."

# The tree is laid out by this major version of clang-format. Other versions read the same
# .clang-format but break lambdas, designated initialisers and empty braces differently, so a
# correct tree would fail under them: with another version the check says so and is skipped,
# except in CI, where a skipped check would let a badly formatted change land.
formatted_with=14

major_of() {
    "$1" --version 2>/dev/null | sed -n 's/.*clang-format version \([0-9]*\).*/\1/p'
}

formatter=
for candidate in clang-format "clang-format-$formatted_with"; do
    if command -v "$candidate" >/dev/null && [ "$(major_of "$candidate")" = "$formatted_with" ]; then
        formatter=$candidate
        break
    fi
done
if [ -z "$formatter" ]; then
    found=$(command -v clang-format >/dev/null && clang-format --version || echo "no clang-format")
    message="the tree is formatted with clang-format $formatted_with, and this machine has: $found"
    if [ -n "${CI:-}" ]; then
        echo "format check failed: $message" >&2
        exit 1
    fi
    echo "format check skipped: $message"
    exit 0
fi

mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
if [ ${#files[@]} -eq 0 ]; then
    exit 0
fi
if [ "${1:-}" = "--fix" ]; then
    "$formatter" -i "${files[@]}"
else
    "$formatter" --dry-run --Werror "${files[@]}"
fi
