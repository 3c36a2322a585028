#!/bin/sh
# Installs every Debian package the build, the tests, the benchmarks, the
# demo and the Debian package (scripts/package.sh) need. Quick when
# everything is there; asks apt only for what is missing.
set -eu

PACKAGES="build-essential cmake pkg-config
  libwxgtk3.2-dev libgpod-dev libglib2.0-dev
  libimobiledevice-dev libusbmuxd-dev libplist-dev libirecovery-1.0-dev
  libgtest-dev googletest libbenchmark-dev
  xvfb xauth xdg-utils xdotool
  libimobiledevice-utils ifuse
  dpkg-dev file appstream desktop-file-utils man-db
  libgdk-pixbuf2.0-bin librsvg2-common"

missing=""
for p in $PACKAGES; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *" installed") ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing </dev/null
