# Shared by the benchmark scripts: start the Supervisor simulator in the background and wait (at
# most two minutes) until it serves.
#   start_sim SIM DIR ARG...   sets sim_pid; the simulator's standard error goes to DIR.err
start_sim() {
  local sim=$1 dir=$2
  shift 2
  # The reference Cluster API definitions when present (CLUSTER_API_CRDS, by default next to the
  # repository) and the platform's own.
  local here capi crds=()
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  capi=${CLUSTER_API_CRDS:-$here/../shared/crds/cluster-api}
  [ -e "$capi" ] && crds+=(--crds "$capi")
  crds+=(--crds "$here/tools/supervisor-sim/crds")
  "$sim" --dir "$dir" "${crds[@]}" "$@" 2>"$dir.err" &
  sim_pid=$!
  for _ in $(seq 1200); do
    [ -f "$dir/ready" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || { cat "$dir.err" >&2; exit 1; }
    sleep 0.1
  done
  echo "the simulator did not become ready" >&2
  exit 1
}
