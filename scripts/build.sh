#!/usr/bin/env bash
# Builds one flavour of the project.
#   scripts/build.sh release   optimised, into build/ (the plug-in is build/bin/cluster)
#   scripts/build.sh test      AddressSanitizer + UndefinedBehaviorSanitizer, into build-test/
#   scripts/build.sh bench     optimised with the benchmarks, into build/
# --werror after the flavour (or BREVIK_WERROR=ON in the environment) makes every compiler warning
# an error; without either, warnings stay warnings.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
werror=${BREVIK_WERROR:-OFF}
case "${2:-}" in
  "") ;;
  --werror) werror=ON ;;
  *) echo "usage: $0 [release|test|bench] [--werror]" >&2; exit 2 ;;
esac
case "$flavour" in
  release) dir=build; args=(-DCMAKE_BUILD_TYPE=Release -DBREVIK_TESTS=OFF) ;;
  bench)   dir=build; args=(-DCMAKE_BUILD_TYPE=Release -DBREVIK_TESTS=OFF -DBREVIK_BENCH=ON) ;;
  test)    dir=build-test; args=(-DCMAKE_BUILD_TYPE=Debug -DBREVIK_SANITIZE=ON -DBREVIK_TESTS=ON) ;;
  *) echo "usage: $0 [release|test|bench] [--werror]" >&2; exit 2 ;;
esac
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -G Ninja "${args[@]}" -DBREVIK_WERROR="$werror" >/dev/null
cmake --build "$dir" -j"$jobs"
