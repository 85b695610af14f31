#!/usr/bin/env bash
# Runs clang-tidy 14 with the committed .clang-tidy over the sources of src/ and tools/, in
# parallel, with the compile commands of the test build (build-test/compile_commands.json; the
# build is configured, not built, when they are missing).
#
#   scripts/lint.sh                    every source file of src/ and tools/
#   scripts/lint.sh --changed [BASE]   only the sources changed since BASE (default: the merge base
#                                      with main), and the sources that include a changed header
#   scripts/lint.sh FILE...            the files named
#   scripts/lint.sh ... -- ARG...      ARGs go to clang-tidy (e.g. --extra-arg=-Wshadow)
#
# Prints each finding once (a header's findings come from every file that includes it), then the
# count per check; fails when there is any. JOBS sets the parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=build-test
tool=${CLANG_TIDY:-clang-tidy-14}
command -v "$tool" >/dev/null || { echo "$tool not found (apt-get install clang-tidy-14)" >&2; exit 2; }

mode=all
base=
files=()
tidy_args=()
while (($#)); do
  case "$1" in
    --changed)
      mode=changed
      if [ -n "${2:-}" ] && [ "${2:0:1}" != "-" ]; then base=$2; shift; fi ;;
    --) shift; tidy_args=("$@"); break ;;
    -h | --help) sed -n '2,13s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1 (see $0 --help)" >&2; exit 2 ;;
    *) mode=files; files+=("$1") ;;
  esac
  shift
done

if [ ! -f "$dir/compile_commands.json" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBREVIK_SANITIZE=ON -DBREVIK_TESTS=ON \
    >/dev/null
fi
# The sources the build compiles, relative to the top.
mapfile -t known < <(sed -nE 's|^ *"file": "'"$root"'/((src\|tools)/[^"]+)",?$|\1|p' \
  "$dir/compile_commands.json" | sort -u)

case "$mode" in
  all) files=("${known[@]}") ;;
  changed)
    base=${base:-$(git merge-base HEAD main)}
    mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" -- src tools)
    wanted=()
    for f in "${changed[@]}"; do
      case "$f" in
        *.cpp) wanted+=("$f") ;;
        *.hpp)
          # Included by its path under the layer's root (src/platform/util/text.hpp as
          # "util/text.hpp") or, in tools/, by its name.
          inc=${f#src/*/}
          [ "$inc" = "$f" ] && inc=$(basename "$f")
          mapfile -t users < <(git grep -l -F "\"$inc\"" -- 'src/*.cpp' 'tools/*.cpp' || true)
          wanted+=("${users[@]}") ;;
      esac
    done
    files=()
    for f in "${wanted[@]}"; do
      [[ " ${known[*]} " == *" $f "* ]] && files+=("$f")
    done
    ;;
  files)
    named=("${files[@]}")
    files=()
    for f in "${named[@]}"; do
      f=$(realpath -m --relative-to="$root" "$f")
      if [[ " ${known[*]} " == *" $f "* ]]; then
        files+=("$f")
      else
        echo "skipped: $f is not a source of src/ or tools/ in $dir/compile_commands.json" >&2
      fi
    done
    ;;
esac
mapfile -t files < <(printf '%s\n' "${files[@]}" | sed '/^$/d' | sort -u)
if ((${#files[@]} == 0)); then
  echo "nothing to lint"
  [ "$mode" = files ] && exit 2
  exit 0
fi

# The test build's command lines are g++'s: clang 14 spells C++23 "c++2b" and does not know some
# of g++'s warning options.
args=(-p "$dir" --quiet --extra-arg=-std=c++2b --extra-arg=-Wno-unknown-warning-option "${tidy_args[@]}")
log=$(mktemp)
trap 'rm -f "$log"' EXIT
start=$(date +%s)
rc=0
# One clang-tidy per file; one that crashes is reported and the others still run (xargs alone
# would stop at a child killed by a signal).
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "${JOBS:-$(nproc 2>/dev/null || echo 2)}" bash -c \
    '"$@" || { r=$?; echo "clang-tidy failed on ${!#} (exit $r)"; exit 1; }' \
    lint "$tool" "${args[@]}" >"$log" 2>&1 || rc=$?
took=$(($(date +%s) - start))

# "path:line:col: warning: text [check]", once each, relative to the top.
mapfile -t findings < <(sed -nE 's|^'"$root"'/(.+:[0-9]+:[0-9]+: (warning\|error): .*\[[^]]+\])$|\1|p' \
  "$log" | sort -u)
printf '%s\n' "${findings[@]}" | sed '/^$/d'
# A file clang-tidy could not go through (it crashed, or the file does not compile).
grep -E '^clang-tidy failed on ' "$log" | sed "s|$root/||" >&2 || true
echo "${#files[@]} file(s) in ${took}s"
if ((${#findings[@]})); then
  echo "${#findings[@]} finding(s):"
  printf '%s\n' "${findings[@]}" | sed -E 's/.*\[([^]]+)\]$/\1/' | sort | uniq -c | sort -rn
  exit 1
fi
if ((rc)); then
  grep -E 'error|Error' "$log" | head -20 >&2
  exit 1
fi
echo "no findings"
