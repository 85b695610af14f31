#!/usr/bin/env bash
# `cluster get NAME` on one cluster of MACHINES machines (default 500) side by side with kubectl
# fetching the same kinds as JSON, from the same simulator and timed with hyperfine in one run;
# then the peak memory of each. Every machine has its infrastructure machine and bootstrap
# configuration, both with the cluster's label, as the Supervisor's controllers make them.
#
#   bench/get_bench.sh                                   # build/bin/{cluster,supervisor-sim}
#   BIN=build-x/bin MACHINES=100 RUNS=5 bench/get_bench.sh
#   LABELS=0 bench/get_bench.sh      # infrastructure machines and bootstrap configurations without
#                                    # the cluster's label: each is read with a request of its own
#
# Target: the plug-in's median wall time at most 0.2 times kubectl's. Use a Release build.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
default_bins
MACHINES=${MACHINES:-500}
RUNS=${RUNS:-10}
NS=bench
NAME=wc-big

require_executables "build the cluster and supervisor-sim targets, or set BIN" "$SIM" "$PLUGIN"
require_commands hyperfine kubectl

make_scratch

# One cluster (not class-based, so that the simulator's controllers leave it as seeded): a control
# plane of 3 machines, a machine deployment with its machine set and the
# other machines, each with an infrastructure machine and a bootstrap configuration.
awk -v m="$MACHINES" -v ns="$NS" -v c="$NAME" -v labels="${LABELS:-1}" 'BEGIN {
  infra = "orvane.infrastructure.cluster.x-k8s.io"; boot = "bootstrap.cluster.x-k8s.io"
  t = "2026-12-01T10:00:00Z"
  ready = sprintf("  conditions:\n  - {type: Ready, status: \"True\", reason: Ready, message: \"\", lastTransitionTime: \"%s\"}\n", t)
  printf "---\napiVersion: cluster.x-k8s.io/v1beta2\nkind: Cluster\n"
  printf "metadata: {name: %s, namespace: %s, uid: uid-%s, creationTimestamp: \"%s\"}\n", c, ns, c, t
  printf "spec:\n  controlPlaneRef: {apiGroup: controlplane.cluster.x-k8s.io, kind: KubeadmControlPlane, name: %s-cp}\n", c
  printf "status:\n  phase: Provisioned\n%s", ready
  printf "---\napiVersion: controlplane.cluster.x-k8s.io/v1beta2\nkind: KubeadmControlPlane\n"
  printf "metadata: {name: %s-cp, namespace: %s, uid: uid-%s-cp, creationTimestamp: \"%s\",\n", c, ns, c, t
  printf "  labels: {cluster.x-k8s.io/cluster-name: %s}}\n", c
  printf "spec:\n  replicas: 3\n  version: v1.33.1+build.1\n"
  printf "  machineTemplate:\n    spec:\n      infrastructureRef: {apiGroup: %s, kind: AlderaMachineTemplate, name: %s-cp}\n", infra, c
  printf "status:\n  replicas: 3\n  readyReplicas: 3\n%s", ready
  printf "---\napiVersion: cluster.x-k8s.io/v1beta2\nkind: MachineDeployment\n"
  printf "metadata: {name: %s-np-1, namespace: %s, uid: uid-%s-md, creationTimestamp: \"%s\",\n", c, ns, c, t
  printf "  labels: {cluster.x-k8s.io/cluster-name: %s}}\n", c
  printf "spec:\n  clusterName: %s\n  replicas: %d\n", c, m - 3
  printf "  selector: {matchLabels: {cluster.x-k8s.io/cluster-name: %s}}\n", c
  printf "  template:\n    metadata: {labels: {cluster.x-k8s.io/cluster-name: %s}}\n", c
  printf "    spec: {clusterName: %s, bootstrap: {dataSecretName: %s-np-1},\n", c, c
  printf "      infrastructureRef: {apiGroup: %s, kind: AlderaMachineTemplate, name: %s-np-1}}\n", infra, c
  printf "status:\n  replicas: %d\n  readyReplicas: %d\n%s", m - 3, m - 3, ready
  printf "---\napiVersion: cluster.x-k8s.io/v1beta2\nkind: MachineSet\n"
  printf "metadata: {name: %s-np-1-5f7d, namespace: %s, uid: uid-%s-ms, creationTimestamp: \"%s\",\n", c, ns, c, t
  printf "  labels: {cluster.x-k8s.io/cluster-name: %s},\n", c
  printf "  ownerReferences: [{apiVersion: cluster.x-k8s.io/v1beta2, kind: MachineDeployment, name: %s-np-1, uid: uid-%s-md, controller: true}]}\n", c, c
  printf "spec:\n  clusterName: %s\n  replicas: %d\n", c, m - 3
  printf "  selector: {matchLabels: {cluster.x-k8s.io/cluster-name: %s}}\n", c
  printf "  template:\n    metadata: {labels: {cluster.x-k8s.io/cluster-name: %s}}\n", c
  printf "    spec: {clusterName: %s, bootstrap: {dataSecretName: %s-np-1},\n", c, c
  printf "      infrastructureRef: {apiGroup: %s, kind: AlderaMachineTemplate, name: %s-np-1}}\n", infra, c
  printf "status:\n  replicas: %d\n%s", m - 3, ready
  for (k = 0; k < m; k++) {
    mn = sprintf("%s-m%03d", c, k)
    printf "---\napiVersion: cluster.x-k8s.io/v1beta2\nkind: Machine\n"
    printf "metadata:\n  name: %s\n  namespace: %s\n  uid: uid-%s\n  creationTimestamp: \"%s\"\n", mn, ns, mn, t
    printf "  labels:\n    cluster.x-k8s.io/cluster-name: %s\n", c
    if (k < 3) {
      printf "    cluster.x-k8s.io/control-plane: \"\"\n"
      printf "  ownerReferences: [{apiVersion: controlplane.cluster.x-k8s.io/v1beta2, kind: KubeadmControlPlane, name: %s-cp, uid: uid-%s-cp, controller: true}]\n", c, c
    } else {
      printf "  ownerReferences: [{apiVersion: cluster.x-k8s.io/v1beta2, kind: MachineSet, name: %s-np-1-5f7d, uid: uid-%s-ms, controller: true}]\n", c, c
    }
    printf "spec:\n  clusterName: %s\n  version: v1.33.1+build.1\n  providerID: aldera://%s\n", c, mn
    printf "  bootstrap:\n    configRef: {apiGroup: %s, kind: KubeadmConfig, name: %s}\n", boot, mn
    printf "  infrastructureRef: {apiGroup: %s, kind: AlderaMachine, name: %s}\n", infra, mn
    printf "status:\n  phase: Running\n  nodeRef: {name: %s}\n%s", mn, ready
    printf "---\napiVersion: %s/v1beta2\nkind: AlderaMachine\n", infra
    printf "metadata: {name: %s, namespace: %s, uid: uid-%s-am, creationTimestamp: \"%s\",\n", mn, ns, mn, t
    if (labels != 0) printf "  labels: {cluster.x-k8s.io/cluster-name: %s}}\n", c; else printf "  labels: {}}\n"
    printf "spec: {providerID: aldera://%s}\nstatus:\n%s", mn, ready
    printf "---\napiVersion: %s/v1beta2\nkind: KubeadmConfig\n", boot
    printf "metadata: {name: %s, namespace: %s, uid: uid-%s-kc, creationTimestamp: \"%s\",\n", mn, ns, mn, t
    if (labels != 0) printf "  labels: {cluster.x-k8s.io/cluster-name: %s}}\n", c; else printf "  labels: {}}\n"
    printf "spec: {format: cloud-config}\nstatus:\n  dataSecretName: %s\n%s", mn, ready
  }
}' > "$tmp/seed.yaml"

