#!/bin/sh
# Installs the built program into temporary prefixes and checks what lands
# there: the program, its device library, the desktop entry and its icons;
# then starts the installed program against the simulated device.
# Arguments: build folder, source folder.
set -eu
build=$1
src=$2

if grep -q '^TUNESLUICE_GUI:BOOL=OFF$' "$build/CMakeCache.txt"; then
  echo "install: a build without the program (TUNESLUICE_GUI=OFF); nothing to check"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Value of a key in the [Desktop Entry] group.
entry_value() { sed -n "s/^$2=//p" "$1" | head -n1; }

# Width and height of a PNG, from its header.
png_size() {
  sig=$(od -An -tx1 -N8 "$1" | tr -d ' \n')
  [ "$sig" = "89504e470d0a1a0a" ] || { echo "not-png"; return; }
  od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'
}

check_tree() {  # root as staged, prefix as the program will see it
  root=$1
  prefix=$2
  [ -x "$root/bin/tunesluice" ] || fail "no program in $root/bin"
  [ -f "$root/lib/tunesluice/libtunesluice-mobiledevice.so" ] || fail "no device library in $root/lib/tunesluice"

  desktop="$root/share/applications/tunesluice.desktop"
  if [ ! -f "$desktop" ]; then
    fail "no desktop entry in $root/share/applications"
    return
  fi
  [ "$(head -n1 "$desktop")" = "[Desktop Entry]" ] || fail "desktop entry does not start with its group"
  [ "$(entry_value "$desktop" Type)" = "Application" ] || fail "Type is not Application"
  [ -n "$(entry_value "$desktop" Name)" ] || fail "no Name"
  [ "$(entry_value "$desktop" Exec)" = "$prefix/bin/tunesluice" ] \
    || fail "Exec is '$(entry_value "$desktop" Exec)', not $prefix/bin/tunesluice"
  [ "$(entry_value "$desktop" TryExec)" = "$prefix/bin/tunesluice" ] || fail "TryExec does not name the program"
  [ "$(entry_value "$desktop" Terminal)" = "false" ] || fail "Terminal is not false"
  icon=$(entry_value "$desktop" Icon)
  [ "$icon" = "tunesluice" ] || fail "Icon is '$icon'"

  for size in 32 48 64 128 256; do
    png="$root/share/icons/hicolor/${size}x${size}/apps/$icon.png"
    if [ ! -f "$png" ]; then
      fail "no icon $png"
    elif [ "$(png_size "$png")" != "${size}x${size}" ]; then
      fail "$png is $(png_size "$png"), not ${size}x${size}"
    fi
  done
  # The 32-pixel icon is the built-in one drawn again.
  cmp -s "$root/share/icons/hicolor/32x32/apps/$icon.png" "$src/app/images/tunesluice-32.png" \
    || fail "the 32-pixel icon is not app/images/tunesluice-32.png"

  if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the entry"
  else
    echo "install: desktop-file-validate not available; entry checked by hand only"
  fi
}

# 1. A plain install into a prefix: everything lands below it.
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
check_tree "$prefix" "$prefix"
outside=$(grep -v "^$prefix/" "$build/install_manifest.txt" || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

# 2. A staged install (as packages are built): files go below DESTDIR, while
#    the entry names the program where it will finally be.
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/tunesluice >"$work/stage.log" 2>&1 \
  || { cat "$work/stage.log"; exit 1; }
check_tree "$work/stage/opt/tunesluice" /opt/tunesluice

# 3. The installed program, on a private display, against the simulated
#    device: it loads the installed device library, finds the device, opens
#    its main window and queries the device.
run_installed() {
  dev="$work/device"
  "$build/tools/mklibrary/mklibrary" --tracks 5 "$dev" >/dev/null
  "$build/tools/simdevice/simdevice" --socket "$work/usbmuxd.sock" --root "$dev" 2>"$work/sim.log" &
  sim=$!
  i=0
  while [ ! -S "$work/usbmuxd.sock" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  mkdir -p "$work/home"
  env -u TUNESLUICE_MOBILEDEVICE HOME="$work/home" USBMUXD_SOCKET_ADDRESS="UNIX:$work/usbmuxd.sock" \
    "$src/tests/support/with-xvfb" sh -c '
      "$1" >"$2/program.out" 2>"$2/program.err" </dev/null &
      p=$!
      i=0
      until grep -q "^REMOVING dir" "$2/program.out" 2>/dev/null || [ $i -ge 600 ]; do sleep 0.1; i=$((i + 1)); done
      until xdotool search --all --onlyvisible --pid $p --name "^Halvorn Tunesluice for Mac\$" >"$2/windows" 2>/dev/null \
            || [ $i -ge 900 ]; do sleep 0.1; i=$((i + 1)); done
      grep " $3/lib/tunesluice/" /proc/$p/maps >"$2/maps" 2>/dev/null
      kill $p
      wait $p 2>/dev/null
      exit 0' run "$work/prefix/bin/tunesluice" "$work" "$work/prefix"
  kill "$sim" 2>/dev/null
  wait "$sim" 2>/dev/null
  [ -s "$work/windows" ] || fail "the installed program showed no main window"
  [ -s "$work/maps" ] || fail "the installed program did not load the installed device library"
  grep -q "^established\.$" "$work/program.out" || fail "the installed program found no device"
  grep -q "^Entering sh_dump$" "$work/program.out" || fail "the installed program did not query the device"
}
if [ -x "$build/tools/simdevice/simdevice" ] && [ -x "$build/tools/mklibrary/mklibrary" ]; then
  run_installed
else
  echo "install: simulated device not built; the installed program was not started"
fi

if [ "$failures" -ne 0 ]; then
  echo "install: $failures check(s) failed" >&2
  exit 1
fi
echo "install: program, device library, desktop entry and icons in place; the installed program ran"
