#!/bin/sh
# Installs the dependencies, builds the launcher and its tests, and runs
# every test on Qt's offscreen platform. Extra arguments go to ctest.
# The tests run TEST_JOBS at a time (default: one per processor): most of
# their time is spent waiting on servers, processes and timers.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR"
export QT_QPA_PLATFORM=offscreen
cd "$BUILD_DIR"
ctest --output-on-failure -j "${TEST_JOBS:-$(nproc)}" "$@"
