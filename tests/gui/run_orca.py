#!/usr/bin/env python3
"""Debian's Orca with its debug log written a line at a time.

  run_orca.py LOG
      runs /usr/bin/orca with --debug-file=LOG. Orca opens that file with Python's default
      buffering, which holds kilobytes back until it exits; a test that reads what Orca has
      spoken while it runs needs each line as it is written.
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
    runpy.run_path("/usr/bin/orca", run_name="__main__")


if __name__ == "__main__":
    main()
