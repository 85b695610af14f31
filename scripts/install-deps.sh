#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev    # HTTPS client of the plug-in (headers; libcurl.so.4 is opened at run time)
  libssl-dev              # TLS and certificates (simulator, test CA)
  nlohmann-json3-dev      # JSON with insertion-ordered objects
  libyaml-dev             # YAML parsing (event parser, linear time), multi-document
  libre2-dev              # linear-time regular expressions
  libfmt-dev              # text formatting (g++ 12 has no <format>)
  libcpp-httplib-dev      # HTTPS server of the Supervisor and management-server simulators
  libcrypt-dev            # crypt(3): the management-server simulator checks node passwords
  libssh-dev              # SSH client for node log collection
  libarchive-dev          # tar + gzip bundle writer
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev llvm-14  # libFuzzer, sanitizer runtimes, symbolizer (scripts/fuzz.sh)
  hyperfine               # command-level benchmarks
  time                    # peak resident size in the benchmarks (GNU time)
  openssh-server          # real sshd for end-to-end tests on loopback
  openssl procps python3 bash-completion
  man-db                  # man -l renders the generated pages in the install test
  dpkg-dev lintian        # the Debian package: dpkg-shlibdeps for its dependencies, lintian checks it
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# kubectl drives 'create' (apply) and the end-to-end tests.
if ! command -v kubectl >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q kubectl || {
    echo "kubectl is required on PATH and could not be installed from the configured apt sources" >&2
    exit 1
  }
fi
