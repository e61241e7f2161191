#!/usr/bin/env bash
# Measures the plugin against the floor program (bench/floor.c): the same pass with the fewest
# system calls. For each case it prints the median ratio of the wall times plugin/floor over
# alternating pairs, the peak resident set of each, and the system calls of each, per process
# and in total, with the goals beside them.
#
#   bench/run.sh [--smoke] [--pairs N] [--cpu N] [--tools DIR] [PLUGIN]
#
# PLUGIN defaults to build/quillmark.plugin; the floor, the paired timer and the fixture generator
# are taken from DIR (default: the bench/ directory next to the plugin in the build tree). The
# cases are fixtures of 1,000, 10,000 and 100,000 processes, with 50 distinct executables and with
# one per process, and the host's own /proc. --smoke runs one fixture of 200 processes with few
# pairs, for CI. The exit status is 0 whatever the figures are; it is not 0 only when the
# measurement itself cannot be made (a missing tool, a program that fails).
#
# Needs root: everything runs in a private mount namespace (unshare), where a tmpfs holds the
# fixtures, each fixture is bind-mounted over /proc and an overlay on /etc supplies the
# configuration file. The host's /proc and /etc are never changed.
set -euo pipefail

usage() { sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"; }

smoke=0
pairs=
cpu=
tools=
plugin=build/quillmark.plugin
original_args=("$@")
while (($#)); do
    case $1 in
        --smoke) smoke=1 ;;
        --pairs) pairs=$2; shift ;;
        --cpu) cpu=$2; shift ;;
        --tools) tools=$2; shift ;;
        -h | --help) usage; exit 0 ;;
        -*) usage >&2; exit 2 ;;
        *) plugin=$1 ;;
    esac
    shift
done

fail() { echo "bench/run.sh: $*" >&2; exit 1; }

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[[ -x $plugin ]] || fail "no plugin at $plugin (build it first, or pass its path)"
plugin=$(realpath "$plugin")
tools=$(realpath "${tools:-$(dirname "$plugin")/bench}")
floor=$tools/bench_floor
timer=$tools/bench_pair_timer
fixture=$tools/bench_fixture
for tool in "$floor" "$timer" "$fixture"; do [[ -x $tool ]] || fail "no $tool (build the bench targets)"; done
for command in unshare mount umount strace awk; do
    command -v "$command" >/dev/null || fail "$command is not installed"
done

# Outside the namespace: enter it, and remove the empty mount point afterwards.
if [[ -z ${QUILLMARK_BENCH_WORK:-} ]]; then
    [[ $(id -u) == 0 ]] || fail "needs root, for the private mount namespace"
    work=$(mktemp -d "${TMPDIR:-/tmp}/quillmark-bench.XXXXXX")
    status=0
    QUILLMARK_BENCH_WORK=$work unshare --mount --propagation private -- "$0" "${original_args[@]}" || status=$?
    rmdir "$work" 2>/dev/null || true
    exit "$status"
fi

# ---- inside the namespace ----

work=$QUILLMARK_BENCH_WORK
mount -t tmpfs -o mode=0700 quillmark-bench "$work"
mkdir "$work/etc-upper" "$work/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
mkdir -p /etc/velquor/monitoring
printf '; written by bench/run.sh\n{:threshold 85}\n' >/etc/velquor/monitoring/quillmark.edn

if ((smoke)); then
    fixture_cases=("200 50")
    pairs=${pairs:-5}
    host_pairs=0
    warmup=1
else
    fixture_cases=("1000 50" "1000 1000" "10000 50" "10000 10000" "100000 50" "100000 100000")
    pairs=${pairs:-41}
    host_pairs=$((pairs > 101 ? pairs : 101))
    warmup=3
fi
timer_options=(-w "$warmup")
[[ -n $cpu ]] && timer_options+=(-c "$cpu")

# Floating-point arithmetic and comparisons for the figures.
calc() { awk "BEGIN { printf \"%s\", $1 }" </dev/null; }
check() { if awk "BEGIN { exit !($1) }" </dev/null; then echo "ok  "; else echo "MISS"; fi; }

declare -A results

