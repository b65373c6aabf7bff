#!/usr/bin/env bash
# Runs every fuzz target in build-fuzz at once, each for a bounded time on a copy of its seeds,
# and fails when any of them finds an input that breaks its invariants.
# Usage: run_fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build_dir=$(cd "$1" && pwd)
seconds=$2
cd "$(dirname "$0")"
fuzz_dir=$(pwd)
targets=(reply_reading image_converting term_file_name cell_text embed_snippet)

# Inputs that libFuzzer adds go to the build tree's copy, never into the seeds.
pids=()
for target in "${targets[@]}"; do
    work="$build_dir/fuzz-runs/$target"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/findings"
    cp "corpus/$target"/* "$work/corpus/"
    options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=60
        -artifact_prefix="$work/findings/")
    if [ -f "$target.dict" ]; then
        options+=(-dict="$fuzz_dir/$target.dict")
    fi
    "$build_dir/$target" "${options[@]}" "$work/corpus" >"$work/log" 2>&1 &
    pids+=($!)
done

failed=0
for index in "${!targets[@]}"; do
    target=${targets[$index]}
    work="$build_dir/fuzz-runs/$target"
    status=0
    wait "${pids[$index]}" || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    coverage=$(grep -E '^#[0-9]+' "$work/log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
    corpus=$(find "$work/corpus" -type f | wc -l)
    # An input slower than libFuzzer's 10 seconds is kept and named, but breaks nothing.
    findings=$(find "$work/findings" -type f ! -name 'slow-unit-*' | wc -l)
    slow=$(find "$work/findings" -type f -name 'slow-unit-*' | wc -l)
    echo "$target: exit $status, ${runs:-?} runs, ${coverage:-no coverage line}," \
        "corpus $corpus, findings $findings, slow inputs $slow"
    if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
        failed=1
        echo "--- $target found a fault; its log is $work/log and its inputs are in $work/findings:"
        grep -E -A 12 '==[0-9]+==|runtime error|deadly signal' "$work/log" | head -n 40 || tail -n 40 "$work/log"
    fi
done
exit "$failed"
