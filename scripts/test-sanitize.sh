#!/bin/sh
# Builds the launcher, its tools and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (KEL_SANITIZE), LeakSanitizer included, and
# runs the tests there. Any
# finding stops the process that made it; the reports of every process,
# the launcher started by a test included, are collected in one folder, and
# the script fails when that folder is not empty, even if a test did not
# notice its child's report.
#
#   scripts/test-sanitize.sh                 # the whole suite
#   scripts/test-sanitize.sh -R tst_fuzz     # extra arguments go to ctest
#
# BUILD_DIR (default build-asan) names the build folder; BUILD_JOBS limits
# the build's parallel jobs; TEST_JOBS the tests run at once (default: one
# per processor); CMAKE_ARGS adds configure options.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-asan}"

# -O1 and line tables only (-g1): what the sanitizers' reports need (a
# stack with file and line), at a good part less compile time than -O2 -g.
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" \
    -DKEL_SANITIZE=ON -DKEL_BUILD_TESTS=ON \
    $(command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" ${BUILD_JOBS:+-j "$BUILD_JOBS"}

REPORTS="$(pwd)/$BUILD_DIR/sanitizer-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"

# Leak checking is on; tests/lsan.supp lists the libraries' own
# allocations kept until exit, so that a report is always one of ours.
export LSAN_OPTIONS="suppressions=$(pwd)/tests/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan"
export QT_QPA_PLATFORM=offscreen

status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j "${TEST_JOBS:-$(nproc)}" "$@") || status=$?

if [ -n "$(ls -A "$REPORTS")" ]; then
    echo "Sanitizer reports:" >&2
    for report in "$REPORTS"/*; do
        echo "==== $report" >&2
        cat "$report" >&2
    done
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
