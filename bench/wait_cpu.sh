#!/usr/bin/env bash
# What waiting costs: `cluster create` against a Supervisor whose controllers never initialise the
# control plane, so the plug-in sits in its initialisation wait. After SECONDS_WAITING (default 60)
# the script reads the plug-in's CPU time from /proc, stops it, and counts the requests each
# pass made from the simulator's request log.
#
#   scripts/build.sh release && bench/wait_cpu.sh
#   BIN=build-x/bin SECONDS_WAITING=120 bench/wait_cpu.sh
#
# Target: the CPU time stays at what start-up, kubectl apply and the passes need (well under a
# second a minute); the passes come 15 s apart, each one read of the Cluster and a list of control
# planes, of machines and of machine deployments (not when the cluster is one control-plane
# machine without workers, as a stalled one soon is). DUMP=1 prints the requests of the waits.
# Measured on the development machine: 0.06 s of CPU over 40 s of waiting.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
BIN=${BIN:-$ROOT/build/bin}
WAIT=${SECONDS_WAITING:-60}
samples=$ROOT/tools/supervisor-sim/samples

require_executables "scripts/build.sh release, or set BIN" "$BIN/supervisor-sim" "$BIN/cluster"

make_scratch

start_sim "$BIN/supervisor-sim" "$tmp/sim" --namespace demo --seed "$samples/supervisor.yaml" \
  --scenario "$samples/scenarios/stall.yaml"

export HOME=$tmp/home NIMBRA_CONFIG=$tmp/sim/nimbra-config.yaml
mkdir -p "$HOME"
sed 's/^  name: wc1$/  name: waiting-1/' "$samples/cluster.yaml" > "$tmp/cluster.yaml"
grep -q "name: waiting-1" "$tmp/cluster.yaml" || { echo "unexpected sample cluster file" >&2; exit 1; }

"$BIN/cluster" create -f "$tmp/cluster.yaml" --yes >"$tmp/out" 2>&1 </dev/null &
plugin_pid=$!
bench_pids=("$plugin_pid")
sleep "$WAIT"
kill -0 "$plugin_pid" 2>/dev/null || { echo "the plug-in ended early:" >&2; cat "$tmp/out" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
read -r utime stime < <(awk '{print $14, $15}' "/proc/$plugin_pid/stat")
kill -TERM "$plugin_pid"
wait "$plugin_pid" 2>/dev/null || true
bench_pids=()

log=$tmp/sim/requests.log
[ -n "${DUMP:-}" ] && grep -E "waiting-1|kubeadmcontrolplanes|/machines" "$log" | cut -c1-220
count() { grep -c "$1" "$log" || true; }
gets=$(grep '"verb":"GET"' "$log" | grep -c '/clusters/waiting-1"' || true)
kcp=$(grep '"verb":"GET"' "$log" | grep -c '/kubeadmcontrolplanes"' || true)
machines=$(grep '"verb":"GET"' "$log" | grep -c '/machines"' || true)
patches=$(grep '"verb":"PATCH"' "$log" | grep -c '/clusters/waiting-1"' || true)
python3 - "$utime" "$stime" "$ticks" "$WAIT" <<'PY'
import sys
u, s, hz, wait = (int(x) for x in sys.argv[1:])
cpu = (u + s) / hz
print(f"plug-in CPU time over {wait} s of waiting: {cpu:.2f} s (user {u / hz:.2f} s, system {s / hz:.2f} s)")
PY
echo "requests: cluster reads $gets, control-plane lists $kcp, machine lists $machines, cluster patches $patches"
