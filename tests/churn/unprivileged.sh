#!/usr/bin/env bash
# The plugin run as an unprivileged user on the real /proc, as netdata runs it: it exits 0 with a
# well-formed block, and a process whose exe link it may not read is reported under "null".
#
#   unprivileged.sh PLUGIN CHECK_BLOCK
#
# Needs root: it starts a root-owned process, switches to nobody (65534) with setpriv, and puts the
# configuration over /etc in a private mount namespace.
set -euo pipefail

if ((EUID != 0)); then
    echo "unprivileged: needs root (to start a root-owned process and to switch to nobody)" >&2
    exit 1
fi
if [[ -z ${QUILLMARK_UNPRIVILEGED_PRIVATE:-} ]]; then
    exec unshare --mount --propagation private env QUILLMARK_UNPRIVILEGED_PRIVATE=1 bash "$0" "$@"
fi

check_block=$2
work=$(mktemp -d)
chmod 755 "$work"
sleeper_pid=
cleanup() {
    if [[ -n $sleeper_pid ]]; then
        kill "$sleeper_pid" 2>/dev/null || true
        wait "$sleeper_pid" 2>/dev/null || true
    fi
    umount /etc 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "unprivileged: $*" >&2
    exit 1
}

as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }

# Runs the plugin, through the command given after the label, if any; leaves the keys of its block
# in $work/keys.
run_plugin() {
    local label=$1 status=0
    shift
    "$@" "$plugin" >"$work/out" 2>"$work/err" || status=$?
    ((status == 0)) || fail "$label: exit status $status; standard error: $(cat "$work/err")"
    if [[ -s $work/err ]]; then fail "$label: standard error not empty: $(cat "$work/err")"; fi
    "$check_block" "$work/out" >"$work/keys" || fail "$label: malformed block: $(cat -A "$work/out" | head -c 4000)"
}

has_key() { grep -qxF "$1" "$work/keys"; }

# Copies nobody may run, outside any directory it may not enter.
plugin=$work/quillmark.plugin
sleeper=$work/root-only-sleep
install -m 755 "$1" "$plugin"
install -m 755 "$(command -v sleep)" "$sleeper"

mkdir "$work/upper" "$work/overlay-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/upper,workdir=$work/overlay-work" /etc
mkdir -p /etc/velquor/monitoring
echo '{:threshold -1}' >/etc/velquor/monitoring/quillmark.edn
chmod 755 /etc/velquor /etc/velquor/monitoring
chmod 644 /etc/velquor/monitoring/quillmark.edn

"$sleeper" 300 &
sleeper_pid=$!
for _ in $(seq 100); do  # until the forked shell has become the sleeper
    [[ $(readlink "/proc/$sleeper_pid/exe") == "$sleeper" ]] && break
    sleep 0.05
done
[[ $(readlink "/proc/$sleeper_pid/exe") == "$sleeper" ]] || fail "root cannot read the sleeper's exe link"
if as_nobody readlink "/proc/$sleeper_pid/exe" >/dev/null 2>&1; then
    fail "nobody may read the exe link of a root-owned process: this host does not show the case"
fi

run_plugin "as root"
has_key "$sleeper" || fail "as root, the sleeper is not reported under its path"

run_plugin "as nobody" as_nobody
has_key null || fail "as nobody, the absent path is not reported"
if has_key "$sleeper"; then fail "as nobody, the sleeper is reported under a path it may not read"; fi
has_key "$plugin" || fail "as nobody, its own process is not reported under its own path"

echo "unprivileged: as nobody, exit 0, $(wc -l <"$work/keys") keys; the root-owned sleeper fell under null"
