#!/bin/sh
# Installs what is missing, builds, and runs every test: the window tests each
# under a private Xvfb, then the tests that need no display once more in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)

scripts/build.sh build -DTUNESLUICE_GUI=ON -DTUNESLUICE_BENCH=ON -DTUNESLUICE_SANITIZE=OFF
(cd build && ctest --output-on-failure -j "$jobs")

scripts/build.sh build-san -DTUNESLUICE_SANITIZE=ON -DTUNESLUICE_GUI=OFF -DTUNESLUICE_BENCH=OFF
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-san && ctest --output-on-failure -j "$jobs" -L nodisplay)
