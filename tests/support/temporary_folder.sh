#!/bin/bash
# The tests' temporary folder: "make" gives a run a fresh one, with the private runtime folder
# beside it that Qt would otherwise make in it; "check" fails when anything is left in it, naming
# what, and removes both.
# Usage: temporary_folder.sh make|check FOLDER RUNTIME_FOLDER
set -euo pipefail

action=$1 folder=$2 runtime=$3

case $action in
make)
    rm -rf "$folder" "$runtime"
    mkdir -p "$folder" "$runtime"
    # Qt takes a runtime folder only when no one else may enter it.
    chmod 700 "$runtime"
    ;;
check)
    left=$(find "$folder" -mindepth 1 -maxdepth 3 | sort)
    rm -rf "$folder" "$runtime"
    if [ -n "$left" ]; then
        echo "left in the tests' temporary folder $folder:"
        echo "$left"
        exit 1
    fi
    echo "nothing left in the tests' temporary folder $folder"
    ;;
*)
    echo "usage: temporary_folder.sh make|check FOLDER RUNTIME_FOLDER" >&2
    exit 2
    ;;
esac
