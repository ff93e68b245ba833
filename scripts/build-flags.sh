# Sourced by the build scripts: the compiler and linker flags of Debian's
# own package builds (hardened), used by the test build and the package
# alike, so that the package is packed from the very objects the tests
# ran. CMAKE_BUILD_TYPE=None with these: they are all the flags.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
KEL_CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
KEL_LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
# A compiler cache when the machine has one.
KEL_LAUNCHER=""
if command -v ccache >/dev/null 2>&1; then
    KEL_LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
