#!/bin/sh
# Installs every Debian package the build, the tests, the benchmarks, the
# demo and the Debian package (scripts/package.sh) need, and usbmuxd, the
# daemon through which a real phone is reached. Quick when everything is
# there; asks apt only for what is missing. Installing usbmuxd starts nothing
# (udev starts it when a phone is plugged in), so it is harmless on a machine
# without systemd or a display.
set -eu

PACKAGES="build-essential cmake pkg-config
  libwxgtk3.2-dev libgpod-dev libglib2.0-dev libsqlite3-dev zlib1g-dev
  libimobiledevice-dev libusbmuxd-dev libplist-dev libirecovery-1.0-dev libssl-dev
  libgtest-dev googletest libbenchmark-dev
  xvfb xauth xdg-utils xdotool
  libimobiledevice-utils ifuse usbmuxd rsync
  dpkg-dev file appstream desktop-file-utils man-db lintian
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
