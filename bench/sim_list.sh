#!/usr/bin/env bash
# Lists 20,000 Clusters as JSON from the Supervisor simulator, timed with hyperfine: the API
# answer on its own (curl with the simulator's client certificate) against kubectl doing the
# same `get -A -o json`. The simulator's answer should take well under a second.
#
#   bench/sim_list.sh                 # uses build/bin/supervisor-sim
#   SIM=build-x/bin/supervisor-sim N=5000 bench/sim_list.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
SIM=${SIM:-$ROOT/build/bin/supervisor-sim}
N=${N:-20000}
RUNS=${RUNS:-10}

[ -x "$SIM" ] || { echo "no simulator at $SIM (build the supervisor-sim target or set SIM)" >&2; exit 1; }
require_commands hyperfine

make_scratch  # tmp holds the extracted client key

# N Clusters over 50 namespaces, each about 1 KiB like the real thing.
awk -v n="$N" 'BEGIN {
  for (i = 0; i < n; i++) {
    printf "---\napiVersion: cluster.x-k8s.io/v1beta2\nkind: Cluster\nmetadata:\n"
    printf "  name: cluster-%05d\n  namespace: ns-%02d\n", i, i % 50
    printf "  labels:\n    run.kestrel.orvane.com/varo: v1.32.0---build.1-fips-vkr.2\n"
    printf "    team: team-%d\n", i % 7
    printf "  annotations:\n    BREVIKOperationInfo: \"{\\\"Operation\\\":\\\"Create\\\",\\\"OperationStartTimestamp\\\":\\\"2026-01-01 00:00:00 +0000 UTC\\\"}\"\n"
    printf "spec:\n  clusterNetwork:\n    pods:\n      cidrBlocks: [192.168.0.0/16]\n"
    printf "    services:\n      cidrBlocks: [10.96.0.0/12]\n    serviceDomain: cluster.local\n"
    printf "  topology:\n    classRef:\n      name: builtin-generic-v3.4.0\n    version: v1.32.0+build.1-fips\n"
    printf "    controlPlane:\n      replicas: 3\n    workers:\n      machineDeployments:\n"
    printf "      - class: node-pool\n        name: np-1\n        replicas: 5\n"
    printf "status:\n  phase: Provisioned\n  conditions:\n"
    printf "  - type: Ready\n    status: \"True\"\n    reason: Ready\n    message: \"\"\n"
    printf "    lastTransitionTime: \"2026-01-01T00:10:00Z\"\n"
    printf "  - type: ControlPlaneAvailable\n    status: \"True\"\n    reason: Available\n    message: \"\"\n"
    printf "    lastTransitionTime: \"2026-01-01T00:08:00Z\"\n"
  }
}' > "$tmp/seed.yaml"

start_sim "$SIM" "$tmp/sim" --no-controllers --seed "$tmp/seed.yaml"
url=$(cat "$tmp/sim/ready")

kc="$tmp/sim/kubeconfig"
(umask 077
 grep 'certificate-authority-data' "$kc" | awk '{print $2}' | base64 -d > "$tmp/ca.pem"
 grep 'client-certificate-data' "$kc" | awk '{print $2}' | base64 -d > "$tmp/client.pem"
 grep 'client-key-data' "$kc" | awk '{print $2}' | base64 -d > "$tmp/client.key")

list="$url/apis/cluster.x-k8s.io/v1beta2/clusters"
count=$(curl -sf --cacert "$tmp/ca.pem" --cert "$tmp/client.pem" --key "$tmp/client.key" "$list" |
        grep -o '"kind":"Cluster"' | wc -l)
[ "$count" -eq "$N" ] || { echo "expected $N clusters, listed $count" >&2; exit 1; }

export HOME="$tmp/home"
mkdir -p "$HOME"
kubectl --kubeconfig "$kc" --cache-dir "$tmp/cache" api-resources >/dev/null

hyperfine --warmup 2 --runs "$RUNS" -N \
  -n "simulator: list $N clusters (curl)" \
  "curl -sf --cacert $tmp/ca.pem --cert $tmp/client.pem --key $tmp/client.key -o /dev/null $list" \
  -n "kubectl get clusters -A -o json" \
  "kubectl --kubeconfig $kc --cache-dir $tmp/cache get clusters.cluster.x-k8s.io -A -o json --request-timeout=60s" \
  "$@"
