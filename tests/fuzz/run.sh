#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset) and runs each one for SECONDS (default 60) from a
# copy of its seed corpus, all at once. Any finding fails the script; its input is kept in
# <build>/findings/. Prints the executions of every target.
#
#   tests/fuzz/run.sh [SECONDS]
#   QUILLMARK_FUZZ_BUILD=/tmp/build-fuzz tests/fuzz/run.sh 30   # build elsewhere than build-fuzz/
set -euo pipefail

seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build_dir=${QUILLMARK_FUZZ_BUILD:-$source_dir/build-fuzz}
targets=(change_to_float stat_fields threshold chart)

(cd "$source_dir" && cmake --preset fuzz -B "$build_dir" >/dev/null && cmake --build "$build_dir")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_target() {
    local target=$1 dir=$work/$1
    mkdir -p "$dir/corpus" "$dir/tmp"
    cp -R "$here/corpus/$target/." "$dir/corpus/"
    local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
                   -print_final_stats=1 -artifact_prefix="$dir/")
    if [[ -f $here/$target.dict ]]; then options+=(-dict="$here/$target.dict"); fi
    (cd "$dir" && TMPDIR=$dir/tmp "$build_dir/tests/fuzz/fuzz_$target" "${options[@]}" corpus) >"$dir/log" 2>&1
}

declare -A pids
for target in "${targets[@]}"; do
    run_target "$target" &
    pids[$target]=$!
done

failed=()
for target in "${targets[@]}"; do
    wait "${pids[$target]}" || failed+=("$target")
done

echo
printf '%-16s %12s %10s %s\n' target executions seconds result
for target in "${targets[@]}"; do
    log=$work/$target/log
    runs=$(grep -oE '^stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo '?')
    result=ok
    if [[ " ${failed[*]} " == *" $target "* ]]; then result=FINDING; fi
    printf '%-16s %12s %10s %s\n' "$target" "$runs" "$seconds" "$result"
done

if ((${#failed[@]})); then
    mkdir -p "$build_dir/findings"
    for target in "${failed[@]}"; do
        echo
        echo "== $target: last lines of the log"
        grep -v '^#' "$work/$target/log" | tail -n 40
        for artifact in "$work/$target"/crash-* "$work/$target"/leak-* "$work/$target"/timeout-* "$work/$target"/oom-*; do
            [[ -e $artifact ]] || continue
            cp "$artifact" "$build_dir/findings/$target-$(basename "$artifact")"
            echo "input kept in $build_dir/findings/$target-$(basename "$artifact"):"
            od -An -c "$artifact" | head -n 20
        done
    done
    exit 1
fi
