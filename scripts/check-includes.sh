#!/usr/bin/env bash
# The support bundler's rooms (folders under src/domain/bundle) and the order between them. A file
# may include headers of its own room and of rooms ranked below it; an include of a room ranked
# the same or higher fails, and so does any pair of rooms that include each other. The build's
# layers already refuse includes from domain into app; this check keeps the order inside bundle.
#
#   scripts/check-includes.sh        # prints each offending include; status 1 when any
set -euo pipefail
cd "$(dirname "$0")/.."

root=src/domain/bundle

# Lowest first. Rooms of the same rank know nothing of each other: the two transports meet only
# through the communicator interface of node/.
declare -A rank=(
  [config]=0 # the run's configuration
  [log]=0    # the bundler's log, redaction, the operation's context
  [node]=1   # the communicator interface, a node, its credentials
  [node/ssh]=2
  [node/guestops]=2
  [account]=2   # the temporary account and the management-server sessions
  [inventory]=2 # the cluster's nodes as the Supervisor describes them
  [output]=2    # the archive and the progress display
  [collect]=3   # the collectors, their scripts, the control-plane dump
  [.]=4         # the run
)

room_of() { # path relative to $root -> its room
  local dir
  dir=$(dirname "$1")
  printf '%s\n' "$dir"
}

status=0
declare -A edges=()
while IFS= read -r file; do
  rel=${file#"$root"/}
  from=$(room_of "$rel")
  if [[ -z ${rank[$from]+x} ]]; then
    echo "$file: room '$from' has no rank in scripts/check-includes.sh"
    status=1
    continue
  fi
  while IFS= read -r line; do
    n=${line%%:*}
    target=${line#*:}
    target=${target#*\"bundle/}
    target=${target%%\"*}
    to=$(room_of "$target")
    [[ $to == "$from" ]] && continue
    edges["$from>$to"]=1
    if [[ -z ${rank[$to]+x} ]]; then
      echo "$file:$n: includes bundle/$target of the unknown room '$to'"
      status=1
    elif ((rank[$to] >= rank[$from])); then
      echo "$file:$n: room '$from' includes bundle/$target of room '$to', which is not below it"
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"bundle/' "$file" || true)
done < <(find "$root" -type f \( -name '*.hpp' -o -name '*.cpp' \) | sort)

for edge in "${!edges[@]}"; do
  a=${edge%>*}
  b=${edge#*>}
  if [[ $a < $b && -n ${edges["$b>$a"]+x} ]]; then
    echo "rooms '$a' and '$b' include each other"
    status=1
  fi
done

if ((status == 0)); then
  echo "bundle includes: every include points down"
fi
exit $status
