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

odd_key_runs=0
null_runs=0
for run in $(seq "$runs"); do
    status=0
    "$plugin" >"$work/out" 2>"$work/err" || status=$?
    ((status == 0)) || fail "run $run: exit status $status; standard error: $(cat "$work/err")"
    [[ -s $work/err ]] && fail "run $run: standard error not empty: $(cat "$work/err")"
    "$check_block" "$work/out" >"$work/keys" || fail "run $run: malformed block: $(cat -A "$work/out" | head -c 4000)"
    grep -qxF "$work/programs/a b) (c?d" "$work/keys" && odd_key_runs=$((odd_key_runs + 1))
    grep -qxF null "$work/keys" && null_runs=$((null_runs + 1))
done

kill -TERM "$spawner_pid"
status=0
wait "$spawner_pid" || status=$?
spawner_pid=
((status == 0)) || fail "the spawner did not end cleanly (status $status)"

# Every process the spawner started is gone: none runs a program of ours any more.
for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null) || continue
    [[ $target == "$work"/* || $target == "$(readlink -f "$spawner")" ]] && fail "left behind: $exe -> $target"
done

echo "churn: $runs runs, $(cat "$work/spawned") processes started meanwhile;" \
    "the odd executable path was reported in $odd_key_runs runs, the absent path in $null_runs"
((odd_key_runs > 0)) || fail "no run saw a process of the odd executable path: the churn did not reach the plugin"
((null_runs > 0)) || fail "no run reported the absent path, though exited children always wait to be reaped"
