#!/bin/sh
# Installs the built program into temporary prefixes and checks what lands
# there: the program, its device library, the desktop entry, the icons, the
# AppStream metainfo, the manual page, the licence and the changelog; then
# starts the installed program against the simulated device.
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
. "$src/tests/scripts/lib/installed.sh"
need desktop-file-validate appstreamcli man dpkg-parsechangelog gdk-pixbuf-thumbnailer xdotool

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

# 3. The program installed in step 1, against the simulated device.
run_installed "$prefix/bin/tunesluice" "$prefix" "$prefix/share/applications/$APP_ID.desktop"

if [ "$failures" -ne 0 ]; then
  echo "install: $failures check(s) failed" >&2
  exit 1
fi
echo "install: program, device library, desktop entry, icons, metainfo, manual page, licence and changelog in place; the installed program ran"
