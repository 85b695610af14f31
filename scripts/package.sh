#!/usr/bin/env bash
# Builds the release (scripts/build.sh release, into build/) and the Debian package of it, then
# checks the package: its files, its dependencies, and lintian.
#   scripts/package.sh            -> build/cluster_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
(cd build && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CPACK_PACKAGE_VERSION:.*=//p' build/CMakeCache.txt)
version=${version:-$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/CPackConfig.cmake)}
deb=$(ls -t build/cluster_"$version"_*.deb | head -1)
tests/install/check-deb.sh "$deb" "$version"
echo "$deb"
