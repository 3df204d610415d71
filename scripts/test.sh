#!/usr/bin/env bash
# Installs what is missing, builds everything, runs every test, then builds the Debian package
# from the same build and checks it (scripts/package-check.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${SORTWELL_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORTWELL_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
bash scripts/package-check.sh "$BUILD_DIR"
