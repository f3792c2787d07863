#!/usr/bin/env bash
# Sets up, builds and runs every test: a private X server (Xvfb) and a private session bus
# are started here, so the suite needs neither a desktop nor the host's bus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" -DVESK_BUILD_TESTS=ON

exec 3>&1
tmp=$(mktemp -d)
cleanup() {
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# -displayfd picks a free display number and tells it once the server is ready. -noreset: the
# server would otherwise reset whenever its last client leaves, refusing the next test's
# connection for a moment.
Xvfb -displayfd 4 -screen 0 1600x1200x24 -nolisten tcp -noreset 4>"$tmp/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "test: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"

export NO_AT_BRIDGE=1
export GSETTINGS_BACKEND=memory
export GDK_BACKEND=x11
export XDG_RUNTIME_DIR="$tmp/runtime"; mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
export XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data"
export VESK_TEST_MODE=1

cd "$build"
dbus-run-session -- ctest --output-on-failure --parallel "${VESK_JOBS:-$(nproc)}" "$@"
