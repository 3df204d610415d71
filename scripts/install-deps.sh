#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# clang-14 and its runtime are for scripts/fuzz.sh (libFuzzer) only.
# Idempotent: refreshes the package lists only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libcurl4-openssl-dev ca-certificates
  nlohmann-json3-dev libssl-dev libpcre2-dev libutf8proc-dev libzip-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11 libglib2.0-bin
  fonts-noto-color-emoji xdg-utils
  xvfb libxcb1-dev  # scripts/startup-time.sh: a real X server, and watching it for the window
  librsvg2-bin dpkg-dev file desktop-file-utils appstream
  clang-14 libclang-rt-14-dev
  python3-msal  # the token cache's peer in tests/graph/msal_peer_posix_test.cpp
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
