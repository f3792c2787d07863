#!/usr/bin/env bash
# Sets up, builds and starts the app from the build tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" -DVESK_BUILD_TESTS=OFF
exec "${VESK_BUILD_DIR:-$root/build}/bundle/vesk-sarn" "$@"
