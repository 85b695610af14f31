#!/usr/bin/env bash
# `cluster list -A -o json` side by side with kubectl fetching the same four kinds (Clusters,
# KubeadmControlPlanes, MachineDeployments, Machines) as JSON and with the raw parallel fetch of
# the same four lists by curl, bodies discarded (the floor no client can beat), all from the same
# simulator and timed with hyperfine in one run; then each one's peak memory. Seeds N clusters
# (default 2,000), each with a control plane, a machine deployment and MACHINES machines (default
# 10: 20,000 machines).
#
#   bench/list_bench.sh                                  # build/bin/{cluster,supervisor-sim}
#   BIN=build-x/bin N=500 RUNS=5 bench/list_bench.sh
#   N=20000 KUBECTL=0 RUNS=3 bench/list_bench.sh          # 200,000 machines, without kubectl
#
# Targets: the plug-in's median wall time at most twice the raw fetch's, and its peak resident
# size at most 32 MiB. Use a Release build.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
default_bins
N=${N:-2000}
MACHINES=${MACHINES:-10}
RUNS=${RUNS:-10}

require_executables "build the cluster and supervisor-sim targets, or set BIN" "$SIM" "$PLUGIN"
require_commands hyperfine kubectl curl

make_scratch

# N running clusters over 20 namespaces; every object carries its status so that the simulator's
# controllers leave it alone. One JSON object a line, which the simulator loads fast whatever N.
awk -v n="$N" -v m="$MACHINES" 'BEGIN {
  infra = "orvane.infrastructure.cluster.x-k8s.io"
  for (i = 0; i < n; i++) {
    ns = sprintf("ns-%02d", i % 20); c = sprintf("wc-%05d", i)
    printf "{\"apiVersion\":\"cluster.x-k8s.io/v1beta2\",\"kind\":\"Cluster\","
    printf "\"metadata\":{\"name\":\"%s\",\"namespace\":\"%s\",", c, ns
    printf "\"labels\":{\"run.kestrel.orvane.com/varo\":\"v1.33.1---build.1\",\"team\":\"team-%d\"}},", i % 7
    printf "\"spec\":{\"topology\":{\"classRef\":{\"name\":\"builtin-generic-v3.3.0\"},"
    printf "\"version\":\"v1.33.1+build.1\",\"controlPlane\":{\"replicas\":3},"
    printf "\"workers\":{\"machineDeployments\":[{\"class\":\"node-pool\",\"name\":\"np-1\","
    printf "\"replicas\":%d}]}}},", m - 3
    printf "\"status\":{\"phase\":\"Provisioned\",\"initialization\":{\"infrastructureProvisioned\":true,"
    printf "\"controlPlaneInitialized\":true}}}\n"
    printf "{\"apiVersion\":\"controlplane.cluster.x-k8s.io/v1beta2\",\"kind\":\"KubeadmControlPlane\","
    printf "\"metadata\":{\"name\":\"%s-cp\",\"namespace\":\"%s\",\"labels\":{\"cluster.x-k8s.io/cluster-name\":\"%s\"}},", c, ns, c
    printf "\"spec\":{\"replicas\":3,\"version\":\"v1.33.1+build.1\","
    printf "\"machineTemplate\":{\"spec\":{\"infrastructureRef\":{\"apiGroup\":\"%s\",\"kind\":\"AlderaMachineTemplate\",\"name\":\"%s-cp\"}}}},", infra, c
    printf "\"status\":{\"replicas\":3,\"readyReplicas\":3,\"upToDateReplicas\":3}}\n"
    printf "{\"apiVersion\":\"cluster.x-k8s.io/v1beta2\",\"kind\":\"MachineDeployment\","
    printf "\"metadata\":{\"name\":\"%s-np-1\",\"namespace\":\"%s\",\"labels\":{\"cluster.x-k8s.io/cluster-name\":\"%s\"}},", c, ns, c
    printf "\"spec\":{\"clusterName\":\"%s\",\"replicas\":%d,", c, m - 3
    printf "\"selector\":{\"matchLabels\":{\"cluster.x-k8s.io/cluster-name\":\"%s\"}},", c
    printf "\"template\":{\"metadata\":{\"labels\":{\"cluster.x-k8s.io/cluster-name\":\"%s\"}},", c
    printf "\"spec\":{\"clusterName\":\"%s\",\"bootstrap\":{\"dataSecretName\":\"%s-np-1\"},", c, c
    printf "\"infrastructureRef\":{\"apiGroup\":\"%s\",\"kind\":\"AlderaMachineTemplate\",\"name\":\"%s-np-1\"}}}},", infra, c
    printf "\"status\":{\"replicas\":%d,\"readyReplicas\":%d,\"upToDateReplicas\":%d}}\n", m - 3, m - 3, m - 3
    for (k = 0; k < m; k++) {
      printf "{\"apiVersion\":\"cluster.x-k8s.io/v1beta2\",\"kind\":\"Machine\","
      printf "\"metadata\":{\"name\":\"%s-m%02d\",\"namespace\":\"%s\",\"labels\":{", c, k, ns
      printf "\"cluster.x-k8s.io/cluster-name\":\"%s\"", c
      if (k < 3) printf ",\"cluster.x-k8s.io/control-plane\":\"\""
      printf "}},\"spec\":{\"clusterName\":\"%s\",\"version\":\"v1.33.1+build.1\",", c
      printf "\"providerID\":\"aldera://%s-m%02d\",", c, k
      printf "\"bootstrap\":{\"dataSecretName\":\"%s-m%02d\"},", c, k
      printf "\"infrastructureRef\":{\"apiGroup\":\"%s\",\"kind\":\"AlderaMachine\",\"name\":\"%s-m%02d\"}},", infra, c, k
      printf "\"status\":{\"phase\":\"Running\",\"nodeRef\":{\"name\":\"%s-m%02d\"}}}\n", c, k
    }
  }
}' > "$tmp/seed.jsonl"

