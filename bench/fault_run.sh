#!/usr/bin/env bash
# Replays hostile cases against the Supervisor simulator and prints one row per case: exit
# status, seconds, peak resident memory, what was left behind (processes, temporary files) and
# whether the input files stayed as they were. A row "held" when the plug-in behaved soundly.
#
#   bench/fault_run.sh                     # build/bin/{cluster,supervisor-sim}
#   BIN=build-test/bin bench/fault_run.sh  # any build will do; timings mean most in a release one
#   bench/fault_run.sh bomb 503            # only the cases whose name contains one of the words
#
# Each case starts its own simulator (namespace demo, the sample Supervisor, time scale 4).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
default_bins
SAMPLES=$ROOT/tools/supervisor-sim/samples
require_executables "build the cluster and supervisor-sim targets, or set BIN" "$SIM" "$PLUGIN"
[ -x /usr/bin/time ] || { echo "GNU time is not installed (apt-get install time)" >&2; exit 1; }
require_commands kubectl

make_scratch "${TMPDIR:-/tmp}/fault-run.XXXXXX"
top=$tmp

# Hostile inputs, made once.
python3 - "$top" <<'EOF'
import sys
top = sys.argv[1]
# Ten levels of nine aliases each: billions of values once expanded.
lines = ["a0: &a0 [" + ", ".join(["lol"] * 9) + "]"]
for i in range(1, 11):
    lines.append(f"a{i}: &a{i} [" + ", ".join([f"*a{i-1}"] * 9) + "]")
open(f"{top}/bomb.yaml", "w").write("\n".join(lines) + "\n")
with open(f"{top}/wide.yaml", "w") as f:
    f.write("apiVersion: cluster.x-k8s.io/v1beta2\nkind: Cluster\nmetadata:\n  name: wide\n  labels:\n")
    for i in range(200000):
        f.write(f"    k{i}: v{i}\n")
# Server text that tries to take over the terminal (a real API server lets it through only in
# free text such as a condition's message).
with open(f"{top}/hostile-seed.yaml", "w") as f:
    f.write('''apiVersion: cluster.x-k8s.io/v1beta2
kind: Cluster
metadata: {name: evil, namespace: demo}
spec: {topology: {classRef: {name: builtin-generic-v3.3.0}, version: v1.33.1+build.1}}
status:
  phase: Provisioned
  conditions:
  - {type: Ready, status: "False", reason: Cleared, message: "\\e]0;owned\\a\\e[2Jline\\rforged\\e[31m red", lastTransitionTime: "2026-01-01T00:00:00Z"}
''')
EOF

