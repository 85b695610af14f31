/*
 * Holds the shell and PowerShell collection scripts as text built into the program, looks them up
 * by name, and extends the bash arrays inside them. The Linux scripts share a prologue that sets
 * the work folder, the host-name folder and the sudo prefix; the Windows ones stand alone. On both
 * systems the diagnostic scripts leave their output in a host-name folder, and the cluster-log
 * script packs that folder and deletes it, so it has to run last. The two control-plane scripts
 * use work folders and archives of their own. appendCommands edits a copy of a script's text, so
 * the built-in texts never change.
 */
#include "bundle/scripts.hpp"

#include <iostream>
#include <regex>

namespace brevik::bundle {
namespace {

// Shared prologue of the Linux scripts: where they work and how they reach root-only files
// (password-less sudo when the node user has it; otherwise whatever the user can read).
#define SELVO_LINUX_PROLOGUE                                                               \
  "#!/bin/bash\n"                                                                          \
  "set -u\n"                                                                               \
  "export PATH=\"$PATH:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"\n"   \
  "BASE=/home/orvane-system-user\n"                                                        \
  "HOST=\"$(hostname 2>/dev/null || cat /etc/hostname)\"\n"                                \
  "OUT=\"$BASE/$HOST\"\n"                                                                  \
  "SUDO=\"\"\n"                                                                            \
  "if [ \"$(id -u)\" -ne 0 ] && command -v sudo >/dev/null 2>&1 && sudo -n true "          \
  "2>/dev/null; then SUDO=\"sudo -n\"; fi\n"                                               \
  "have() { command -v \"$1\" >/dev/null 2>&1; }\n"

// The percentage is an integer division, so the limit is a rounded-down 20: with 8000000 KiB in
// total, 1680000 available gives 21 and a full run, 1679999 gives 20 and the minimal bundle.
// Unknown memory figures also take the minimal path. A full run packs nothing and leaves the
// host-name folder for kClusterLogs. rec and root append, so commands naming the same file share
// it under "###" headers. capped runs its command a second time for the tail, and output of
// exactly 10485760 bytes already counts as cut.
constexpr std::string_view kOsCmds = SELVO_LINUX_PROLOGUE R"SCRIPT(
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
)SCRIPT";

// Packs whatever is in the host-name folder, including what kOsCmds and kNodeStats left there,
// then deletes it; output written later misses the bundle. Folder names come from the source path
// without its first slash, so /var/log/pods becomes var_log_pods. Copies made through sudo can
// belong to root, so ownership is changed before tar, which runs as the node user. The old bundle
// is removed first, so the size test cannot pass on a leftover. tar's status is saved at once
// because the rm that follows would overwrite it; 2 or more is passed on.
constexpr std::string_view kClusterLogs = SELVO_LINUX_PROLOGUE R"SCRIPT(
# Copies the node's container, pod, audit and product log folders into the host-name folder and
# packs the folder into the node's support bundle.
BUNDLE="$BASE/support-bundle.tar.gz"
mkdir -p "$OUT" || exit 1
for src in /var/log/containers /var/log/pods /var/log/kubernetes/audit /var/log/rivetta; do
  [ -e "$src" ] || continue
  dest="$OUT/$(echo "${src#/}" | tr / _)"
  $SUDO cp -a "$src" "$dest" 2>/dev/null || cp -a "$src" "$dest" 2>/dev/null
done
$SUDO chown -R "$(id -u):$(id -g)" "$OUT" 2>/dev/null
$SUDO chown -R orvane-system-user "$OUT" 2>/dev/null
rm -f "$BUNDLE"
tar -czf "$BUNDLE" -C "$BASE" "$HOST" 2>/dev/null
rc=$?
rm -rf "$OUT" 2>/dev/null || $SUDO rm -rf "$OUT"
# tar reports unreadable files with 1; the bundle is still complete for the rest.
[ -s "$BUNDLE" ] || exit 1
[ "$rc" -le 1 ] || exit "$rc"
exit 0
)SCRIPT";

// Everything here runs as the node user, without the sudo prefix, and a missing tool is skipped
// without failing the script. The file is emptied first because stat_of appends to it. vmstat,
// mpstat and iostat take several samples one second apart, so the script needs some seconds even
// on an idle node. IPv6 counters are added when an interface has a global IPv6 address. gzip
// replaces node-stats with node-stats.gz, and -f lets it overwrite one from an earlier run. The
// result stays in the host-name folder for kClusterLogs to pack.
constexpr std::string_view kNodeStats = SELVO_LINUX_PROLOGUE R"SCRIPT(
# Detailed process, memory, CPU, network and disk statistics, packed into node-stats.gz in the
# host-name folder.
mkdir -p "$OUT" || exit 1
STATS="$OUT/node-stats"
stat_of() {
  have "$1" || return 0
  { echo "### $*"; "$@"; echo; } >> "$STATS" 2>&1
}
: > "$STATS"
stat_of ps -eo pid,ppid,user,pcpu,pmem,rss,vsz,nlwp,stat,lstart,args --sort=-pcpu
stat_of top -b -n 1 -H
stat_of cat /proc/meminfo
stat_of cat /proc/slabinfo
stat_of vmstat -w 1 5
stat_of mpstat -P ALL 1 3
stat_of cat /proc/loadavg
stat_of cat /proc/stat
stat_of ss -s
stat_of ip -s link
stat_of cat /proc/net/dev
stat_of cat /proc/net/snmp
stat_of netstat -s
if have ip && ip -6 addr show scope global 2>/dev/null | grep -q inet6; then
  stat_of cat /proc/net/snmp6
  stat_of ip -6 -s route
  stat_of ss -6 -s
fi
stat_of iostat -x 1 3
stat_of cat /proc/diskstats
stat_of df -h
stat_of df -i
gzip -f "$STATS"
exit 0
)SCRIPT";