# Runs both programs once, compares the dimensions they found, then traces and times them.
# Sets results[$name.*] and prints the table of the case.
measure() {
    local name=$1 title=$2 case_pairs=$3 time_goal=$4 rss_goal_kib=$5
    local program label
    for label in plugin floor; do
        program=$plugin
        [[ $label == floor ]] && program=$floor
        if ! "$program" >"$work/$label.out" 2>"$work/$label.err"; then
            cat "$work/$label.err" >&2
            fail "$label failed on case $name"
        fi
        strace -f -qq -o "$work/$label.trace" "$program" >/dev/null 2>&1 || fail "strace of $label failed on case $name"
        awk -f "$bench_dir/syscalls.awk" "$work/$label.trace" >"$work/$label.counts"
        local $(head -n 1 "$work/$label.counts")
        for key in total per_process open_ok open_failed read close readlink_ok readlink_failed ids other writes written; do
            results[$name.$label.$key]=${!key}
        done
        results[$name.$label.calls]=$(sed -n 2p "$work/$label.counts")
        results[$name.$label.bytes]=$(wc -c <"$work/$label.out")
        rm -f "$work/$label.trace"
    done
    local dims_plugin dims_floor same=same
    dims_plugin=$(grep -c '^DIMENSION ' "$work/plugin.out" || true)
    dims_floor=$(grep -c '^DIMENSION ' "$work/floor.out" || true)
    # Files, not process substitution: /dev/fd lives in /proc, which the fixture hides.
    grep '^DIMENSION ' "$work/plugin.out" | sort >"$work/plugin.dims" || true
    grep '^DIMENSION ' "$work/floor.out" | sort >"$work/floor.dims" || true
    cmp -s "$work/plugin.dims" "$work/floor.dims" || same="DIFFERENT (the floor does not do the same work here)"

    local timing
    if ((case_pairs > 0)); then
        timing=$("$timer" "${timer_options[@]}" "$case_pairs" "$plugin" "$floor") || fail "timing failed on case $name"
    else
        timing="a_median_us=0 b_median_us=0 ratio_median=0 ratio_q1=0 ratio_q3=0 a_min_us=0 b_min_us=0 a_rss_kib=0 b_rss_kib=0 pairs=0"
    fi
    local $timing
    results[$name.ratio]=$ratio_median
    results[$name.plugin.us]=$a_median_us
    results[$name.floor.us]=$b_median_us
    results[$name.plugin.rss]=$a_rss_kib
    results[$name.floor.rss]=$b_rss_kib

    echo
    echo "=== $title"
    echo "    ${results[$name.plugin.ids]} process ids opened; $dims_plugin dimensions (floor: $dims_floor, $same)"
    printf '    %-7s %10s %8s %10s %9s %10s  %-44s %7s %s\n' "" "median" "ratio" "peak RSS" "syscalls" "per id" \
        "per process: open+failed, read, close, link+failed" "rest" "writes (bytes)"
    for label in plugin floor; do
        local ids=${results[$name.$label.ids]}
        ((ids > 0)) || ids=1
        printf '    %-7s %7.2f ms %8s %6d KiB %9d %10.3f  %-44s %7d %d (%d)\n' "$label" \
            "$(calc "${results[$name.$label.us]} / 1000")" \
            "$([[ $label == plugin ]] && printf '%.3f' "$ratio_median" || echo 1)" \
            "${results[$name.$label.rss]}" "${results[$name.$label.total]}" \
            "$(calc "${results[$name.$label.per_process]} / $ids")" \
            "$(printf '%d+%d, %d, %d, %d+%d' "${results[$name.$label.open_ok]}" "${results[$name.$label.open_failed]}" \
                "${results[$name.$label.read]}" "${results[$name.$label.close]}" \
                "${results[$name.$label.readlink_ok]}" "${results[$name.$label.readlink_failed]}")" \
            "${results[$name.$label.other]}" "${results[$name.$label.writes]}" "${results[$name.$label.written]}"
    done
    echo "    ratio quartiles $ratio_q1 .. $ratio_q3 over $pairs pairs; ratio of the fastest runs $(printf %.3f "$(calc "$a_min_us / ($b_min_us > 0 ? $b_min_us : 1)")")"
    echo "    rest of the run, plugin: ${results[$name.plugin.calls]}"
    echo "    rest of the run, floor:  ${results[$name.floor.calls]}"

    local per_same=1 key
    for key in open_ok open_failed read close readlink_ok readlink_failed; do
        [[ ${results[$name.plugin.$key]} == "${results[$name.floor.$key]}" ]] || per_same=0
    done
    local bytes=${results[$name.plugin.bytes]} writes=${results[$name.plugin.writes]}
    local extra=$((results[$name.plugin.total] - results[$name.floor.total]))
    echo "    goals:"
    if [[ ${results[$name.plugin.ids]} != "${results[$name.floor.ids]}" ]]; then
        echo "      n/a  system calls per process: the process table changed between the two traces"
    else
        echo "      $( ((per_same)) && echo "ok  " || echo MISS) system calls per process the same as the floor's"
    fi
    echo "      $(check "$writes == int(($bytes + 8191) / 8192)") $writes writes for $bytes bytes (ceil(bytes/8192) = $(((bytes + 8191) / 8192)))"
    echo "      $(check "$extra <= 40") $extra system calls beyond the floor's in the run (at most 40)"
    if [[ $time_goal != - ]] && ((case_pairs > 0)); then
        echo "      $(check "$ratio_median <= $time_goal") wall time $(printf '%.3f' "$ratio_median") x the floor's (at most $time_goal)"
    fi
    if [[ $rss_goal_kib != - ]] && ((case_pairs > 0)); then
        echo "      $(check "$a_rss_kib <= $rss_goal_kib") peak RSS $a_rss_kib KiB (at most $rss_goal_kib KiB)"
    fi
}