start_sim "$SIM" "$tmp/sim" --seed "$tmp/seed.yaml"

kc="$tmp/sim/kubeconfig"
export HOME="$tmp/home"
export NIMBRA_CONFIG="$tmp/sim/nimbra-config.yaml"
mkdir -p "$HOME"
kubectl --kubeconfig "$kc" --cache-dir "$tmp/cache" api-resources >/dev/null

machines=$("$PLUGIN" get "$NAME" -n "$NS" --show-details | grep -c "[^a-zA-Z]Machine/$NAME-m" || true)
[ "$machines" -eq "$MACHINES" ] ||
  { echo "expected $MACHINES machines in the tree, the plug-in drew $machines" >&2; exit 1; }

kinds="clusters.cluster.x-k8s.io"
kinds="$kinds,kubeadmcontrolplanes.controlplane.cluster.x-k8s.io,machines.cluster.x-k8s.io"
kinds="$kinds,machinepools.cluster.x-k8s.io,machinedeployments.cluster.x-k8s.io"
kinds="$kinds,machinesets.cluster.x-k8s.io,alderamachines.orvane.infrastructure.cluster.x-k8s.io"
kinds="$kinds,kubeadmconfigs.bootstrap.cluster.x-k8s.io"
plugin_cmd="$PLUGIN get $NAME -n $NS"
kubectl_cmd="kubectl --kubeconfig $kc --cache-dir $tmp/cache get $kinds -n $NS -o json --request-timeout=120s"

hyperfine --warmup 2 --runs "$RUNS" -N --export-json "$tmp/times.json" \
  -n "cluster get $NAME" "$plugin_cmd" \
  -n "kubectl get (8 kinds) -o json" "$kubectl_cmd" \
  "$@"

python3 - "$tmp/times.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
p, k = r[0]["median"], r[1]["median"]
print(f"median wall: plug-in {p:.3f}s | kubectl {k:.3f}s | plug-in / kubectl {p / k:.2f} (target <= 0.2)")
PY
if [ -x /usr/bin/time ]; then
  # shellcheck disable=SC2086
  /usr/bin/time -f "peak RSS plug-in: %M KiB" $plugin_cmd 2>&1 >/dev/null | grep "peak RSS"
  # shellcheck disable=SC2086
  /usr/bin/time -f "peak RSS kubectl: %M KiB" $kubectl_cmd 2>&1 >/dev/null | grep "peak RSS"
else
  echo "GNU time is not installed (apt-get install time) — peak memory not measured"
fi
