#!/usr/bin/env bash
# Pictures of the sample installation's window for the README, taken under the
# offscreen platform: waiting for a device, updating, done, from a real
# update of a simulated device on a pseudo-terminal.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
mkdir -p "$root/docs"
for state in waiting updating done; do
  QT_QPA_PLATFORM=offscreen "$build/tests/support/bin/window_screenshot" \
    "$build/QuorvelUpdater.app/Contents/Resources" "$state" "$root/docs/window-$state.png"
done
echo "docs/window-waiting.png docs/window-updating.png docs/window-done.png"