// The two declare lines are in the form appendCommands searches for: keep their spacing, at least
// one item, and no closing parenthesis inside an item. The loops skip empty items, which
// appendCommands can add. Namespaces should be distinct, as each gets a parallel job writing to
// the folder of that name; wait holds the later steps until those jobs end. The cluster-info dump,
// run through sudo, can create root-owned files, hence the chown before tar and rm. Without a
// kubeconfig or kubectl the archive holds just a README and the script still succeeds.
constexpr std::string_view kCpK8s = SELVO_LINUX_PROLOGUE R"SCRIPT(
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
)SCRIPT";

// etcdctl runs inside the container, so its certificate paths are resolved there, while curl runs
// on the node and reads the node's own copies with the health-check client certificate. The
// endpoint is the loopback address, so status and health describe the local member, whereas the
// member list names the whole etcd cluster. If several etcd containers are listed, the first is
// used. With no etcd container a note is packed instead, so a node without etcd still yields an
// archive and exit status 0.
constexpr std::string_view kCpTools = SELVO_LINUX_PROLOGUE R"SCRIPT(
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
)SCRIPT";

// PowerShell accepts nothing but comments and blank lines before param, so no shared prologue can
// be put in front of this text. The switch is compared as text, so a real boolean, "$true", "True"
// and "1" all skip the events. The memory percentage is rounded down: 20.9 counts as 20 and ends
// the run with status 1, leaving low-memory.out. Save appends and records a thrown error in the
// same file, so one failing block does not stop the others. Slashes in log names become
// underscores, since a Windows file name cannot contain them.
constexpr std::string_view kWinOsCmds = R"SCRIPT(# Operating-system and container runtime diagnostics of this Windows node, written into
# C:\Windows\Temp\selvo_log\<host name>. Stops without collecting when 20% of memory or less is
# available.
param(
  [int]$HoursAgo = 100000,
  [object]$SkipCollectWindowEvent = $false
)
$ErrorActionPreference = 'Continue'
$skipEvents = "$SkipCollectWindowEvent" -match '^\$?(true|1)$'
$hostName = [System.Net.Dns]::GetHostName()
$out = Join-Path 'C:\Windows\Temp\selvo_log' $hostName
New-Item -ItemType Directory -Force -Path $out | Out-Null

$os = Get-CimInstance Win32_OperatingSystem
$availablePercent = [math]::Floor($os.FreePhysicalMemory * 100 / $os.TotalVisibleMemorySize)
if ($availablePercent -le 20) {
  "Available memory is $availablePercent%; 20% or less, nothing collected" |
    Out-File -FilePath (Join-Path $out 'low-memory.out')
  exit 1
}
"TotalVisibleMemoryKB=$($os.TotalVisibleMemorySize) FreePhysicalMemoryKB=$($os.FreePhysicalMemory) AvailablePercent=$availablePercent" |
  Out-File -FilePath (Join-Path $out 'memory_usage.out')

function Save([string]$name, [scriptblock]$block) {
  $file = Join-Path $out $name
  try { & $block *>&1 | Out-File -FilePath $file -Width 4096 -Append }
  catch { "failed: $_" | Out-File -FilePath $file -Append }
}

