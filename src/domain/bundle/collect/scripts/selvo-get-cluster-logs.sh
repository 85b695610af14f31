#!/bin/bash
set -u
export PATH="$PATH:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
BASE=/home/orvane-system-user
HOST="$(hostname 2>/dev/null || cat /etc/hostname)"
OUT="$BASE/$HOST"
SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then SUDO="sudo -n"; fi
have() { command -v "$1" >/dev/null 2>&1; }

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
