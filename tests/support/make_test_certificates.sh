#!/usr/bin/env bash
# Makes a test certificate authority and two server certificates it signed, in the directory given:
# server.pem for every Flickr host the program talks to, and other-host.pem for a host it never asks
# for. Does nothing when a complete set is already there, and is safe to run several times at once.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 DIRECTORY" >&2
    exit 2
fi
target=$1
files=(ca.pem ca.key server.pem server.key other-host.pem other-host.key)

is_complete() {
    local file
    for file in "${files[@]}"; do
        [ -s "$target/$file" ] || return 1
    done
}

if is_complete; then
    exit 0
fi

parent=$(dirname "$target")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.certificates.XXXXXX")
trap 'rm -rf "$work"' EXIT

make_key() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/$1.key" 2>/dev/null
}

# Signs a certificate for NAME with the names in ALT_NAMES (a subjectAltName value).
make_server_certificate() {
    local name=$1 alt_names=$2
    make_key "$name"
    openssl req -new -key "$work/$name.key" -subj "/CN=$name" -out "$work/$name.csr"
    cat >"$work/$name.ext" <<EXT
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $alt_names
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EXT
    openssl x509 -req -in "$work/$name.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
        -set_serial "0x$(openssl rand -hex 8)" -days 3650 -sha256 \
        -extfile "$work/$name.ext" -out "$work/$name.pem" 2>/dev/null
    rm -f "$work/$name.csr" "$work/$name.ext"
}

make_key ca
openssl req -x509 -new -key "$work/ca.key" -subj "/CN=Vantrelle Test CA" -days 3650 -sha256 \
    -addext "basicConstraints = critical, CA:TRUE" \
    -addext "keyUsage = critical, keyCertSign, cRLSign" \
    -out "$work/ca.pem"
make_server_certificate server "DNS:api.flickr.com, DNS:*.staticflickr.com, DNS:live.staticflickr.com, DNS:www.flickr.com, DNS:embedr.flickr.com, DNS:localhost"
make_server_certificate other-host "DNS:other-host.example"
chmod 644 "$work"/*
chmod 755 "$work"

# A directory rename is atomic: a concurrent run either finds the finished set or loses the race.
# An incomplete directory left by an interrupted run is replaced.
if ! mv -T "$work" "$target" 2>/dev/null; then
    if is_complete; then
        exit 0
    fi
    rm -rf "$target"
    mv -T "$work" "$target"
fi
trap - EXIT
