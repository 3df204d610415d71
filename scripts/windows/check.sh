#!/usr/bin/env bash
# The Windows leg of CI: cross-builds the Qt-free libraries, the tools and their tests for
# Windows (MinGW-w64) and runs the tests under Wine. Builds the small third-party libraries
# first when the prefix lacks them (scripts/windows/lib.sh); Qt is not built here.
#   SORTWELL_WIN64_BUILD_DIR  build folder (default build-win64-check)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. scripts/windows/lib.sh

win_install_host_packages "${WIN_HOST_PACKAGES[@]}"
win_small_libraries

BUILD_DIR=${SORTWELL_WIN64_BUILD_DIR:-build-win64-check}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$WIN_TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DSORTWELL_WERROR=ON -DSORTWELL_BUILD_GUI=OFF -DSORTWELL_BUILD_BENCH=OFF -DSORTWELL_PCH=ON "${launcher[@]}" >/dev/null
started=$SECONDS
cmake --build "$BUILD_DIR" -j "$WIN_JOBS"
echo "windows build: $((SECONDS - started)) s"

trap win_wine_end EXIT
win_wine_session
started=$SECONDS
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$WIN_JOBS" --timeout 900)
echo "windows tests under wine: $((SECONDS - started)) s"
