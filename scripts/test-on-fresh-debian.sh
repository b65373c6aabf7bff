#!/usr/bin/env bash
# Follows the README's set-up on a fresh Debian system: a minimal root made by debootstrap from
# the mirror this machine's apt uses, the committed tree cloned into it, and `make test` (or the
# targets given) run there as a user with sudo, or as root.
#
# Usage: test-on-fresh-debian.sh [--as user|root] [--keep-root] RELEASE [TARGET...]
#        test-on-fresh-debian.sh --user-setup RELEASE [MAKE ARGUMENT...]
#        test-on-fresh-debian.sh --install PACKAGE.deb RELEASE
#   RELEASE is a Debian code name (bookworm, trixie); TARGET defaults to test. With --user-setup,
#   scripts/check-user-setup.sh runs `make run` there and checks that it installed none of the
#   test tools; its output, with the packages it installed, is kept in user-setup.log beside the log.
#   With --install, the fresh root gets no clone: the package is installed, started from its
#   menu entry and removed again there by scripts/check-installed-package.sh.
#
# Run it as root. Everything happens inside private mount and pid namespaces: the mounts the
# root needs vanish with them, every process started there is killed when the run ends, and
# the host's /etc is only read. The root is made in build-fresh-debian/RELEASE/ and removed
# after a run that passed; the run's log stays there either way.
#
# Cached between runs, under $XDG_CACHE_HOME (or ~/.cache) in vantrelle-fresh-debian/: the
# minimal root as debootstrap left it, for a week, since every run installs the project's own
# packages into a new copy of it; and the packages apt downloads, which apt checks against
# the mirror's signed lists before it installs any.
set -euo pipefail

as=user
keep_root=no
install=
user_setup=no
while [ $# -gt 0 ]; do
    case $1 in
        --as) as=$2; shift 2 ;;
        --install) install=$(realpath "$2"); as=root; shift 2 ;;
        --keep-root) keep_root=yes; shift ;;
        --user-setup) user_setup=yes; shift ;;
        -*) echo "unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { sed -n 's/^# Usage: //p' "$0" >&2; exit 2; }
release=$1
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(test)
case $as in user|root) ;; *) echo "--as takes user or root" >&2; exit 2 ;; esac

project=$(cd "$(dirname "$0")/.." && pwd)
suffix=${install:+-install}
[ "$user_setup" = no ] || suffix=-user-setup
work="$project/build-fresh-debian/$release$suffix"
root="$work/root"
log="$work/run.log"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vantrelle-fresh-debian"
# The packages the README assumes on a fresh machine, and nothing else.
bootstrap_packages=git,make,ca-certificates,sudo

say() { echo "fresh-debian[$release]: $*"; }
fail() {
    say "FAILED on Debian $release ($as): $*"
    say "the whole log is $log"
    exit 1
}

# The archive this machine's apt installs its own release from.
find_mirror() {
    local own
    own=$(. /etc/os-release && echo "$VERSION_CODENAME")
    apt-cache policy | awk -v own="$own" '
        $2 ~ /^https?:/ && $3 == own "/main" { candidate = $2; next }
        candidate != "" && /o=Debian,/ { print candidate; exit }
        { candidate = "" }'
}

# The host's settings for reaching that archive (a proxy, how it judges a list's dates).
write_apt_settings() {
    apt-config dump | grep -E '^Acquire::(https?::Proxy|Check-Valid-Until|Check-Date) ' \
        >"$root/etc/apt/apt.conf.d/90host-access" || true
}

