#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program on the sample
# installation (resources/ laid out as the bundle's resource folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
exec "${BUILD_DIR:-$root/build}/QuorvelUpdater.app/Contents/MacOS/QuorvelUpdater" "$@"