echo "quillmark benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), Linux $(uname -r)"
echo "plugin:  $plugin ($(stat -c %s "$plugin") bytes; $(ldd "$plugin" 2>/dev/null | grep -c '=>' || true) shared libraries)"
echo "floor:   $floor; pairs per case: $pairs$( ((host_pairs)) && echo ", on the host's /proc: $host_pairs")"

case_names=()
declare -A path_ratio
for spec in "${fixture_cases[@]}"; do
    read -r processes paths <<<"$spec"
    name="$processes/$paths"
    dir=$work/fixture-$processes-$paths
    made=$("$fixture" "$dir" "$processes" "$paths" 1) || fail "fixture generation failed for $name"
    mount --bind "$dir" /proc
    time_goal=-
    rss_goal=-
    ((processes >= 10000)) && time_goal=1.10
    ((processes == 10000)) && rss_goal=4096
    ((processes == 100000 && paths == processes)) && rss_goal=12288
    measure "$name" "fixture: $processes processes, $paths distinct executables ($made)" "$pairs" "$time_goal" "$rss_goal"
    umount /proc
    case_names+=("$name")
    # Once both fixtures of a size exist, the plugin on one against the plugin on the other.
    if ((paths == processes)) && [[ -d $work/fixture-$processes-50 ]]; then
        local_timing=$("$timer" "${timer_options[@]}" "$pairs" "$plugin@$dir" "$plugin@$work/fixture-$processes-50") ||
            fail "timing of the plugin on the two fixtures of $processes processes failed"
        path_ratio[$processes]=$(sed 's/.*ratio_median=\([^ ]*\).*/\1/' <<<"$local_timing")
        rm -rf "$work/fixture-$processes-50"
    fi
    ((paths == processes)) && rm -rf "$dir"
done
rm -rf "$work"/fixture-*

if ((host_pairs > 0)); then
    measure host "the host's /proc" "$host_pairs" 1.20 4096
    case_names+=(host)
fi

echo
echo "=== growth (plugin)"
printf '    %-14s %10s %12s %10s %10s\n' case "median" "per id" "peak RSS" ratio
for name in "${case_names[@]}"; do
    printf '    %-14s %7.2f ms %9.3f us %6d KiB %10s\n' "$name" "$(calc "${results[$name.plugin.us]} / 1000")" \
        "$(calc "${results[$name.plugin.us]} / (${results[$name.plugin.ids]} > 0 ? ${results[$name.plugin.ids]} : 1)")" \
        "${results[$name.plugin.rss]}" "$(printf '%.3f' "${results[$name.ratio]}")"
done
if ((!smoke)); then
    for processes in 1000 10000 100000; do
        ratio=${path_ratio[$processes]}
        echo "    $(check "$ratio <= 1.10") $processes processes: one executable each takes $(printf '%.3f' "$ratio") x the time of 50 executables (paired; at most 1.10)"
    done
    for paths in 50 N; do
        small_case=10000/50 large_case=100000/50
        [[ $paths == N ]] && small_case=10000/10000 large_case=100000/100000
        small=${results[$small_case.plugin.us]}
        large=${results[$large_case.plugin.us]}
        echo "    $(check "$large <= 11 * $small") 10,000 to 100,000 processes, K = $paths: time x $(printf '%.2f' "$(calc "$large / $small")") (linear: at most about 10)"
    done
fi
