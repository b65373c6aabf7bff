#!/usr/bin/env python3
"""Debian's Orca with its debug log written a line at a time.

  run_orca.py LOG
      runs /usr/bin/orca with --debug-file=LOG. Orca opens that file with Python's default
      buffering, which holds kilobytes back until it exits; a test that reads what Orca has
      spoken while it runs needs each line as it is written.

Orca also refuses to start while any other process of the same user is named orca, and names
itself so: a test's Orca, on a session bus and display of the test's own, would otherwise not
start beside a user's Orca or another test run's on the same machine. So this one keeps the
interpreter's name and looks for no other.
"""

import builtins
import runpy
import sys


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    log = sys.argv[1]
    real_open = builtins.open

    def open_log_by_lines(file, mode="r", *args, **kwargs):
        if file == log and "w" in mode:
            return real_open(file, mode, buffering=1)
        return real_open(file, mode, *args, **kwargs)

    builtins.open = open_log_by_lines
    sys.argv = ["orca", "--debug-file=" + log]
    orca = runpy.run_path("/usr/bin/orca", run_name="orca_launcher")
    orca["main"].__globals__["setProcessName"] = lambda name: None
    orca["main"].__globals__["otherOrcas"] = lambda: []
    sys.exit(orca["main"]())


if __name__ == "__main__":
    main()
