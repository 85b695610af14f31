#!/usr/bin/env bash
# Checks a list of installed files (one path a line on standard input, relative to the root, such
# as "usr/bin/cluster") against the layout of the plug-in under PREFIX ("usr"):
# the plug-in, a man page per command, the completion scripts where each shell's Debian package
# reads them, the documentation, and nothing else.
#   usage: check-layout.sh PREFIX < list
set -euo pipefail
prefix=$1
mapfile -t files
status=0
have() { printf '%s\n' "${files[@]}" | grep -qxF -- "$prefix/$1"; }
for want in bin/cluster \
  share/bash-completion/completions/cluster \
  share/zsh/vendor-completions/_cluster \
  share/fish/vendor_completions.d/cluster.fish \
  share/man/man1/cluster.1.gz share/man/man1/cluster-create.1.gz \
  share/man/man1/cluster-node-pool-list.1.gz \
  share/man/man1/cluster-machinehealthcheck-control-plane-set.1.gz \
  share/man/man1/cluster-support-bundler-create.1.gz \
  share/doc/cluster/README.md share/doc/cluster/environment.md share/doc/cluster/copyright \
  share/doc/cluster/changelog.gz share/doc/cluster/cluster.ps1 \
  share/doc/cluster/commands/cluster.md share/doc/cluster/commands/cluster-create.md; do
  if ! have "$want"; then
    echo "missing: $prefix/$want" >&2
    status=1
  fi
done
# Exactly one Markdown page per man page.
pages=$(printf '%s\n' "${files[@]}" | sed -n "s|^$prefix/share/man/man1/\(.*\)\.1\.gz$|\1|p")
docs=$(printf '%s\n' "${files[@]}" | sed -n "s|^$prefix/share/doc/cluster/commands/\(.*\)\.md$|\1|p")
if [ "$pages" != "$docs" ]; then
  echo "man pages and Markdown pages differ:" >&2
  diff <(echo "$pages") <(echo "$docs") >&2 || true
  status=1
fi
# Hidden commands have no page.
for hidden in lint info completion help register-pellar-jwt-authenticator; do
  if have "share/man/man1/cluster-$hidden.1.gz"; then
    echo "page of a hidden command: cluster-$hidden" >&2
    status=1
  fi
done
# Nothing else: no simulators, tests or benchmarks.
allowed="^$prefix/(bin/cluster|share/man/man1/cluster(-[a-z0-9-]+)?\.1\.gz|share/bash-completion/completions/cluster|share/zsh/vendor-completions/_cluster|share/fish/vendor_completions\.d/cluster\.fish|share/doc/cluster/(README\.md|environment\.md|copyright|changelog\.gz|cluster\.ps1|commands/cluster(-[a-z0-9-]+)?\.md))$"
if extra=$(printf '%s\n' "${files[@]}" | grep -vE "$allowed"); then
  echo "not part of the layout:" >&2
  echo "$extra" >&2
  status=1
fi
exit $status