# The certificate authorities the host trusts besides Debian's own, which Debian keeps in
# /usr/local/share/ca-certificates: behind a proxy that inspects TLS, the root reaches the npm
# registry only with them, as the host does.
copy_local_authorities() {
    local found=(/usr/local/share/ca-certificates/*.crt)
    [ -e "${found[0]}" ] || return 0
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp "${found[@]}" "$root/usr/local/share/ca-certificates/"
    chroot "$root" update-ca-certificates >/dev/null
}

# A minimal root for the release, from the cache when a fresh enough one is there.
make_root() {
    local mirror=$1
    local key="$release $(dpkg --print-architecture) $mirror $bootstrap_packages"
    local tarball="$cache/$release-minbase.tar"
    mkdir -p "$cache" "$root"
    if [ -f "$tarball" ] && [ "$(cat "$tarball.key" 2>/dev/null)" = "$key" ] &&
        [ -n "$(find "$tarball" -mtime -7)" ]; then
        say "minimal root from the cache ($tarball)"
    else
        say "debootstrap --variant=minbase $release from $mirror"
        rm -f "$tarball" "$tarball.key"
        local fresh="$work/bootstrap"
        rm -rf "$fresh"
        unshare --mount --propagation private -- debootstrap --variant=minbase \
            --include="$bootstrap_packages" "$release" "$fresh" "$mirror" \
            || fail "debootstrap could not make the root"
        rm -f "$fresh"/var/cache/apt/archives/*.deb
        tar -C "$fresh" -cf "$tarball.part" .
        rm -rf "$fresh"
        mv "$tarball.part" "$tarball"
        echo "$key" >"$tarball.key"
    fi
    tar -C "$root" -xf "$tarball"
}

# The user who runs the set-up: an ordinary account that may use sudo, as on a new desktop.
prepare_root() {
    local mirror=$1
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    # The root shares this machine's host name, which an installed system finds in its hosts.
    grep -qw "$(hostname)" "$root/etc/hosts" 2>/dev/null ||
        printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" >>"$root/etc/hosts"
    write_apt_settings
    copy_local_authorities
    # Updates and security fixes, as an installed system has them.
    local security=${mirror%/debian}/debian-security
    {
        echo "deb $mirror $release main"
        echo "deb $mirror $release-updates main"
        curl -fsI "$security/dists/$release-security/InRelease" >/dev/null 2>&1 &&
            echo "deb $security $release-security main"
    } >"$root/etc/apt/sources.list"
    if [ "$as" = user ]; then
        chroot "$root" useradd --create-home --shell /bin/bash tester
        echo "tester ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/tester"
        chmod 440 "$root/etc/sudoers.d/tester"
    fi
    if [ -n "$install" ]; then
        cp "$install" "$project/scripts/check-installed-package.sh" "$root/tmp/"
        return
    fi
    git clone -q "$project" "$root$home/vantrelle"
    if [ "$as" = user ]; then
        chroot "$root" chown -R tester:tester "$home/vantrelle"
    fi
}

# Inside the namespaces: the file systems a system has, then the root becomes / for good, so
# that nothing there can reach the host's files, and the command runs as the chosen user.
run_inside() {
    local command=$1
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs -o mode=755 tmpfs "$root/dev"
    for node in null zero full random urandom tty; do
        touch "$root/dev/$node"
        mount --bind "/dev/$node" "$root/dev/$node"
    done
    mkdir -p "$root/dev/pts" "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    ln -s /proc/self/fd "$root/dev/fd"
    ln -s /proc/self/fd/0 "$root/dev/stdin"
    ln -s /proc/self/fd/1 "$root/dev/stdout"
    ln -s /proc/self/fd/2 "$root/dev/stderr"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    mkdir -p "$root/var/cache/apt/archives" "$cache/$release-archives"
    mount --bind "$cache/$release-archives" "$root/var/cache/apt/archives"
    mkdir -p "$root/.host"
    cd "$root"
    pivot_root . .host
    umount -l /.host
    rmdir /.host
    # The shell stays the namespace's first process, so that it reaps whatever the tests leave
    # orphaned, as an init does.
    if [ "$as" = user ]; then
        su --login tester --command "$command"
        return
    fi
    env -i HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash --login -c "$command"
}

[ "$(id -u)" -eq 0 ] || { echo "run it as root: debootstrap and the namespaces need it" >&2; exit 2; }
for tool in debootstrap pivot_root unshare git curl; do
    command -v "$tool" >/dev/null || need_install=yes
done
if [ "${need_install:-}" = yes ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        debootstrap util-linux git curl >/dev/null
fi

# Runs of one release share its cached root and packages, and apt's lock on them: a second run
# waits for the first rather than failing on that lock.
mkdir -p "$cache"
exec 9>"$cache/$release.lock"
if ! flock --nonblock 9; then
    echo "fresh-debian[$release]: waiting for another run of $release to end"
    flock 9
fi
rm -rf "$work"
mkdir -p "$work"
exec > >(tee "$log") 2>&1
started=$(date +%s)
mirror=$(find_mirror)
[ -n "$mirror" ] || fail "no Debian archive in this machine's apt sources"
make_root "$mirror"
home=/root
[ "$as" = root ] || home=/home/tester
prepare_root "$mirror"
if [ -n "$install" ]; then
    what="the install of $(basename "$install")"
    command="bash /tmp/check-installed-package.sh /tmp/$(basename "$install")"
elif [ "$user_setup" = yes ]; then
    [ "${targets[*]}" != test ] || targets=()
    what="make run, checked as a user's set-up"
    command="set -o pipefail; cd $home/vantrelle && bash scripts/check-user-setup.sh ${targets[*]} | tee /tmp/user-setup.log"
else
    what="make ${targets[*]}"
    command="cd $home/vantrelle && time make ${targets[*]}"
fi
say "root ready after $(($(date +%s) - started)) s; $what as $as"

export -f run_inside say
export root cache release as
status=0
unshare --mount --pid --fork --kill-child --propagation private -- \
    bash -c 'set -euo pipefail; run_inside "$@"' run_inside "$command" </dev/null || status=$?
seconds=$(($(date +%s) - started))

# The tests' own logs, beside the run's, before the root goes.
cp "$root$home/vantrelle/build/Testing/Temporary/LastTest.log" "$work/" 2>/dev/null || true
if [ "$user_setup" = yes ]; then
    cp "$root/tmp/user-setup.log" "$work/user-setup.log" 2>/dev/null || true
fi
if [ "$status" -ne 0 ]; then
    fail "$what exited with $status after $seconds s; the root is kept in $root"
fi
say "PASSED on Debian $release ($as): $what, $seconds s in all"
if [ "$keep_root" = no ]; then
    # Only a plain folder is removed: the namespaces took every mount with them.
    if findmnt -rn -o TARGET | grep -qF "$root"; then
        fail "something is still mounted under $root"
    fi
    rm -rf "$root"
fi
