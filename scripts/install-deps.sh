#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Does nothing when every package is already present.
set -euo pipefail

packages=(
    cmake g++ make pkg-config clang-format openssl clang libclang-rt-dev
    libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev
    libssl-dev libturbojpeg0-dev libpng-dev libspdlog-dev libgtest-dev libcpp-httplib-dev
    libxlsxwriter-dev libminizip-dev python3 python3-openpyxl
    qt6-base-dev libxcb1-dev libx11-dev fonts-dejavu-core xvfb x11-utils xdotool openbox
    dpkg-dev file lintian scdoc appstream chromium nghttp2-proxy
    dbus-daemon at-spi2-core python3-pyatspi orca
)
# npm installs the browser test's own packages (tests/browser/package.json) into the build
# folder. Debian's npm and nodejs come only where no npm is on PATH: a Node.js installed some
# other way brings an npm of its own, which Debian's would clash with.
if ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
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
