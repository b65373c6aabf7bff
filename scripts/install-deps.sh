#!/usr/bin/env bash
# Installs the Debian packages that building and running the program need, and with "all" also
# those its tests, benchmarks, fuzzing and package checks need.
# Does nothing when every package is already present.
#
# Usage: install-deps.sh [program | all]     installs the packages of that set (all by default)
#        install-deps.sh --list program | tests   prints the set, one package a line
set -euo pipefail

# What `make run` needs: the compiler and build tools, the libraries the program links, the man
# page's generator and a font for the window.
program_packages=(
    cmake g++ make pkg-config
    libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev libssl-dev libturbojpeg0-dev
    libpng-dev libspdlog-dev libxlsxwriter-dev libminizip-dev libicu-dev
    qt6-base-dev fonts-dejavu-core scdoc
)
# What `make test` adds: the test frameworks and the fake Flickr's server, the X server and
# screen reader tools the window's tests drive, the browser, the package checkers and the
# formatter, the static analyser, the fuzzers' compiler and the bench's instruction counter.
test_packages=(
    clang-format clang-tidy openssl clang libclang-rt-dev
    libgtest-dev libcpp-httplib-dev python3 python3-openpyxl
    libx11-dev xvfb x11-utils xdotool openbox
    dpkg-dev file lintian appstream chromium nghttp2-proxy valgrind
    dbus-daemon at-spi2-core python3-pyatspi python3-h2 orca
)
# npm installs the browser test's own packages (tests/browser/package.json) into the build
# folder. Debian's npm and nodejs come only where no npm is on PATH: a Node.js installed some
# other way brings an npm of its own, which Debian's would clash with.
node_packages=(nodejs npm)

if [ "${1:-}" = --list ]; then
    case ${2:-} in
        program) printf '%s\n' "${program_packages[@]}" ;;
        tests) printf '%s\n' "${test_packages[@]}" "${node_packages[@]}" ;;
        *) echo "--list takes program or tests" >&2; exit 2 ;;
    esac
    exit 0
fi
case ${1:-all} in
    program) packages=("${program_packages[@]}") ;;
    all) packages=("${program_packages[@]}" "${test_packages[@]}") ;;
    *) echo "install-deps.sh takes program or all, not $1" >&2; exit 2 ;;
esac
if [ "${1:-all}" = all ] && ! command -v npm >/dev/null; then
    packages+=("${node_packages[@]}")
fi

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    if [ "$status" != "install ok installed" ]; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi

echo "Installing missing packages: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"

# The tests start nghttpx themselves, on ports of their own. Its package also enables and starts
# a system proxy of its own, which nothing here wants running on the machine; it is stopped and
# disabled only when it came with this install, so that a proxy set up earlier stays as it was.
if [[ " ${missing[*]} " == *" nghttp2-proxy "* ]] && [ -d /run/systemd/system ]; then
    "${sudo[@]}" systemctl disable --now nghttpx.service >/dev/null 2>&1 || true
fi
