#!/usr/bin/env bash
# Runs as root inside a fresh Debian root (test-on-fresh-debian.sh --install): installs the
# package as a user would, starts the program from its menu entry as a user under Xvfb, then
# removes the package. Fails on a -dev package pulled in, a window that never maps, or a file
# of the package left behind.
# Usage: check-installed-package.sh PACKAGE.deb
set -euo pipefail
package=$1
export DEBIAN_FRONTEND=noninteractive

dpkg-query -W -f='${Package}\n' | sort >/tmp/before
apt-get update -q >/dev/null
started=$(date +%s)
apt-get install -y -q --no-install-recommends "$package" >/tmp/install.log \
    || { cat /tmp/install.log; exit 1; }
dpkg-query -W -f='${Package}\n' | sort | comm -13 /tmp/before - >/tmp/added
echo "installed in $(($(date +%s) - started)) s: $(wc -l </tmp/added) packages added"
if grep -e '-dev$' /tmp/added; then
    echo "FAILED: installing the package pulled in the -dev packages above"
    exit 1
fi
vantrelle --version

# Only for looking at the window: an X server and a tool that reads its windows.
apt-get install -y -q --no-install-recommends xvfb x11-utils >/dev/null
id tester >/dev/null 2>&1 || useradd --create-home --shell /bin/bash tester
entry=/usr/share/applications/vantrelle.desktop
command=$(sed -n 's/^Exec=//p' "$entry")
su --login tester --command "
    Xvfb :99 -nolisten tcp >/dev/null 2>&1 & xvfb=\$!
    sleep 2
    DISPLAY=:99 $command >/tmp/program.log 2>&1 & program=\$!
    state=
    for _ in \$(seq 1 60); do
        state=\$(DISPLAY=:99 xwininfo -name Vantrelle 2>/dev/null | sed -n 's/.*Map State: //p')
        [ \"\$state\" = IsViewable ] && break
        sleep 0.5
    done
    kill \$program \$xvfb 2>/dev/null
    echo \"the menu entry's window: \${state:-none}\"
    [ \"\$state\" = IsViewable ] || { cat /tmp/program.log; exit 1; }
    ls -d ~/Vantrelle >/dev/null || { echo 'FAILED: no ~/Vantrelle'; exit 1; }
"

dpkg -L vantrelle >/tmp/paths
apt-get remove -y -q vantrelle >/dev/null
left=0
while read -r path; do
    if [ -f "$path" ] || [ -L "$path" ]; then
        echo "left behind: $path"
        left=$((left + 1))
    fi
done </tmp/paths
[ "$left" -eq 0 ] || { echo "FAILED: $left file(s) of the package left behind"; exit 1; }
echo "removed, no file of the package left behind"
