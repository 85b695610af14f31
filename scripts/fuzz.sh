#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang 14, AddressSanitizer + UndefinedBehaviorSanitizer)
# into build-fuzz/ and runs each for SECONDS (default 60), one after the other.
#
#   scripts/fuzz.sh                   every target for 60 s
#   scripts/fuzz.sh 600 yaml json     two targets for 10 minutes each
#
# Seeds: fuzz/corpus/<target>/ (kept in git; inputs that once failed stay there as regressions,
# and every run replays them first) and the test fixtures tests/*/testdata/*.yaml split into one
# document a file. What a run learns is kept in build-fuzz/corpus/<target>/ for the next run.
# A crash, hang (10 s for one input), leak or memory blow-up (2 GiB) is written to
# build-fuzz/findings/; the script still runs the remaining targets, prints a table of executions
# per second and coverage, and fails. JOBS sets the build's parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

ALL_TARGETS=(yaml json duration kubeconfig exec_credential client_config legacy_config quantity
             version flags nodepool objects listread redact)
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=("${ALL_TARGETS[@]}")
for t in "${targets[@]}"; do
  [[ " ${ALL_TARGETS[*]} " == *" $t "* ]] || { echo "unknown target: $t (${ALL_TARGETS[*]})" >&2; exit 2; }
done

scripts/install-deps.sh
dir=build-fuzz
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -G Ninja -DBREVIK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" \
  -DBREVIK_WERROR="${BREVIK_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j"${JOBS:-$(nproc 2>/dev/null || echo 2)}" --target fuzz_seeds \
  "${targets[@]/#/fuzz_}"

# Seeds from the fixtures, rebuilt each run.
rm -rf "$dir/seeds"
"$dir/bin/fuzz_seeds" "$dir/seeds" tests/*/testdata/*.yaml tools/supervisor-sim/samples/*.yaml \
  2>/dev/null || true
seeds_for() {
  case "$1" in
    yaml) echo "$dir/seeds/yaml" ;;
    json | objects | listread) echo "$dir/seeds/json" ;;
  esac
  [ -d "fuzz/corpus/$1" ] && echo "fuzz/corpus/$1"
  return 0
}
dict_for() {
  case "$1" in
    yaml | kubeconfig | client_config | legacy_config | nodepool) echo "-dict=fuzz/dict/yaml.dict" ;;
    json | objects | exec_credential | listread) echo "-dict=fuzz/dict/json.dict" ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi
mkdir -p "$dir/findings" "$dir/logs"

failed=0
summary=()
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  log="$dir/logs/$t.log"
  mapfile -t seed_dirs < <(seeds_for "$t")
  echo "== fuzz_$t for ${seconds}s"
  start=$(date +%s)
  rc=0
  # The outer limit ends a run whose own handler hangs (a memory report over millions of blocks).
  timeout -k 10 $((seconds * 2 + 60)) "$dir/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/findings/$t-" \
    $(dict_for "$t") "$dir/corpus/$t" "${seed_dirs[@]}" >"$log" 2>&1 || rc=$?
  took=$(($(date +%s) - start))
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log")
  rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+)/\1/p' "$log")
  if [ "$rc" -eq 0 ]; then
    verdict=ok
  else
    failed=1
    verdict="FAILED ($(grep -m1 -oE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer): [a-z-]+|runtime error|property broken' "$log" || echo "exit $rc"))"
    grep -E 'runtime error|property broken|ERROR:|^SUMMARY|Test unit written' "$log" | head -8 | sed 's/^/   /'
  fi
  summary+=("$(printf '%-16s %8s %10s %8s %8s %6ss  %s' "$t" "${rate:--}" "${execs:--}" \
    "${cov:--}" "${ft:--}" "$took" "$verdict")")
done

echo
printf '%-16s %8s %10s %8s %8s %7s  %s\n' target exec/s executions cov ft time result
printf '%s\n' "${summary[@]}"
if ((failed)); then
  echo "findings in $dir/findings/, logs in $dir/logs/" >&2
  exit 1
fi
