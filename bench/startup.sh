#!/usr/bin/env bash
# Start-up cost of the plug-in: wall time (hyperfine) and peak resident size of `cluster --help`,
# next to `kubectl version --client` for scale. Run on the optimised build:
#   scripts/build.sh release && bench/startup.sh [path/to/cluster]
# Targets: median 5 ms or less, peak RSS 10 MiB or less.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bin/cluster}
if [[ ! -x $bin ]]; then
  echo "no plug-in at $bin; run scripts/build.sh release first" >&2
  exit 2
fi
export NO_COLOR=1

peak_rss_kib() {
  /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1
}

echo "== wall time"
cmds=("$bin --help")
if command -v kubectl >/dev/null; then cmds+=("kubectl version --client"); fi
hyperfine --warmup 20 --runs 200 -N --export-json /tmp/cluster-startup.json "${cmds[@]}"

median_ms=$(python3 -c 'import json; r=json.load(open("/tmp/cluster-startup.json"))["results"][0]; print("%.2f" % (r["median"]*1000))')
rss=$(peak_rss_kib "$bin" --help)
echo "== peak resident size"
echo "cluster --help: ${rss} KiB"
if command -v kubectl >/dev/null; then
  echo "kubectl version --client: $(peak_rss_kib kubectl version --client) KiB"
fi

status=0
if ! python3 -c "import sys; sys.exit(0 if $median_ms <= 5.0 else 1)"; then
  echo "FAIL: median ${median_ms} ms is above 5 ms" >&2
  status=1
fi
if (( rss > 10240 )); then
  echo "FAIL: peak RSS ${rss} KiB is above 10 MiB" >&2
  status=1
fi
echo "cluster --help: median ${median_ms} ms, peak RSS ${rss} KiB"
exit $status