Save 'network.out' { ipconfig /all; Get-NetIPAddress; Get-NetRoute; netstat -ano }
Save 'cpu.out' { Get-CimInstance Win32_Processor; Get-Counter '\Processor(_Total)\% Processor Time' -SampleInterval 1 -MaxSamples 3 }
Save 'disk.out' { Get-Volume; Get-Disk; Get-PSDrive -PSProvider FileSystem }
Save 'io.out' { Get-Counter '\PhysicalDisk(*)\Disk Transfers/sec', '\PhysicalDisk(*)\Avg. Disk Queue Length' -SampleInterval 1 -MaxSamples 3 }
Save 'memory.out' { $os | Format-List *Memory*; Get-Counter '\Memory\Available MBytes' }
Save 'processes.out' { Get-Process | Sort-Object CPU -Descending | Format-Table -AutoSize Id, ProcessName, CPU, WorkingSet64, Handles }
Save 'network-io.out' { Get-NetAdapterStatistics; Get-Counter '\Network Interface(*)\Bytes Total/sec' }
Save 'container-metrics.out' { (Invoke-WebRequest -UseBasicParsing -TimeoutSec 30 -Uri 'http://localhost:9113/metrics').Content }
Save 'service-registry.out' {
  foreach ($svc in 'containerd', 'kubelet', 'kube-proxy', 'hns', 'vfpext') {
    $key = "HKLM:\SYSTEM\CurrentControlSet\Services\$svc"
    if (Test-Path $key) { "### $key"; Get-ItemProperty -Path $key }
  }
}
Save 'containerd-config.out' { Get-Content 'C:\Program Files\containerd\config.toml' }
Save 'containerd-state.out' { Get-Service containerd, kubelet; crictl ps -a; crictl pods; crictl images }
Save 'containerd-system-events.out' {
  Get-WinEvent -LogName System -MaxEvents 5000 -ErrorAction SilentlyContinue |
    Where-Object { $_.ProviderName -match 'containerd|docker|hns|vfp|Hyper-V' -or $_.Message -match 'containerd' } |
    Format-List TimeCreated, Id, LevelDisplayName, ProviderName, Message
}

if (-not $skipEvents) {
  $since = (Get-Date).AddHours(-$HoursAgo)
  $logs = 'Application', 'System', 'Microsoft-Windows-Hyper-V-Compute-Operational',
          'Microsoft-Windows-Hyper-V-Compute-Admin', 'Microsoft-Windows-Host-Network-Service-Admin',
          'Microsoft-Windows-Host-Network-Service-Operational', 'Microsoft-Windows-Containers-Wcifs/Operational'
  foreach ($log in $logs) {
    $file = 'events-' + ($log -replace '[\\/ ]', '_') + '.out'
    Save $file {
      Get-WinEvent -FilterHashtable @{ LogName = $log; StartTime = $since } -ErrorAction SilentlyContinue |
        Format-List TimeCreated, Id, LevelDisplayName, ProviderName, Message
    }
  }
}
exit 0
)SCRIPT";

// Compresses the whole selvo_log folder, so the output of kWinOsCmds is included if that script
// ran before. Each target folder is created before copying, which makes Copy-Item place the source
// folder inside it: C:\var\log\kubelet ends up in kubelet\kubelet and C:\k\logs in kubelet\logs,
// so two sources of one entry stay apart. Sources that do not exist are skipped. The old zip is
// deleted first because success is judged by the zip's existence, and a leftover would pass that
// test.
constexpr std::string_view kWinClusterLogs = R"SCRIPT(# Copies the node's CNI, registry, pod, container and kubelet logs, the cloud initialisation log
# and the setup logs into the host-name folder, then compresses C:\Windows\Temp\selvo_log into
# C:\Windows\Temp\support-bundle.zip and removes the folder.
$ErrorActionPreference = 'Continue'
$root = 'C:\Windows\Temp\selvo_log'
$hostName = [System.Net.Dns]::GetHostName()
$out = Join-Path $root $hostName
New-Item -ItemType Directory -Force -Path $out | Out-Null

$sources = [ordered]@{
  'cni'           = @('C:\var\log\cni', 'C:\k\cni\logs')
  'registry'      = @('C:\var\log\registry', 'C:\ProgramData\registry\logs')
  'pods'          = @('C:\var\log\pods')
  'containers'    = @('C:\var\log\containers')
  'kubelet'       = @('C:\var\log\kubelet', 'C:\k\logs')
  'CloudbaseInit' = @('C:\Program Files\Cloudbase Solutions\Cloudbase-Init\log')
  'FirstBoot'     = @('C:\Windows\Panther', 'C:\Windows\Setup\Scripts\logs')
}
foreach ($entry in $sources.GetEnumerator()) {
  foreach ($path in $entry.Value) {
    if (Test-Path $path) {
      $dest = Join-Path $out $entry.Key
      New-Item -ItemType Directory -Force -Path $dest | Out-Null
      Copy-Item -Path $path -Destination $dest -Recurse -Force -ErrorAction SilentlyContinue
    }
  }
}

