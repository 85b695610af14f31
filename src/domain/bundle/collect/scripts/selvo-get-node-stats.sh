#!/bin/bash
set -u
export PATH="$PATH:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
BASE=/home/orvane-system-user
HOST="$(hostname 2>/dev/null || cat /etc/hostname)"
OUT="$BASE/$HOST"
SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then SUDO="sudo -n"; fi
have() { command -v "$1" >/dev/null 2>&1; }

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
