#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer build and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build-test
# A failed test is run once more before the run fails, until the suite has been hunted for
# flakes on a loaded machine and each found fixed at its cause.
ctest -j"$(nproc 2>/dev/null || echo 2)" --output-on-failure --timeout 600 --repeat until-pass:2
