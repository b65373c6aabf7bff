#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks what a user gets: the files, a
# Depends line that covers every library the binary links and names no -dev package, the
# documents, and lintian's verdict.
# Usage: check_package.sh BUILD_DIR VERSION PACKAGE_VERSION CPACK
#   VERSION is the program's, PACKAGE_VERSION the package's, which adds the Debian release.
set -euo pipefail
build_dir=$1
version=$2
package_version=$3
cpack=$4

if ! command -v dpkg-deb >/dev/null; then
    echo "SKIPPED: dpkg-deb is missing, so no Debian package can be built or read here"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

if ! "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    exit 1
fi
package="$work/out/vantrelle_${package_version}_$(dpkg --print-architecture).deb"
[ -f "$package" ] || { ls "$work/out"; echo "FAILED: no $(basename "$package")"; exit 1; }
echo "$(basename "$package"): $(stat -c %s "$package") bytes"
dpkg-deb -x "$package" "$work/root"
field() { dpkg-deb -f "$package" "$1"; }

# Every file a user gets, and nothing else.
expected_files="usr/bin/vantrelle
usr/libexec/vantrelle/start-in-home
usr/share/applications/vantrelle.desktop
usr/share/doc/vantrelle/README.md
usr/share/doc/vantrelle/changelog.gz
usr/share/doc/vantrelle/copyright
usr/share/doc/vantrelle/docs/how-a-job-works.md
usr/share/doc/vantrelle/guides/flickr-api-key/index.html
usr/share/doc/vantrelle/guides/vantrelle/index.html
usr/share/icons/hicolor/128x128/apps/vantrelle.png
usr/share/icons/hicolor/256x256/apps/vantrelle.png
usr/share/icons/hicolor/48x48/apps/vantrelle.png
usr/share/icons/hicolor/64x64/apps/vantrelle.png
usr/share/man/man1/vantrelle.1.gz
usr/share/metainfo/com.kestovar.vantrelle.metainfo.xml
usr/share/vantrelle/assets/tarnwick-transparent.png"
actual_files=$(cd "$work/root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual_files" != "$expected_files" ]; then
    fail "the package's files differ from those expected:"
    diff <(echo "$expected_files") <(echo "$actual_files") || true
fi

for name in Section Maintainer Description; do
    [ -n "$(field "$name")" ] || fail "no $name field"
done
[ "$(field Section)" = graphics ] || fail "Section is $(field Section), not graphics"
[ "$(field Description | wc -l)" -gt 2 ] || fail "the description has no long part"

# Depends: runtime packages only, one for every library the binary links, and the platform
# plugin that Qt loads at run time.
depends=$(field Depends)
echo "Depends: $depends"
depends_names=$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')
if echo "$depends_names" | grep -- '-dev$'; then
    fail "Depends names a -dev package"
fi
binary="$work/root/usr/bin/vantrelle"
for library in $(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }'); do
    path=$(ldd "$binary" | awk -v name="$library" '$1 == name { print $3 }')
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null || true)
    owner=${owner%%:*}
    if [ -z "$owner" ]; then
        fail "no installed package holds $library ($path)"
    else
        # The library's shlibs entry may name a virtual package that its owner provides.
        provided=$(dpkg-query -W -f='${Provides}' "$owner" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')
        if ! printf '%s\n%s\n' "$owner" "$provided" | grep -qxF -f - <(echo "$depends_names"); then
            fail "$library comes from $owner, which Depends lacks"
        fi
    fi
done
for needed in qt6-qpa-plugins ca-certificates; do
    echo "$depends_names" | grep -qx "$needed" || fail "Depends lacks $needed"
done

# The menu entry starts the packaged launcher, which starts the packaged program.
desktop_entry="$work/root/usr/share/applications/vantrelle.desktop"
exec_line=$(sed -n 's/^Exec=//p' "$desktop_entry")
[ -x "$work/root$exec_line" ] || fail "the desktop entry starts $exec_line, which the package lacks"
"$binary" --version | grep -qx "vantrelle $version" || fail "the packaged binary's --version is wrong"
# A menu lists the program once, under its one main category; the others only refine it.
main_categories="AudioVideo Audio Video Development Education Game Graphics Network Office Science Settings System Utility"
categories=$(sed -n 's/^Categories=//p' "$desktop_entry" | tr ';' ' ')
main=$(printf '%s\n' $categories | grep -xF -f <(printf '%s\n' $main_categories) || true)
[ "$(echo "$main" | grep -c .)" -eq 1 ] \
    || fail "the desktop entry's main categories are '$(echo $main)', not exactly one"
# Each icon is drawn at the size of the folder it is installed in.
for icon in "$work"/root/usr/share/icons/hicolor/*/apps/vantrelle.png; do
    size=$(basename "$(dirname "$(dirname "$icon")")")
    file -b "$icon" | grep -q "^PNG image data, ${size/x/ x }," \
        || fail "the icon for $size is $(file -b "$icon")"
done

doc="$work/root/usr/share/doc/vantrelle"
head -1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "the copyright file is not in Debian's machine-readable format"
gunzip -c "$doc/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
[ "$changelog_version" = "$package_version" ] \
    || fail "the changelog's latest entry is $changelog_version, the package $package_version"
[ "$(field Version)" = "$package_version" ] || fail "the package's version is $(field Version)"
# A package made on a Debian release names that release in its version.
release=$(. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_ID:-}")
if [ -n "$release" ] && [ "$package_version" != "$version+deb$release" ]; then
    fail "the package's version $package_version does not name Debian $release"
fi
sections=$(gunzip -c "$work/root/usr/share/man/man1/vantrelle.1.gz" | sed -n 's/^\.SH "*\([^"]*\)"*$/\1/p')
for section in NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" ENVIRONMENT "SEE ALSO"; do
    echo "$sections" | grep -qx "$section" || fail "the man page has no $section section"
done

if command -v lintian >/dev/null; then
    echo "lintian:"
    # lintian leaves files of its own in TMPDIR; in the work folder they go with it.
    TMPDIR="$work" lintian --info --fail-on error,warning "$package" \
        || fail "lintian reports errors or warnings"
else
    echo "lintian is missing, so its check is left out"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "the package passed every check"
