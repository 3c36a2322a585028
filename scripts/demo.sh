#!/bin/sh
# Installs what is missing, builds, and opens the program on your display.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DTUNESLUICE_BENCH=OFF
exec build/bin/tunesluice
