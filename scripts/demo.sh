#!/usr/bin/env bash
# Installs what is missing, builds the plug-in and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
bin=build/bin/cluster
run() { printf '\n$ cluster %s\n' "$*"; "$bin" "$@" || printf '(exit %d)\n' "$?"; }
run
run info
run --help
