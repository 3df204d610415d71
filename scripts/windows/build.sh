#!/usr/bin/env bash
# Sortwell for Windows, cross-built on Debian, and its installer Sortwell-Setup-<version>.exe.
#
# Installs what it needs (MinGW-w64, Wine, NSIS, icon tools) through apt-get, builds the
# third-party libraries from Debian's source packages into the prefix once (Qt 6 Core, Gui and
# Widgets; libcurl over Schannel; PCRE2, utf8proc, zlib, libzip; GoogleTest, nlohmann-json,
# cpp-httplib; see lib.sh for the folders and their variables), builds Sortwell with warnings as
# errors into build-win64/ and packs the installer there with CPack's NSIS generator.
#   SORTWELL_WIN64_BUILD_DIR  build folder (default build-win64)
#   SORTWELL_WIN64_TESTS=OFF  leaves the test programs out
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. scripts/windows/lib.sh

win_install_host_packages "${WIN_HOST_PACKAGES[@]}" nsis icoutils librsvg2-bin qt6-base-dev-tools qt6-base-dev

started=$SECONDS
win_small_libraries
win_qt_library
echo "libraries ready in $((SECONDS - started)) s ($WIN_PREFIX)"

BUILD_DIR=${SORTWELL_WIN64_BUILD_DIR:-build-win64}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$WIN_TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DSORTWELL_WERROR=ON -DSORTWELL_BUILD_GUI=ON -DSORTWELL_BUILD_BENCH=OFF \
  -DSORTWELL_BUILD_TESTS="${SORTWELL_WIN64_TESTS:-ON}" -DQT_HOST_PATH=/usr \
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake "${launcher[@]}" >/dev/null
started=$SECONDS
cmake --build "$BUILD_DIR" -j "$WIN_JOBS"
echo "sortwell for windows built in $((SECONDS - started)) s"

(cd "$BUILD_DIR" && cpack -G NSIS >/dev/null)
installer=$(ls "$BUILD_DIR"/Sortwell-Setup-*.exe)
echo "installer: $installer ($(du -h "$installer" | cut -f1))"