# Runs one case: NAME, EXPECTED, then the plug-in's arguments. Set before the call: FAULTS=(...)
# the simulator's --fault specs; as prefixes: SEED an extra seed file, SIGNAL_AFTER "SIG SECONDS",
# BEFORE a function run before the command, CHECK a function whose success means "held".
rows=()
run_case() {
  local name=$1 expect=$2
  shift 2
  if [ ${#ONLY[@]} -gt 0 ]; then
    local hit=0 w
    for w in "${ONLY[@]}"; do [[ $name == *"$w"* ]] && hit=1; done
    [ $hit -eq 1 ] || return 0
  fi
  work="$top/case$((${#rows[@]} + 1))"
  mkdir -p "$work/tmp" "$work/home"
  local args=(--namespace demo --seed "$SAMPLES/supervisor.yaml" --time-scale 4)
  [ -n "${SEED:-}" ] && args+=(--seed "$SEED")
  local f
  for f in "${FAULTS[@]}"; do args+=(--fault "$f"); done
  start_sim "$SIM" "$work/sim" "${args[@]}"
  export HOME=$work/home KUBECONFIG=$work/sim/kubeconfig NIMBRA_CONFIG=$work/sim/nimbra-config.yaml
  export TMPDIR=$work/tmp
  [ -n "${BEFORE:-}" ] && "$BEFORE"

  local inputs=("$work/sim/kubeconfig" "$work/sim/nimbra-config.yaml" "$SAMPLES/cluster.yaml"
                "$top/bomb.yaml" "$top/wide.yaml")
  local before after
  before=$(sha256sum "${inputs[@]}" 2>/dev/null)
  local start end
  start=$(date +%s.%N)
  # A background job of a script starts with SIGINT ignored; the plug-in gets it as from a
  # terminal.
  python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
    /usr/bin/time -f "%M" -o "$work/rss" "$PLUGIN" "$@" >"$work/out" 2>"$work/err" </dev/null &
  local timer=$!
  if [ -n "${SIGNAL_AFTER:-}" ]; then
    read -r sig secs <<<"$SIGNAL_AFTER"
    sleep "$secs"
    pkill "-$sig" -P "$timer" -x cluster 2>/dev/null || true
  fi
  local status=0
  wait "$timer" || status=$?
  end=$(date +%s.%N)
  # /usr/bin/time reports a signalled command as "Command terminated by signal N".
  if grep -q "terminated by signal" "$work/rss"; then
    status=$((128 + $(grep -o 'signal [0-9]*' "$work/rss" | grep -o '[0-9]*')))
  fi
  secs=$(echo "$end - $start" | bc)
  rss_kib=$(tail -n 1 "$work/rss")
  sleep 0.5
  local procs files
  procs=$(pgrep -f "$work" | grep -vx "$sim_pid" | wc -l || true)
  files=$(find "$work/tmp" -mindepth 1 | wc -l)
  after=$(sha256sum "${inputs[@]}" 2>/dev/null)
  local unchanged=yes
  [ "$before" = "$after" ] || unchanged=no
  local held=yes
  [ "$status" = "$expect" ] || held="no (exit $status, expected $expect)"
  [ "$procs" -eq 0 ] || held="no ($procs processes left)"
  [ "$files" -eq 0 ] || held="no ($files temporary files left)"
  [ "$unchanged" = yes ] || held="no (an input file changed)"
  if [ "$held" = yes ] && [ -n "${CHECK:-}" ] && ! "$CHECK"; then held="no (check failed)"; fi
  rows+=("$(printf '%-34s %5s %7.2f %8.1f %6s %6s %10s  %s' "$name" "$status" \
    "$secs" "$(echo "scale=1; $rss_kib / 1024" | bc)" "$procs" "$files" \
    "$unchanged" "$held")")
  stop_sim
  pkill -KILL -f "$work" 2>/dev/null || true
  unset FAULTS SEED SIGNAL_AFTER BEFORE CHECK
  FAULTS=()
}

ONLY=("$@")
secs=0
rss_kib=0
FAULTS=()

no_escape_in_output() { ! grep -q $'[\x1b\x07\r]' "$work/out" "$work/err"; }
# A clear error naming the file, in under a second and 64 MiB (the figures mean this in an
# optimised build; a sanitizer build takes several times both).
refused_quickly() {
  grep -q "expands to too many values" "$work/err" && grep -q "$1" "$work/err" &&
    [ "$(echo "$secs < 1 && $rss_kib < 65536" | bc)" -eq 1 ]
}
bomb_refused() { refused_quickly bomb; }
wide_read_quickly() { [ "$(echo "$secs < 1" | bc)" -eq 1 ]; }
# kubeconfig get gives the Supervisor three seconds to answer; no request outlives that.
ends_with_its_poll() { [ "$(echo "$secs < 10" | bc)" -eq 1 ] && names_the_server; }
names_the_server() { grep -q "$(cat "$work/sim/ready" | sed 's#/*$##')" "$work/err"; }
link_kept() { [ -L "$HOME/.kube/config" ] && grep -q prod "$work/dotfiles/kubeconfig"; }
# The sample's controllers write prod's admin kubeconfig secret a moment after the start.
wait_for_secret() {
  for _ in $(seq 100); do
    kubectl --kubeconfig "$work/sim/kubeconfig" -n demo get secret prod-kubeconfig >/dev/null 2>&1 && return 0
    sleep 0.1
  done
}
make_link() {
  wait_for_secret
  unset KUBECONFIG  # the merge goes to ~/.kube/config
  mkdir -p "$work/dotfiles" "$HOME/.kube"
  printf 'apiVersion: v1\nkind: Config\nclusters: []\ncontexts: []\nusers: []\n' >"$work/dotfiles/kubeconfig"
  ln -s ../../dotfiles/kubeconfig "$HOME/.kube/config"
}
bomb_config() { cp "$top/bomb.yaml" "$work/bomb-config.yaml"; export NIMBRA_CONFIG=$work/bomb-config.yaml; }
bomb_kubeconfig() { wait_for_secret; cp "$top/bomb.yaml" "$work/bomb-kubeconfig"; export KUBECONFIG=$work/bomb-kubeconfig; }

FAULTS=("verb=POST,path=*/clusters,delay=8s")
SIGNAL_AFTER="TERM 3" \
  run_case "SIGTERM during create (kubectl)" 143 create -f "$SAMPLES/cluster.yaml" --yes
FAULTS=("verb=POST,path=*/clusters,delay=8s")
SIGNAL_AFTER="INT 3" \
  run_case "SIGINT during create (kubectl)" 130 create -f "$SAMPLES/cluster.yaml" --yes
CHECK=bomb_refused run_case "alias bomb: create -f" 1 create -f "$top/bomb.yaml" --yes
BEFORE=bomb_config CHECK=bomb_refused run_case "alias bomb: CLI configuration" 1 list
BEFORE=bomb_kubeconfig CHECK=bomb_refused run_case "alias bomb: ~/.kube/config" 1 kubeconfig get prod
CHECK=wide_read_quickly run_case "200k-key mapping: create -f" 1 create -f "$top/wide.yaml" --yes
FAULTS=("verb=GET,path=*/clusters,delay=150s")
CHECK=names_the_server \
  run_case "silent server: list" 1 list
FAULTS=("verb=GET,path=/version,delay=150s")
CHECK=ends_with_its_poll \
  run_case "silent server: kubeconfig get" 1 kubeconfig get prod
FAULTS=("verb=GET,path=*/clusters,status=503,count=2")
run_case "503 twice: list" 0 list
FAULTS=("verb=GET,path=*/clusters/prod,status=429,count=2,retry-after=1")
run_case "429 with Retry-After: get" 0 get prod
FAULTS=("verb=PUT,path=*/clusters/prod,status=503,count=2")
run_case "503 twice on PUT: scale" 0 scale prod --worker-machine-count 3 --node-pool-name np-1
SEED=$top/hostile-seed.yaml CHECK=no_escape_in_output run_case "escape sequences: list" 0 list
SEED=$top/hostile-seed.yaml CHECK=no_escape_in_output \
  run_case "escape sequences: get" 0 get evil --show-all-conditions all
FAULTS=("verb=DELETE,path=*/clusters/prod,action=drop,count=1")
run_case "dropped connection: delete (retried)" 0 delete prod --yes
BEFORE=make_link CHECK=link_kept run_case "symlinked ~/.kube/config" 0 kubeconfig get prod

printf '%-34s %5s %7s %8s %6s %6s %10s  %s\n' CASE EXIT SECONDS "RSS MiB" PROCS TMPFILES UNCHANGED HELD
printf '%s\n' "${rows[@]}"
! printf '%s\n' "${rows[@]}" | grep -q '  no'
