# shellcheck shell=bash
# Shared by the benchmark scripts, which source it after setting ROOT to the repository.

# BIN, SIM and PLUGIN as given in the environment, by default the build's binaries under ROOT.
default_bins() {
  BIN=${BIN:-$ROOT/build/bin}
  SIM=${SIM:-$BIN/supervisor-sim}
  PLUGIN=${PLUGIN:-$BIN/cluster}
}

# Ends the script when one of the PATHs is not an executable; HINT says how to make it.
#   require_executables HINT PATH...
require_executables() {
  local hint=$1 p
  shift
  for p in "$@"; do
    [ -x "$p" ] || { echo "missing $p ($hint)" >&2; exit 1; }
  done
}

# Ends the script when one of the commands is not installed.
#   require_commands NAME...
require_commands() {
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null || { echo "$c is not installed" >&2; exit 1; }
  done
}

# Stops the simulator start_sim started, if it runs, and waits for its end.
sim_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
}

# Makes the script's scratch folder, tmp (from mktemp's TEMPLATE when given), and arranges that on
# exit the processes in bench_pids and the simulator are stopped and the folder removed (it may
# hold a client key taken from a kubeconfig).
#   make_scratch [TEMPLATE]
bench_pids=()
# shellcheck disable=SC2120 # the template is optional
make_scratch() {
  tmp=$(mktemp -d ${1:+"$1"})
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do
    [ -n "$p" ] || continue
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  stop_sim
  rm -rf "$tmp"
}

# Starts the Supervisor simulator in the background and waits (at most five minutes: a seed of
# 20,000 clusters takes about two) until it serves.
#   start_sim SIM DIR ARG...   sets sim_pid; the simulator's standard error goes to DIR.err
start_sim() {
  local sim=$1 dir=$2
  shift 2
  # The reference Cluster API definitions when present (CLUSTER_API_CRDS, by default next to the
  # repository) and the platform's own.
  local here capi crds=()
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  capi=${CLUSTER_API_CRDS:-$here/../shared/crds/cluster-api}
  [ -e "$capi" ] && crds+=(--crds "$capi")
  crds+=(--crds "$here/tools/supervisor-sim/crds")
  "$sim" --dir "$dir" "${crds[@]}" "$@" 2>"$dir.err" &
  sim_pid=$!
  for _ in $(seq 3000); do
    [ -f "$dir/ready" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || { cat "$dir.err" >&2; exit 1; }
    sleep 0.1
  done
  echo "the simulator did not become ready" >&2
  exit 1
}

# The raw fetch of API paths, all at once over one curl process with the kubeconfig's client
# certificate, bodies discarded: what the wire costs with no client work at all.
#   raw_fetch_command KUBECONFIG DIR PATH...   prints the command (certificates written to DIR)
raw_fetch_command() {
  local kc=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  python3 - "$kc" "$dir" <<'EOF'
import base64, json, subprocess, sys
kc, d = sys.argv[1], sys.argv[2]
cfg = json.loads(subprocess.check_output(["kubectl", "config", "view", "--raw", "-o", "json",
                                          "--kubeconfig", kc]))
cluster, user = cfg["clusters"][0]["cluster"], cfg["users"][0]["user"]
for name, data in (("ca", cluster["certificate-authority-data"]),
                   ("crt", user["client-certificate-data"]), ("key", user["client-key-data"])):
    open(f"{d}/{name}", "wb").write(base64.b64decode(data))
open(f"{d}/server", "w").write(cluster["server"])
EOF
  local server cmd p
  server=$(cat "$dir/server")
  cmd="curl -s --parallel --parallel-immediate --cacert $dir/ca --cert $dir/crt --key $dir/key"
  for p in "$@"; do cmd="$cmd -o /dev/null $server$p"; done
  echo "$cmd"
}

# Prints the medians of a hyperfine export (plug-in, kubectl, raw fetch, in that order; without
# kubectl when KUBECTL_CMD is empty) with the plug-in's ratio to each, then the peak resident size
# of each command.
#   compare TIMES.json PLUGIN_CMD KUBECTL_CMD RAW_CMD
compare() {
  python3 - "$1" "${3:+kubectl}" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
if sys.argv[2]:
    p, k, raw = (x["median"] for x in r[:3])
    print(f"median wall: plug-in {p:.3f}s | kubectl {k:.3f}s | raw fetch {raw:.3f}s")
    print(f"plug-in / kubectl {p / k:.2f}   plug-in / raw fetch {p / raw:.2f}")
else:
    p, raw = (x["median"] for x in r[:2])
    print(f"median wall: plug-in {p:.3f}s | raw fetch {raw:.3f}s (kubectl not run)")
    print(f"plug-in / raw fetch {p / raw:.2f}")
EOF
  if [ ! -x /usr/bin/time ]; then
    echo "GNU time is not installed (apt-get install time) — peak memory not measured"
    return
  fi
  local label cmd
  for label in plug-in kubectl raw; do
    case $label in
      plug-in) cmd=$2 ;;
      kubectl) cmd=$3 ;;
      raw) cmd=$4 ;;
    esac
    [ -n "$cmd" ] || continue
    # shellcheck disable=SC2086
    /usr/bin/time -f "peak RSS $label: %M KiB" $cmd 2>&1 >/dev/null | grep "peak RSS"
  done
}