$zip = 'C:\Windows\Temp\support-bundle.zip'
Remove-Item -Path $zip -Force -ErrorAction SilentlyContinue
Compress-Archive -Path $root -DestinationPath $zip -Force
Remove-Item -Path $root -Recurse -Force -ErrorAction SilentlyContinue
if (-not (Test-Path $zip)) { exit 1 }
exit 0
)SCRIPT";

#undef SELVO_LINUX_PROLOGUE

}  // namespace

// The order of the entries is not a running order: kClusterLogs packs and deletes the folder that
// the two entries after it fill.
const std::vector<EmbeddedScript>& linuxScripts() {
  // Built on the first call and kept for the rest of the program, so callers can hold on to the
  // returned reference.
  static const std::vector<EmbeddedScript> scripts = {
      {kCpK8sScript, kCpK8s},
      {kCpToolsScript, kCpTools},
      {kClusterLogsScript, kClusterLogs},
      {kNodeStatsScript, kNodeStats},
      {kOsCmdsScript, kOsCmds},
  };
  return scripts;
}

const std::vector<EmbeddedScript>& windowsScripts() {
  static const std::vector<EmbeddedScript> scripts = {
      {kWinClusterLogsScript, kWinClusterLogs},
      {kWinOsCmdsScript, kWinOsCmds},
  };
  return scripts;
}

// Searches the Linux set before the Windows set, by exact name. An unknown name gives an empty
// view, not an error, so the caller has to check for it.
std::string_view scriptText(std::string_view name) {
  for (const auto* set : {&linuxScripts(), &windowsScripts()}) {
    for (const auto& s : *set) {
      if (s.name == name) return s.text;
    }
  }
  return {};
}

// Adds the comma-separated items of list to the end of each bash array declaration called
// arrayName. With list "a,b" and arrayName "commands", declare -a commands=("x") becomes declare
// -a commands=("x" "a" "b"). Duplicates are kept.
std::string appendCommands(std::string_view list, std::string_view script,
                           std::string_view arrayName) {
  const std::string head = "declare -a " + std::string(arrayName) + "=(";
  // arrayName enters the pattern unescaped, so it must be a plain identifier. The group needs at
  // least one character, so an array written as () is not found, and it ends at the first closing
  // parenthesis.
  const std::regex pattern("declare -a " + std::string(arrayName) + "=\\(([^)]+)\\)");
  // The match iterators point into this string and at the pattern, so both must outlive the loop
  // below.
  const std::string text(script);
  auto begin = std::sregex_iterator(text.begin(), text.end(), pattern);
  // With no match the script comes back unchanged, and the printed line is the only sign that the
  // items were not added.
  if (begin == std::sregex_iterator()) {
    std::cout << "Error: Unable to find regex in the input string.\n";
    return text;
  }
  // The quoted items, in list order.
  std::string items;
  size_t start = 0;
  // Empty items are kept: "a,,b" gives "a" "" "b", and an empty list gives a single "". Blanks
  // around a comma stay part of the item.
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view item =
        list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    if (!items.empty() || start > 0) items += ' ';
    items += '"';
    for (char c : item) {
      // These four characters keep a special meaning inside bash double quotes. The backslash
      // makes them literal, so a$b is written as a\$b and is not expanded when the script runs.
      if (c == '\\' || c == '"' || c == '$' || c == '`') items += '\\';
      items += c;
    }
    items += '"';
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::string result;
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    std::string existing = m[1].str();
    // Trimming leaves exactly one blank between old and new items; an array holding nothing but
    // blanks ends up with just the new ones.
    auto b = existing.find_first_not_of(" \t\n");
    auto e = existing.find_last_not_of(" \t\n");
    existing = b == std::string::npos ? "" : existing.substr(b, e - b + 1);
    // Copies the text between the previous match and this one. Positions count from the start of
    // the whole text: a match at 3 with length 18 sets last to 21, where the next copy begins.
    result.append(text, last, static_cast<size_t>(m.position(0)) - last);
    result += head;
    result += existing;
    if (!existing.empty()) result += ' ';
    result += items;
    result += ')';
    last = static_cast<size_t>(m.position(0) + m.length(0));
  }
  // Copies the rest of the script after the last match; without it the result would end at the
  // array.
  result.append(text, last, std::string::npos);
  return result;
}

}  // namespace brevik::bundle
