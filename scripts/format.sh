#!/usr/bin/env bash
# Formats the tracked C++ files (*.cpp, *.hpp) with clang-format 14 and the committed .clang-format.
#
#   scripts/format.sh            rewrite every tracked file that drifts
#   scripts/format.sh --check    change nothing; list the files that drift and fail if any do
#   scripts/format.sh [--check] FILE...   the same, for the files named only
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
case "${1:-}" in
  -h | --help) sed -n '2,6s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "usage: $0 [--check] [FILE...]" >&2; exit 2 ;;
esac

tool=${CLANG_FORMAT:-clang-format-14}
command -v "$tool" >/dev/null || { echo "$tool not found (apt-get install clang-format-14)" >&2; exit 2; }

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp')
fi
((${#files[@]})) || exit 0

if ((check)); then
  # clang-format reports each drifting place as "file:line:col: error: code should be
  # clang-formatted"; any other failure (a missing file, a bad .clang-format) fails the check too.
  rc=0
  report=$(printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$tool" --dry-run -Werror 2>&1 >/dev/null) ||
    rc=$?
  mapfile -t drift < <(sed -nE 's/^(.+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' \
    <<<"$report" | sort -u)
  if ((${#drift[@]})); then
    printf '%s\n' "${drift[@]}"
    echo "${#drift[@]} file(s) differ from .clang-format; scripts/format.sh rewrites them" >&2
    exit 1
  fi
  if ((rc)); then
    printf '%s\n' "$report" >&2
    exit 1
  fi
  exit 0
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$tool" -i
