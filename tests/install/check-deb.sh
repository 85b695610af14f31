#!/usr/bin/env bash
# The Debian package: its files are exactly the plug-in's layout under /usr, its control fields
# name the package, its version and the libraries it loads, it unpacks into a scratch root whose
# plug-in runs, and lintian reports no error.
#   usage: check-deb.sh PACKAGE.deb VERSION
set -euo pipefail
deb=$1
version=$2
here=$(cd "$(dirname "$0")" && pwd)
status=0

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./||' | sort | "$here/check-layout.sh" usr || status=1

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = cluster ] || { echo "Package: $(field Package)" >&2; status=1; }
[ "$(field Version)" = "$version" ] || { echo "Version: $(field Version), want $version" >&2; status=1; }
depends=$(field Depends)
for lib in libc6 libcurl4 libssh-4; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || { echo "Depends lacks $lib: $depends" >&2; status=1; }
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
if [ "$("$root/usr/bin/cluster" version)" != "v$version" ]; then
  echo "the unpacked plug-in does not run" >&2
  status=1
fi

if ! lintian --fail-on error --tag-display-limit 0 "$deb" >&2; then
  echo "lintian reports errors" >&2
  status=1
fi
exit $status
