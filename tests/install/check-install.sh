#!/usr/bin/env bash
# The installed layout of a build: `cmake --install` into a scratch DESTDIR with the prefix /usr
# lays out exactly the plug-in's files; man renders every page without a warning; the page of
# create shows --file with its text; docs/commands holds the pages as the build generates them.
#   usage: check-install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
here=$(cd "$(dirname "$0")" && pwd)
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

DESTDIR="$dest/root" cmake --install "$build" --prefix /usr >/dev/null
(cd "$dest/root" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$dest/list"
"$here/check-layout.sh" usr <"$dest/list"

status=0
for page in "$dest"/root/usr/share/man/man1/*.1.gz; do
  if ! out=$(MANWIDTH=100 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || [ -n "$out" ]; then
    echo "man -l $(basename "$page"): ${out:-failed}" >&2
    status=1
  fi
done
create=$(MANWIDTH=200 man -E UTF-8 -l "$dest/root/usr/share/man/man1/cluster-create.1.gz" 2>/dev/null)
for want in "NAME" "cluster-create - Create a cluster" "SYNOPSIS" "cluster create [flags]" \
  '-f, --file=""' "Configuration file or Cluster objects from which to create a cluster" \
  "-y, --yes[=false]" "ENVIRONMENT" "NIMBRA_CONFIG" "FILES" "~/.config/nimbra/brevik/logs/CLUSTER.log" \
  "SEE ALSO"; do
  if ! grep -qF -- "$want" <<<"$create"; then
    echo "cluster-create(1) lacks: $want" >&2
    status=1
  fi
done
# Hidden flags stay out of the pages.
if grep -qF -- "--timeout" <<<"$create"; then
  echo "cluster-create(1) shows the hidden --timeout" >&2
  status=1
fi
if ! diff -r "$src/docs/commands" "$build/install-files/commands" >&2; then
  echo "docs/commands differs from the generated pages: copy $build/install-files/commands" >&2
  status=1
fi
exit $status
