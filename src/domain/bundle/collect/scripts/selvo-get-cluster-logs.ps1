# Copies the node's CNI, registry, pod, container and kubelet logs, the cloud initialisation log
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
