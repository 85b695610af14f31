#!/bin/bash
set -u
export PATH="$PATH:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
BASE=/home/orvane-system-user
HOST="$(hostname 2>/dev/null || cat /etc/hostname)"
OUT="$BASE/$HOST"
SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then SUDO="sudo -n"; fi
have() { command -v "$1" >/dev/null 2>&1; }

# State of the control plane's etcd, read inside the running etcd container: member list,
# endpoint status and health, metrics. Packed into tool-logs.tar.gz.
WORK="$BASE/tool-logs"
RESULT="$BASE/tool-logs.tar.gz"
rm -rf "$WORK" "$RESULT"
mkdir -p "$WORK" || exit 1
PKI=/etc/kubernetes/pki/etcd
etcd=""
if have crictl; then etcd=$($SUDO crictl ps --name etcd -q 2>/dev/null | head -n 1); fi
if [ -n "$etcd" ]; then
  e() {
    $SUDO crictl exec "$etcd" etcdctl --endpoints=https://127.0.0.1:2379 --cacert="$PKI/ca.crt" \
      --cert="$PKI/server.crt" --key="$PKI/server.key" "$@"
  }
  e member list -w table > "$WORK/etcd-member-list.out" 2>&1
  e endpoint status -w table > "$WORK/etcd-endpoint-status.out" 2>&1
  e endpoint health -w table > "$WORK/etcd-endpoint-health.out" 2>&1
  if have curl; then
    $SUDO curl -s --max-time 30 --cacert "$PKI/ca.crt" --cert "$PKI/healthcheck-client.crt" \
      --key "$PKI/healthcheck-client.key" https://127.0.0.1:2379/metrics > "$WORK/etcd-metrics.out" 2>&1
  fi
else
  echo "no etcd container is running on this node" > "$WORK/etcd.out"
fi
$SUDO chown -R "$(id -u):$(id -g)" "$WORK" 2>/dev/null
tar -czf "$RESULT" -C "$BASE" tool-logs 2>/dev/null
rm -rf "$WORK"
[ -s "$RESULT" ] || exit 1
exit 0
