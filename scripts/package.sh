#!/bin/sh
# Builds the Debian package kel-vevide_<version>_<arch>.deb in build-deb/
# (BUILD_DIR picks another folder): a build without the tests, with Debian's
# compiler and linker flags (hardened, scripts/build-flags.sh), packed by
# CPack. Prints the package's path last.
#
# BUILD_DIR=build packs the test build of scripts/test.sh (same flags):
# configured again without the tests, it has nothing left to compile.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build-deb}"
. scripts/build-flags.sh
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=None -DKEL_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$KEL_CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$KEL_LDFLAGS" $KEL_LAUNCHER \
    ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR"

cd "$BUILD_DIR"
rm -f kel-vevide_*.deb
cpack -G DEB
ls "$(pwd)"/kel-vevide_*.deb