start_sim "$SIM" "$tmp/sim" --seed "$tmp/seed.jsonl"

kc="$tmp/sim/kubeconfig"
export HOME="$tmp/home"
export NIMBRA_CONFIG="$tmp/sim/nimbra-config.yaml"
mkdir -p "$HOME"
kubectl --kubeconfig "$kc" --cache-dir "$tmp/cache" api-resources >/dev/null

rows=$("$PLUGIN" list -A -o json | grep -c '"name"' || true)
[ "$rows" -eq "$N" ] || { echo "expected $N rows, the plug-in listed $rows" >&2; exit 1; }

kinds="clusters.cluster.x-k8s.io,kubeadmcontrolplanes.controlplane.cluster.x-k8s.io"
kinds="$kinds,machinedeployments.cluster.x-k8s.io,machines.cluster.x-k8s.io"
kubectl_cmd="kubectl --kubeconfig $kc --cache-dir $tmp/cache get $kinds -A -o json --request-timeout=120s"
curl_cmd=$(raw_fetch_command "$kc" "$tmp/tls" \
  /apis/cluster.x-k8s.io/v1beta2/clusters \
  /apis/controlplane.cluster.x-k8s.io/v1beta2/kubeadmcontrolplanes \
  /apis/cluster.x-k8s.io/v1beta2/machinedeployments \
  /apis/cluster.x-k8s.io/v1beta2/machines)

# KUBECTL=0 leaves kubectl out (at N=20000 it takes minutes and gigabytes).
if [ "${KUBECTL:-1}" = 0 ]; then
  kubectl_cmd=
  hyperfine --warmup 2 --runs "$RUNS" -N --export-json "$tmp/times.json" \
    -n "cluster list -A -o json" "$PLUGIN list -A -o json" \
    -n "curl, 4 lists in parallel" "$curl_cmd" \
    "$@"
else
  hyperfine --warmup 2 --runs "$RUNS" -N --export-json "$tmp/times.json" \
    -n "cluster list -A -o json" "$PLUGIN list -A -o json" \
    -n "kubectl get (4 kinds) -A -o json" "$kubectl_cmd" \
    -n "curl, 4 lists in parallel" "$curl_cmd" \
    "$@"
fi

compare "$tmp/times.json" "$PLUGIN list -A -o json" "$kubectl_cmd" "$curl_cmd"
