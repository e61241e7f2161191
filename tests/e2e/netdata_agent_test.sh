#!/usr/bin/env bash
# A private netdata agent runs the installed plugin and shows its chart.
#
# Usage: netdata_agent_test.sh BUILD_DIR PLUGIN
#
# The agent runs in the foreground on 127.0.0.1 and a free port, with every directory of its own
# in a temporary directory and every other collector off. It runs inside a private mount
# namespace whose /etc holds a configuration with a threshold below zero, so that every process
# qualifies. The test waits until /api/v1/charts lists the chart with dimensions, checks that the
# agent did not disable the plugin, stops the agent and removes its directory.
set -euo pipefail

build_dir=$1
plugin=$2
chart=velquor-excessive-cpu.utilization
wait_seconds=60

fail() { echo "FAIL: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || fail "needs root (mount namespace, and the agent's own user)"
command -v netdata >/dev/null || fail "netdata is not installed (apt-get install netdata)"
command -v curl >/dev/null || fail "curl is not installed"
command -v unshare >/dev/null || fail "unshare is not installed (util-linux)"
getent passwd netdata >/dev/null || fail "the netdata user does not exist"
[[ -x $plugin ]] || fail "no plugin at $plugin"

dir=$(mktemp -d "${TMPDIR:-/tmp}/netdata-agent-e2e-XXXXXX")
agent_pid=
cleanup() {
    if [[ -n $agent_pid ]] && kill -0 "$agent_pid" 2>/dev/null; then
        kill -TERM "$agent_pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$agent_pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
chmod 0755 "$dir"

cmake --install "$build_dir" --prefix "$dir/prefix" >/dev/null
plugins=$dir/prefix/libexec/netdata/plugins.d
[[ -x $plugins/quillmark.plugin ]] || fail "cmake --install put no quillmark.plugin into $plugins"
cmp -s "$plugins/quillmark.plugin" "$plugin" || fail "the installed plugin is not the built one"
[[ $(stat -c %a "$plugins/quillmark.plugin") == 755 ]] || fail "the installed plugin is not mode 0755"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

mkdir -p "$dir"/{config,cache,lib,lock,log,registry,web,etc-layer}
touch "$dir/config/.opt-out-from-anonymous-statistics"
chown netdata: "$dir"/{cache,lib,lock,log,registry}

cat >"$dir/config/netdata.conf" <<EOF
[global]
    run as user = netdata
    hostname = plugin-e2e-agent
[db]
    mode = ram
[directories]
    config = $dir/config
    cache = $dir/cache
    lib = $dir/lib
    lock = $dir/lock
    log = $dir/log
    registry = $dir/registry
    web = $dir/web
    plugins = $plugins
    home = $dir/lib
[logs]
    debug log = $dir/log/debug.log
    error log = $dir/log/error.log
    access log = none
[web]
    bind to = 127.0.0.1:$port
[health]
    enabled = no
[ml]
    enabled = no
[registry]
    enabled = no
[plugins]
    enable running new plugins = no
    check for new plugins every = 60
    timex = no
    idlejitter = no
    netdata monitoring = no
    tc = no
    diskspace = no
    proc = no
    cgroups = no
    statsd = no
    apps = no
    charts.d = no
    python.d = no
    go.d = no
    ebpf = no
    perf = no
    slabinfo = no
    fping = no
    ioping = no
    nfacct = no
    cups = no
    freeipmi = no
    quillmark = yes
[plugin:quillmark]
    update every = 1
EOF

# The agent and the plugins it starts see /etc through an overlay whose upper layer is a tmpfs of
# their namespace alone.
unshare --mount --propagation private sh -c '
    set -e
    layer=$1; shift
    mount -t tmpfs -o mode=0755 tmpfs "$layer"
    mkdir "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$layer/upper,workdir=$layer/work" /etc
    rm -rf /etc/velquor
    mkdir -p /etc/velquor/monitoring
    printf "{:threshold -1}\n" >/etc/velquor/monitoring/quillmark.edn
    chmod 0644 /etc/velquor/monitoring/quillmark.edn
    exec "$@"
' sh "$dir/etc-layer" netdata -D -c "$dir/config/netdata.conf" >"$dir/agent.out" 2>&1 &
agent_pid=$!

plugin_lines() { grep -F "PLUGINSD[quillmark]" "$dir/log/error.log" 2>/dev/null || true; }
gave_up() { plugin_lines | grep -Eiq 'disabl|giving up|exited with error|signal'; }

charts=
deadline=$((SECONDS + wait_seconds))
while ((SECONDS < deadline)); do
    kill -0 "$agent_pid" 2>/dev/null || { cat "$dir/agent.out" "$dir/log/error.log" 2>/dev/null >&2; fail "the agent ended early"; }
    if charts=$(curl -sf "http://127.0.0.1:$port/api/v1/charts" 2>/dev/null) &&
        python3 -c '
import json, sys
chart = json.load(sys.stdin)["charts"].get(sys.argv[1])
sys.exit(0 if chart and chart["dimensions"] else 1)' "$chart" <<<"$charts"; then
        break
    fi
    charts=
    gave_up && break
    sleep 0.5
done

# Once the chart is there, wait for the agent to start the plugin a second time: it restarts a
# plugin that ended well, and gives up on one that ended badly.
while [[ -n $charts ]] && ((SECONDS < deadline)); do
    (($(plugin_lines | grep -c "connected to") >= 2)) && break
    gave_up && break
    sleep 0.5
done

log=$(plugin_lines)
gave_up && { echo "$log" >&2; fail "the agent disabled the plugin"; }
if [[ -z $charts ]]; then
    echo "$log" >&2
    curl -s "http://127.0.0.1:$port/api/v1/chart?chart=$chart" >&2 || true
    fail "/api/v1/charts did not list $chart with dimensions within ${wait_seconds} s"
fi
(($(grep -c "connected to" <<<"$log") >= 2)) || { echo "$log" >&2; fail "the agent did not start the plugin again"; }

# What the agent shows, for the record.
python3 -c '
import json, sys
chart = json.load(sys.stdin)["charts"][sys.argv[1]]
dims = chart["dimensions"]
print("chart %s: update_every %s, %d dimensions" % (sys.argv[1], chart["update_every"], len(dims)))
for i, (key, dim) in enumerate(sorted(dims.items())):
    if i == 12:
        print("  ...")
        break
    print("  %s (name %s)" % (key, dim["name"]))' "$chart" <<<"$charts"
curl -sf "http://127.0.0.1:$port/api/v1/allmetrics?format=json&filter=$chart" |
    python3 -c '
import json, sys
for chart in json.load(sys.stdin).values():
    values = sorted(chart["dimensions"].items(), key=lambda kv: -(kv[1]["value"] or 0))
    for key, dim in values[:8]:
        print("  value %s = %s" % (key, dim["value"]))' || true
echo "$log"
echo "PASS: the agent lists $chart with dimensions"
