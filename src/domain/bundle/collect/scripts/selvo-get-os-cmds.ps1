# Operating-system and container runtime diagnostics of this Windows node, written into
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
