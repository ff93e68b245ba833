#!/bin/sh
# Builds the Debian package kel-vevide_<version>_<arch>.deb in build-deb/
# (BUILD_DIR picks another folder): a build without the tests, with Debian's
# compiler and linker flags (hardened), packed by CPack. Prints the
# package's path last.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build-deb}"

export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
set --
if command -v ccache >/dev/null 2>&1; then
    set -- -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
# CMAKE_BUILD_TYPE=None: the flags above are all the flags.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=None -DKEL_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR"

cd "$BUILD_DIR"
rm -f kel-vevide_*.deb
cpack -G DEB
ls "$(pwd)"/kel-vevide_*.deb
