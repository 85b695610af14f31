#!/bin/bash
set -u
export PATH="$PATH:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
BASE=/home/orvane-system-user
HOST="$(hostname 2>/dev/null || cat /etc/hostname)"
OUT="$BASE/$HOST"
SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then SUDO="sudo -n"; fi
have() { command -v "$1" >/dev/null 2>&1; }

# Kubernetes objects of this cluster, read with the control plane's admin kubeconfig: for every
# namespace a cluster-info dump, then a YAML listing and a description of every resource type;
# IP pools and network attachment definitions when the cluster knows them; the API server's
# object metrics. Packed into kubectl-objects.tar.gz.
declare -a namespaces=("kube-system" "brevik-system" "secretgen-controller" "orvane-system-auth" "orvane-system-cloud-provider" "orvane-system-csi" "orvane-system-brevik")
declare -a commands=("persistentvolumeclaims" "endpoints" "configmaps" "cronjobs" "app" "pkg" "pkgi" "pkgr" "pkgm" "pdb")

WORK="$BASE/kubectl-objects"
RESULT="$BASE/kubectl-objects.tar.gz"
rm -rf "$WORK" "$RESULT"
mkdir -p "$WORK" || exit 1

KCFG=""
for candidate in /etc/kubernetes/admin.conf "$BASE/.kube/config"; do
  if $SUDO test -r "$candidate" 2>/dev/null || [ -r "$candidate" ]; then KCFG="$candidate"; break; fi
done
k() { $SUDO kubectl --kubeconfig "$KCFG" --request-timeout=60s "$@"; }

if [ -z "$KCFG" ] || ! have kubectl; then
  echo "no admin kubeconfig or kubectl on this node" > "$WORK/README.txt"
else
  # One namespace per background job: each writes only its own folder.
  dump_namespace() {
    local ns="$1" kind
    mkdir -p "$WORK/$ns"
    k cluster-info dump --namespaces "$ns" --output-directory "$WORK/$ns/cluster-info" \
      > "$WORK/$ns/cluster-info-dump.log" 2>&1
    for kind in "${commands[@]}"; do
      [ -n "$kind" ] || continue
      { echo "### kubectl get $kind -n $ns -o yaml"; k get "$kind" -n "$ns" -o yaml; } \
        >> "$WORK/$ns/get-yaml.out" 2>&1
      { echo "### kubectl describe $kind -n $ns"; k describe "$kind" -n "$ns"; } \
        >> "$WORK/$ns/describe.out" 2>&1
    done
  }
  for ns in "${namespaces[@]}"; do
    [ -n "$ns" ] || continue
    dump_namespace "$ns" &
  done
  wait
  resources=$(k api-resources -o name 2>/dev/null)
  if echo "$resources" | grep -q '^ippools\.'; then
    k get ippools -A -o yaml > "$WORK/ippools.yaml" 2>&1
  fi
  if echo "$resources" | grep -q '^network-attachment-definitions\.'; then
    k get network-attachment-definitions -A -o yaml > "$WORK/network-attachment-definitions.yaml" 2>&1
  fi
  k get --raw /metrics 2>/dev/null | grep -E '^apiserver_(storage|resource)_objects' \
    > "$WORK/apiserver-object-metrics.out"
fi
$SUDO chown -R "$(id -u):$(id -g)" "$WORK" 2>/dev/null
tar -czf "$RESULT" -C "$BASE" kubectl-objects 2>/dev/null
chmod 755 "$RESULT"
rm -rf "$WORK"
[ -s "$RESULT" ] || exit 1
exit 0
