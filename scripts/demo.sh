#!/usr/bin/env bash
# Installs what is missing, builds the plug-in and shows it at work against the Supervisor
# simulator: a sample Supervisor (namespaces, a cluster class with variables, Kubernetes
# releases, VM classes and clusters in several states) whose controllers play
# tools/supervisor-sim/samples/scenarios/demo.yaml. Everything the demo reads or writes lives in
# a temporary folder (HOME, KUBECONFIG and NIMBRA_CONFIG point there); the folder and the
# simulator are gone when the script ends, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh
scripts/build.sh release

bin=$root/build/bin/cluster
sim=$root/build/bin/supervisor-sim
samples=$root/tools/supervisor-sim/samples
work=$(mktemp -d "${TMPDIR:-/tmp}/cluster-demo.XXXXXX")
sim_pid=

cleanup() {
  if [[ -n $sim_pid ]]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Scenario seconds run four times faster than real ones: a new cluster is available in about a
# second, while the plug-in keeps its own polling intervals.
# The reference Cluster API definitions (CLUSTER_API_CRDS, by default next to the repository)
# make the simulator check every write as a real API server; without them it serves its built-in
# definitions.
crds=(--crds "$root/tools/supervisor-sim/crds")
capi=${CLUSTER_API_CRDS:-$root/../shared/crds/cluster-api}
if [[ -e $capi ]]; then
  crds+=(--crds "$capi")
else
  echo "no Cluster API definitions at $capi: the simulator serves its built-in ones" >&2
fi
"$sim" --dir "$work/sim" --namespace demo "${crds[@]}" --seed "$samples/supervisor.yaml" \
  --scenario "$samples/scenarios/demo.yaml" --time-scale 4 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 900); do
  [[ -f $work/sim/ready ]] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "the Supervisor simulator did not start:" >&2
    cat "$work/sim.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ ! -f $work/sim/ready ]]; then
  echo "the Supervisor simulator did not get ready in 30s" >&2
  exit 1
fi

export HOME=$work/home
export KUBECONFIG=$work/sim/kubeconfig
export NIMBRA_CONFIG=$work/sim/nimbra-config.yaml
unset KESTREL_CONFIG KESTREL_CONFIG_NEXT_GEN KESTREL_CONFIG_METADATA
mkdir -p "$HOME"
printf 'Supervisor simulator at %s (namespace demo), files in %s\n' "$(cat "$work/sim/ready")" "$work"

# A command that fails (or is not built yet) prints its error; the demo goes on.
run() {
  printf '\n$ cluster %s\n' "$*"
  "$bin" "$@" </dev/null || printf '(exit %d)\n' "$?"
}

run
run info
run --help
# Give the sample clusters a moment: prod becomes available, edge stays creating, broken fails.
sleep 2
run list
run list -A -o yaml
run get prod
run get prod --show-group-members
run class list
run class explain builtin-generic-v3.3.0 -n demo
run class explain builtin-generic-v3.3.0 -n demo -v kubernetes -o plaintext-tree
run class explain builtin-generic-v3.3.0 -n demo -v kubernetes.certificateRotation
run mhc node set prod --unhealthy-conditions Ready:False:10m --max-unhealthy 40%
run available-upgrades get prod
run node-pool list prod
run create -f "$samples/cluster.yaml" --yes
run list
# The upgrade follows the rollout to the end: the controllers get a minute before each check.
run upgrade wc1 --yes
run scale wc1 --worker-machine-count 3 --node-pool-name np-1
run kubeconfig get wc1 --export-file "$work/wc1.kubeconfig"
run delete wc1 --yes
run list
