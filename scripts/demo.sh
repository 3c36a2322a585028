#!/bin/sh
# Installs what is missing, builds, starts the simulated device with the demo
# library and opens the program on your display. Quitting the program stops
# the device again. The device is shaped like an iPhone of today: iOS 17,
# its library in MediaLibrary.sqlitedb, a few items only in the cloud.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build

demo=$(mktemp -d "${TMPDIR:-/tmp}/tunesluice-demo.XXXXXX")
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

build/tools/mklibrary/mklibrary --demo --format medialibrary "$demo/device" >/dev/null
build/tools/simdevice/simdevice --socket "$demo/usbmuxd.sock" --root "$demo/device" --name "Demo iPhone" \
  --product-type iPhone15,2 --product-version 17.5 &
sim=$!
i=0
while [ ! -S "$demo/usbmuxd.sock" ]; do
  [ $i -ge 50 ] && { echo "demo: the simulated device did not start" >&2; exit 1; }
  sleep 0.1; i=$((i + 1))
done

echo "Demo device: $demo/device (copies go to $HOME/iphone.backup/)"
USBMUXD_SOCKET_ADDRESS="UNIX:$demo/usbmuxd.sock" build/bin/tunesluice
