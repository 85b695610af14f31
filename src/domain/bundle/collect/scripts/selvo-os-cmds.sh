#!/bin/bash
set -u
export PATH="$PATH:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
BASE=/home/orvane-system-user
HOST="$(hostname 2>/dev/null || cat /etc/hostname)"
OUT="$BASE/$HOST"
SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then SUDO="sudo -n"; fi
have() { command -v "$1" >/dev/null 2>&1; }

# Operating-system and runtime diagnostics of this node, one output file per command, in the
# host-name folder. With 20% of memory or less available only a minimal bundle is packed.
BUNDLE="$BASE/support-bundle.tar.gz"
LIMIT=10485760

rm -f /tmp/free.out
mkdir -p "$OUT" || exit 1

# Total and available memory in KiB: the "Mem:" line of free, else /proc/meminfo.
total=""; avail=""
if have free; then
  read -r total avail < <(free | awk '/^Mem:/ {print $2, $NF}')
fi
if [ -z "$total" ] && [ -r /proc/meminfo ]; then
  total=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
  avail=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
fi
if [ -n "$total" ] && [ -n "$avail" ] && [ "$total" -gt 0 ] && [ $((avail * 100 / total)) -gt 20 ]; then
  if have free; then free > /tmp/free.out; else cat /proc/meminfo > /tmp/free.out; fi
else
  if have free; then free -h > "$OUT/free.out" 2>&1; else cat /proc/meminfo > "$OUT/free.out"; fi
  tar -cf "$BUNDLE" -C "$BASE" "$HOST"
  rm -rf "$OUT"
  exit 0
fi

# rec FILE CMD...: appends the command's output (and errors) to FILE when the tool exists.
rec() {
  local file="$1"; shift
  have "$1" || return 0
  { echo "### $*"; "$@"; echo; } >> "$OUT/$file" 2>&1
}
# root FILE CMD...: the same, as root when the node user may.
root() {
  local file="$1"; shift
  have "$1" || return 0
  { echo "### $*"; $SUDO "$@"; echo; } >> "$OUT/$file" 2>&1
}
# copy FILE SOURCE...: copies readable files into the folder.
copy() {
  local dest="$OUT/$1"; shift
  local f
  for f in "$@"; do
    [ -e "$f" ] || continue
    mkdir -p "$dest"
    $SUDO cp -a "$f" "$dest/" 2>/dev/null
  done
}
# capped NAME CMD...: the first 10 MiB of the output; when cut, the last 10 MiB as well.
capped() {
  local name="$1"; shift
  have "$1" || return 0
  $SUDO "$@" 2>&1 | head -c "$LIMIT" > "$OUT/$name"
  if [ "$(stat -c %s "$OUT/$name" 2>/dev/null || echo 0)" -ge "$LIMIT" ]; then
    mv "$OUT/$name" "$OUT/$name-first10M"
    $SUDO "$@" 2>&1 | tail -c "$LIMIT" > "$OUT/$name-latest10M"
  fi
}

rec host-identity.out hostname
rec host-identity.out hostnamectl
rec host-identity.out uname -a
rec host-identity.out uptime
rec host-identity.out cat /etc/os-release
rec disks.out df -h
rec disks.out df -i
rec disks.out lsblk -o NAME,SIZE,TYPE,FSTYPE,MOUNTPOINT
rec disks.out cat /proc/mounts
rec network.out ip addr
rec network.out ip -6 addr
rec network.out ip route
rec network.out ip -6 route
rec network.out ip link
root sockets.out ss -tanp
root sockets.out ss -uanp
root dmesg.out dmesg -T
rec memory.out free -m
rec memory.out cat /proc/meminfo
rec processes.out ps auxwwf
rec processes.out top -b -n 1
rec limits.out bash -c 'ulimit -a'
rec limits.out cat /proc/sys/fs/file-nr
rec sysctl.out sysctl -a
rec vmstat.out cat /proc/vmstat
rec time-sync.out timedatectl
rec time-sync.out chronyc tracking
rec time-sync.out chronyc sources
root firewall.out iptables-save
root firewall.out ip6tables-save
root firewall.out nft list ruleset
root containers.out crictl ps -a
root pods.out crictl pods
root images.out crictl images
root container-stats.out crictl stats
root services.out systemctl --no-pager status kubelet containerd
root services.out systemctl --no-pager list-units --failed
for unit in kubelet containerd; do
  capped "journal-$unit.log" journalctl --no-pager -u "$unit"
done
capped journal-boot.log journalctl --no-pager -b
copy cloud-init /var/log/cloud-init.log /var/log/cloud-init-output.log
copy integrity-check /var/log/aide /var/log/audit/audit.log
rec dns.out cat /etc/resolv.conf
rec dns.out resolvectl status
if have openssl; then
  for crt in /etc/kubernetes/pki/*.crt /etc/kubernetes/pki/etcd/*.crt; do
    [ -e "$crt" ] || continue
    { echo "### $crt"; $SUDO openssl x509 -noout -enddate -in "$crt"; } >> "$OUT/certificate-expiry.out" 2>&1
  done
fi
rec boot-timing.out systemd-analyze
rec boot-timing.out systemd-analyze blame --no-pager
rec nfs.out nfsstat
rec nfs.out cat /proc/fs/nfsfs/servers
rec block-devices.out lsblk -f
root block-devices.out blkid
for vf in /sys/class/net/*/device/sriov_numvfs; do
  [ -e "$vf" ] || continue
  { echo "### $vf"; cat "$vf"; } >> "$OUT/virtual-functions.out" 2>&1
done
rec virtual-functions.out ip -d link show

if $SUDO test -f /etc/kubernetes/admin.conf && have kubectl; then
  k() { $SUDO kubectl --kubeconfig /etc/kubernetes/admin.conf --request-timeout=60s "$@"; }
  { k get nodes -o wide; } > "$OUT/k8s-nodes.out" 2>&1
  { k get pvc -A -o wide; } > "$OUT/k8s-pvc.out" 2>&1
  { k get pv -o wide; } > "$OUT/k8s-pv.out" 2>&1
  { k get --raw '/healthz?verbose'; } > "$OUT/k8s-apiserver-health.out" 2>&1
  { k version; } > "$OUT/k8s-version.out" 2>&1
  etcd=$($SUDO crictl ps --name etcd -q 2>/dev/null | head -n 1)
  if [ -n "$etcd" ]; then
    $SUDO crictl exec "$etcd" etcdctl --endpoints=https://127.0.0.1:2379 \
      --cacert=/etc/kubernetes/pki/etcd/ca.crt --cert=/etc/kubernetes/pki/etcd/server.crt \
      --key=/etc/kubernetes/pki/etcd/server.key endpoint status -w table > "$OUT/etcd-status.out" 2>&1
  fi
fi
exit 0
