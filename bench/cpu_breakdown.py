#!/usr/bin/env python3
"""Splits the CPU time, or the instructions, of one benchmark job by what they went to, per photo.

    perf record -e cpu-clock -F 4000 --call-graph dwarf -o job.data -- \\
        build/bench/job_bench --run http1-100-20
    perf script -i job.data -F pid,comm,period,ip,sym,dso | bench/cpu_breakdown.py 100

The job is the process of the benchmark's name with the most samples other than the benchmark
itself, whose first sample comes first. Each sample goes to the first of these its stack shows:
the JPEG check, the call ledger, the photos' file work, the kernel (split into page faults and
the rest: system calls, sockets and wake-ups), libcurl with the TLS and compression libraries
below it, JSON, and whatever is left, which is the job's own code and the C++ library it calls.

The instructions, as the bench counts them, counting the job's function alone:

    valgrind --tool=callgrind --toggle-collect='*run_job_in_directory*' \\
        --callgrind-out-file=job.%p build/bench/job_bench --count-job http1-100-20
    bench/cpu_breakdown.py 100 --callgrind job.*

The job's file is the one with the most instructions; the others count none. There each part is
the instructions run under its entry functions (callgrind_annotate's inclusive figures), and the
rest is the job's own code and the C++ library; callgrind counts no kernel.
"""
import collections
import re
import subprocess
import sys

CATEGORIES = [
    ("JPEG check", lambda f: re.search(r"libturbojpeg|libjpeg|libpng", f[1])
        or "convert_image_to_jpeg" in f[0]),
    ("ledger", lambda f: "libsqlite3" in f[1] or "call_ledger" in f[0]
        or re.search(r"\bnote_call\b|write_pending_calls", f[0])),
    ("file work", lambda f: re.search(
        r"write_photo_ahead|place_photo|sync_placed_photos|write_file_durably|sync_to_disk"
        r"|lock_job_folder|remove_stale_temporary_files|open_error_log|log_error_record", f[0])),
]
KERNEL = "kernel"
LIBRARIES = re.compile(r"libcurl|libssl|libcrypto|libnghttp2|libz\.|libbrotli|libzstd|libidn2"
                       r"|libpsl")


def read_samples(lines):
    """Yields (pid, comm, period, frames), frames leaf first as (symbol, dso)."""
    header = None
    frames = []
    for line in lines:
        line = line.rstrip("\n")
        if not line.strip():
            if header:
                yield header + (frames,)
            header, frames = None, []
            continue
        if not line.startswith((" ", "\t")):
            parts = line.split()
            # comm may hold spaces; pid and period are the two numbers after it.
            numbers = [index for index, part in enumerate(parts) if part.isdigit()]
            pid_at = numbers[0]
            header = (int(parts[pid_at]), " ".join(parts[:pid_at]), int(parts[pid_at + 1]))
            continue
        match = re.match(r"\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$", line)
        if match:
            frames.append((match.group(1), match.group(2)))
    if header:
        yield header + (frames,)


def classify(frames):
    for name, test in CATEGORIES:
        if any(test(frame) for frame in frames):
            return name
    if frames and "kernel" in frames[0][1]:
        if any("page_fault" in symbol for symbol, _ in frames):
            return "kernel: page faults"
        return "kernel: system calls, sockets, wake-ups"
    if any(LIBRARIES.search(dso) for _, dso in frames):
        return "libcurl and OpenSSL"
    if any("nlohmann" in symbol for symbol, _ in frames):
        return "JSON"
    return "our code and the C++ library"


# The functions each part of a callgrind profile is entered by, as callgrind_annotate names them:
# none of one part's calls another of them, so that their inclusive figures add up.
CALLGRIND_ENTRIES = [
    ("JPEG check", r"^convert_image_to_jpeg\(std::__cxx11::basic_string"),
    ("ledger", r"^(open_call_ledger|note_call|close_call_ledger|reserve_call_budget)\("),
    ("file work", r"^(write_photo_ahead|place_photo|sync_placed_photos|open_error_log"
                  r"|log_error_record)\("),
    ("libcurl and OpenSSL", r"^curl_(multi|easy|share)_\w+$"),
]
ANNOTATED = re.compile(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+[^:\s]*:(\S.*?)(?: \[.*\])?$")


def read_inclusive(path):
    """The inclusive instructions of every function of a callgrind file, by name. A function
    some of whose lines were inlined from headers is listed once per file; its own is the
    largest."""
    text = subprocess.run(
        ["callgrind_annotate", "--inclusive=yes", "--auto=no", "--threshold=100", path],
        check=True, capture_output=True, text=True).stdout
    functions = {}
    for line in text.splitlines():
        match = ANNOTATED.match(line)
        if match and "PROGRAM TOTALS" not in line:
            cost, name = int(match.group(1).replace(",", "")), match.group(2)
            functions[name] = max(cost, functions.get(name, 0))
    return functions


def read_total(path):
    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            if line.startswith(("totals:", "summary:")):
                return int(line.split()[1])
    return 0


def break_down_callgrind(photos, paths):
    path = max(paths, key=read_total)
    whole = read_total(path)
    functions = read_inclusive(path)
    parts = collections.Counter()
    for part, pattern in CALLGRIND_ENTRIES:
        test = re.compile(pattern)
        parts[part] = sum(cost for name, cost in functions.items() if test.search(name))
    parts["our code and the C++ library"] = whole - sum(parts.values())
    print(f"job profile {path}: {whole / 1e6:.0f} M instructions, "
          f"{whole / 1e6 / photos:.2f} M per photo")
    for part, cost in parts.most_common():
        print(f"  {part:42s} {cost / 1e6 / photos:6.3f} M  {100 * cost / whole:5.1f} %")


def main():
    photos = int(sys.argv[1])
    if len(sys.argv) > 3 and sys.argv[2] == "--callgrind":
        break_down_callgrind(photos, sys.argv[3:])
        return
    samples = list(read_samples(sys.stdin))
    if not samples:
        sys.exit("no samples")
    bench_pid, bench_comm = samples[0][0], samples[0][1]
    per_pid = collections.Counter(
        pid for pid, comm, _, _ in samples if comm == bench_comm and pid != bench_pid)
    job_pid = per_pid.most_common(1)[0][0]
    totals = collections.Counter()
    for pid, _, period, frames in samples:
        if pid == job_pid:
            totals[classify(frames)] += period
    whole = sum(totals.values())
    print(f"job process {job_pid}: {whole / 1e6:.0f} ms of CPU, {whole / 1e6 / photos:.2f} ms "
          f"per photo")
    for name, period in totals.most_common():
        print(f"  {name:42s} {period / 1e6 / photos:6.3f} ms  {100 * period / whole:5.1f} %")


if __name__ == "__main__":
    main()
