#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Vesk Dovi needs.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config git libglib2.0-dev-bin
  # app and launcher
  libgtkmm-3.0-dev libcurl4-openssl-dev libgnutls28-dev libssl-dev nlohmann-json3-dev libsecret-1-dev
  libayatana-appindicator3-dev uuid-dev zlib1g-dev libgdk-pixbuf-2.0-dev
  fonts-inter fonts-noto-color-emoji fonts-noto-cjk
  # run-time helpers the app and engine call
  policykit-1 iproute2
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
  xvfb xauth x11-utils dbus dbus-x11 gnome-keyring python3-dbusmock libsecret-tools
  libxtst-dev libatspi2.0-dev at-spi2-core
  openssl curl procps desktop-file-utils
  # sanitizer build and fuzz harnesses (scripts/checks.sh)
  clang libclang-rt-14-dev llvm
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
