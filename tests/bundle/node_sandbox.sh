#!/usr/bin/env bash
# One test node: an OpenSSH server on ADDRESS:22 that sees a private /run, /tmp and /home, an
# overlay over /etc and /var/log, and its own copies of /etc/passwd, /etc/shadow and /etc/group
# holding the node user with the password read from standard input. Host keys are made for the
# run. Everything lives in tmpfs mounts of this mount namespace, so nothing outside changes and
# it all disappears with the namespace.
#
# Started by node_sandbox.hpp (as root) as process 1 of new mount and PID namespaces (it adds a
# UTS namespace itself, so `nsenter --target PID --uts hostname NAME` names the node):
#   unshare --mount --pid --fork --kill-child --propagation private node_sandbox.sh ADDRESS USER
# Signals: USR1 stops sshd only (the node's files stay); TERM ends the node.
set -euo pipefail

# A host name of its own: the node's UTS namespace, made by this same process (it stays process
# 1 of the PID namespace), starting with the machine's name.
if [[ -z ${NODE_SANDBOX_UTS:-} ]]; then
  NODE_SANDBOX_UTS=1 exec unshare --uts "$BASH" "$0" "$@"
fi
unset NODE_SANDBOX_UTS

addr=$1
user=$2
IFS= read -r password

R=/run/node-sandbox
mount -t tmpfs -o mode=0755 node-run /run
mount -t tmpfs -o mode=1777 node-tmp /tmp
mount -t tmpfs -o mode=0755 node-home /home
mkdir -m 0700 -p "$R"

# A writable /etc and /var/log whose changes stay in this namespace.
overlay() {
  local dir=$1 name=$2
  mkdir -p "$R/$name-upper" "$R/$name-work"
  if ! mount -t overlay "node-$name" -o "lowerdir=$dir,upperdir=$R/$name-upper,workdir=$R/$name-work" "$dir" 2>/dev/null; then
    mkdir -p "$R/$name-copy"
    cp -a "$dir/." "$R/$name-copy/"
    mount --bind "$R/$name-copy" "$dir"
  fi
}
overlay /etc etc
overlay /var/log varlog

# The node user, in copies of the account files bind-mounted over the originals.
uid=64100
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
hash=$(printf '%s' "$password" | openssl passwd -6 -stdin)
unset password
grep -v "^$user:" /etc/passwd >"$R/passwd" || true
grep -v "^$user:" /etc/shadow >"$R/shadow" || true
grep -v "^$user:" /etc/group >"$R/group" || true
echo "$user:x:$uid:$uid::/home/$user:/bin/bash" >>"$R/passwd"
echo "$user:$hash:19000:0:99999:7:::" >>"$R/shadow"
echo "$user:x:$uid:" >>"$R/group"
chmod 0644 "$R/passwd" "$R/group"
chmod 0640 "$R/shadow"
for f in passwd shadow group; do mount --bind "$R/$f" "/etc/$f"; done
mkdir -m 0755 "/home/$user"
chown "$uid:$uid" "/home/$user"

mkdir -m 0755 -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -C "node-$addr" -f "$R/ssh_host_ed25519_key"
cat >"$R/sshd_config" <<CONFIG
ListenAddress $addr:22
HostKey $R/ssh_host_ed25519_key
PidFile none
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
PermitRootLogin no
StrictModes yes
MaxStartups 200
MaxSessions 50
Subsystem sftp internal-sftp
LogLevel INFO
CONFIG

/usr/sbin/sshd -D -e -f "$R/sshd_config" &
sshd_pid=$!
trap 'kill "$sshd_pid" 2>/dev/null || true' USR1
trap 'kill "$sshd_pid" 2>/dev/null || true; exit 0' TERM
sleep infinity &
while :; do wait "$!" || true; done
