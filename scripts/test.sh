#!/bin/sh
# Installs the dependencies, builds the launcher and its tests, and runs
# every test on Qt's offscreen platform. Extra arguments go to ctest.
# The build uses the flags of Debian's package builds (scripts/build-flags.sh),
# so that scripts/package.sh can pack this build as it is.
# The tests run TEST_JOBS at a time (default: one per processor): most of
# their time is spent waiting on servers, processes and timers.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
. scripts/build-flags.sh
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=None -DKEL_BUILD_TESTS=ON \
    -DCMAKE_CXX_FLAGS="$KEL_CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$KEL_LDFLAGS" $KEL_LAUNCHER \
    ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR"
export QT_QPA_PLATFORM=offscreen
cd "$BUILD_DIR"
ctest --output-on-failure -j "${TEST_JOBS:-$(nproc)}" "$@"
