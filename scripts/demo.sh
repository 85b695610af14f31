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
mgmt=$root/build/bin/mgmt-sim
samples=$root/tools/supervisor-sim/samples
work=$(mktemp -d "${TMPDIR:-/tmp}/cluster-demo.XXXXXX")
sim_pid=
mgmt_pid=
node_pids=()

cleanup() {
  # Killing a node's unshare takes its whole namespace with it (--kill-child).
  for pid in "${node_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $mgmt_pid ]]; then
    kill -TERM "$mgmt_pid" 2>/dev/null || true
    wait "$mgmt_pid" 2>/dev/null || true
  fi
  if [[ -n $sim_pid ]]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Support bundles go over SSH and over guest operations to real nodes: as root, three node sandboxes (one control plane,
# two workers), each an sshd on its own loopback address in private namespaces
# (tests/bundle/node_sandbox.sh), and a cluster "logs" in the simulator whose VirtualMachines
# point at them. The node password and key are made for this run.
bundle_seed=()
if [[ $(id -u) -eq 0 ]]; then
  node_password=$(openssl rand -hex 16)
  ssh-keygen -q -t ed25519 -N '' -C logs-nodes -f "$work/node_key"
  roles=(cp-1 md-1 md-2)
  for i in 0 1 2; do
    addr=127.0.0.$((i + 2))
    printf '%s\n' "$node_password" |
      unshare --mount --pid --fork --kill-child --propagation private \
        "$root/tests/bundle/node_sandbox.sh" "$addr" orvane-system-user >"$work/node-$i.log" 2>&1 &
    node_pids+=("$!")
  done
  {
    printf 'apiVersion: cluster.x-k8s.io/v1beta2\nkind: Cluster\nmetadata: {name: logs, namespace: demo}\nspec: {paused: false}\nstatus: {phase: Provisioned}\n'
    printf -- '---\napiVersion: v1\nkind: Secret\nmetadata: {name: logs-ssh-password, namespace: demo}\ndata: {ssh-passwordkey: %s}\n' \
      "$(printf '%s' "$node_password" | base64 -w0)"
    printf -- '---\napiVersion: v1\nkind: Secret\nmetadata: {name: logs-ssh, namespace: demo}\ndata: {ssh-privatekey: %s}\n' \
      "$(base64 -w0 <"$work/node_key")"
    for i in 0 1 2; do
      role=; [[ $i -eq 0 ]] && role=', capald.orvane.com/cluster.role: controlplane'
      printf -- '---\napiVersion: vmoperator.orvane.com/v1alpha2\nkind: VirtualMachine\n'
      printf 'metadata: {name: logs-%s, namespace: demo, labels: {capald.orvane.com/cluster.name: logs%s}}\n' "${roles[$i]}" "$role"
      printf 'spec: {imageName: logs-ubuntu}\n'
      printf 'status: {powerState: poweredOn, uniqueID: vm-logs-%s, network: {primaryIP4: 127.0.0.%d}, conditions: [{type: VirtualMachineToolsRunning, status: "True"}, {type: Ready, status: "True"}]}\n' "${roles[$i]}" $((i + 2))
    done
    printf -- '---\napiVersion: run.kestrel.orvane.com/v1alpha3\nkind: OSImage\nmetadata: {name: logs-ubuntu}\nspec: {os: {name: ubuntu, type: Linux}}\n'
  } >"$work/bundle-seed.yaml"
  bundle_seed=(--seed "$work/bundle-seed.yaml")
fi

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
"$sim" --dir "$work/sim" --namespace demo "${crds[@]}" --seed "$samples/supervisor.yaml" "${bundle_seed[@]}" \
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

# A support bundle over SSH from the three node sandboxes: one entry per node, the control
# plane's Kubernetes objects (its admin kubeconfig points at the simulator) and etcd state.
if ((${#node_pids[@]})); then
  for i in 0 1 2; do
    for _ in $(seq 1 150); do
      (exec 3<>/dev/tcp/127.0.0.$((i + 2))/22) 2>/dev/null && break
      sleep 0.1
    done
  done
  # Each node answers to its VM's name (its own UTS namespace, never the machine's).
  for i in 0 1 2; do
    init=$(pgrep -P "${node_pids[$i]}" | head -n 1)
    if [[ -n $init && $(readlink "/proc/$init/ns/uts") != $(readlink /proc/self/ns/uts) ]]; then
      nsenter --target "$init" --uts hostname "logs-${roles[$i]}"
    fi
  done
  cp_root=/proc/$(pgrep -P "${node_pids[0]}" | head -n 1)/root
  install -d -o orvane-system-user -m 0700 "$cp_root/home/orvane-system-user/.kube" 2>/dev/null ||
    mkdir -p "$cp_root/home/orvane-system-user/.kube"
  cp "$work/sim/kubeconfig" "$cp_root/home/orvane-system-user/.kube/config"
  chown -R --reference="$cp_root/home/orvane-system-user" "$cp_root/home/orvane-system-user/.kube"
  mkdir -p "$work/bundle"
  run support-bundler create --channel ssh -c logs -n demo -k "$work/sim/kubeconfig" -o "$work/bundle" \
    --batch-size 2
  for f in "$work"/bundle/*.tar.gz; do
    [[ -e $f ]] || continue
    printf '\n$ tar -tzvf %s\n' "$(basename "$f")"
    tar -tzvf "$f"
  done

  # The same bundle over the default channel, guest operations: the management-server simulator
  # reaches the same nodes without any network path to them. The run makes a temporary account
  # with a generated password and a role limited to guest operations, and removes them at the end.
  "$mgmt" --dir "$work/mgmt" --vm vm-logs-cp-1="${node_pids[0]}" --vm vm-logs-md-1="${node_pids[1]}" \
    --vm vm-logs-md-2="${node_pids[2]}" 2>"$work/mgmt.log" &
  mgmt_pid=$!
  for _ in $(seq 300); do
    [[ -f $work/mgmt/ready ]] && break
    sleep 0.1
  done
  if [[ ! -f $work/mgmt/ready ]]; then
    echo "the management-server simulator did not start:" >&2
    cat "$work/mgmt.log" >&2
    exit 1
  fi
  # The administrator's password goes in a private configuration file, never on a command line.
  install -m 0600 /dev/null "$work/bundler.yaml"
  printf "password: '%s'\n" "$(cat "$work/mgmt/admin-password")" >"$work/bundler.yaml"
  mkdir -p "$work/bundle-guestops"
  run support-bundler create -c logs -n demo -k "$work/sim/kubeconfig" -o "$work/bundle-guestops" \
    -v "$(cat "$work/mgmt/address")" -u administrator@corp.local \
    --ca-certificate "$work/mgmt/ca.crt" --config "$work/bundler.yaml" --batch-size 3
  for f in "$work"/bundle-guestops/*.tar.gz; do
    [[ -e $f ]] || continue
    printf '\n$ tar -tzvf %s\n' "$(basename "$f")"
    tar -tzvf "$f"
  done
  printf '\nThe management server afterwards (the temporary account, its role and permission are gone):\n'
  python3 - "$work/mgmt" <<'PY'
import json, ssl, sys, urllib.request
d = sys.argv[1]
addr = open(d + "/address").read().strip()
ctx = ssl.create_default_context(cafile=d + "/ca.crt")
state = json.load(urllib.request.urlopen("https://" + addr + "/sim/state", context=ctx))
print(json.dumps({"users": [u["name"] for u in state["users"]],
                  "roles": [r["name"] for r in state["roles"] if r["id"] > 0],
                  "permissions": [p["principal"] for p in state["permissions"]]}))
PY
else
  printf '\n(support bundles skipped: the node sandboxes need root)\n'
fi
