#!/usr/bin/env bash
# The plugin against the real /proc while the process table churns: short-lived processes with
# odd names start and end all the time, some between the plugin's listing and its reads. With a
# negative threshold every process is reported; every run must exit 0, write a well-formed block
# and nothing on standard error.
#
#   churn.sh PLUGIN SPAWNER CHECK_BLOCK [RUNS]
#
# Needs root: the configuration is put over /etc in a private mount namespace.
set -euo pipefail

if ((EUID != 0)); then
    echo "churn: needs root (it mounts a private /etc in its own mount namespace)" >&2
    exit 1
fi
if [[ -z ${QUILLMARK_CHURN_PRIVATE:-} ]]; then
    exec unshare --mount --propagation private env QUILLMARK_CHURN_PRIVATE=1 bash "$0" "$@"
fi

plugin=$1 spawner=$2 check_block=$3 runs=${4:-200}
work=$(mktemp -d)
spawner_pid=
cleanup() {
    if [[ -n $spawner_pid ]]; then
        kill -TERM "$spawner_pid" 2>/dev/null || true
        wait "$spawner_pid" 2>/dev/null || true
    fi
    umount /etc 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "churn: $*" >&2
    exit 1
}

mkdir "$work/upper" "$work/overlay-work" "$work/programs"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/upper,workdir=$work/overlay-work" /etc
mkdir -p /etc/velquor/monitoring
echo '{:threshold -1}' >/etc/velquor/monitoring/quillmark.edn

"$spawner" "$work/programs" 600 >"$work/spawned" &
spawner_pid=$!
for _ in $(seq 100); do
    [[ -e $work/programs/ready ]] && break
    sleep 0.05
done
[[ -e $work/programs/ready ]] || fail "the spawner did not start"

# 1 when the block reports a copy of sleep from the spawner, under its path with each quote, line
# feed and non-ASCII byte written as "?"; fails on any other text for such a path.
odd_keys_in() {
    local key seen=0
    while IFS= read -r key; do
        [[ $key == "$work/programs/"* ]] || continue
        case ${key#"$work/programs/"} in
        'a b) (c?d' | 'it?s (x)' | 'caf?? ) 1' | 'x) S 1 2 3') seen=1 ;;
        *) fail "a path of the spawner written as '$key'" ;;
        esac
    done <"$1"
    echo "$seen"
}

odd_key_runs=0
null_runs=0
for run in $(seq "$runs"); do
    status=0
    "$plugin" >"$work/out" 2>"$work/err" || status=$?
    ((status == 0)) || fail "run $run: exit status $status; standard error: $(cat "$work/err")"
    if [[ -s $work/err ]]; then fail "run $run: standard error not empty: $(cat "$work/err")"; fi
    "$check_block" "$work/out" >"$work/keys" || fail "run $run: malformed block: $(cat -A "$work/out" | head -c 4000)"
    found=$(odd_keys_in "$work/keys")  # a failure in there ends the script here
    odd_key_runs=$((odd_key_runs + found))
    if grep -qxF null "$work/keys"; then null_runs=$((null_runs + 1)); fi
done

kill -TERM "$spawner_pid"
status=0
wait "$spawner_pid" || status=$?
spawner_pid=
((status == 0)) || fail "the spawner did not end cleanly (status $status)"

# Every process the spawner started is gone: none runs a program of ours any more.
spawner_binary=$(readlink -f "$spawner")
for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null) || continue
    if [[ $target == "$work"/* || $target == "$spawner_binary" ]]; then fail "left behind: $exe -> $target"; fi
done

echo "churn: $runs runs, $(cat "$work/spawned") processes started meanwhile;" \
    "the spawner's odd executable paths were reported in $odd_key_runs runs, the absent path in $null_runs"
((odd_key_runs > 0)) || fail "no run saw a process of the odd executable paths: the churn did not reach the plugin"
((null_runs > 0)) || fail "no run reported the absent path, though exited children always wait to be reaped"
