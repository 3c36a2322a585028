#!/bin/sh
# Builds the Debian package tunesluice_<version>_<arch>.deb in a build folder
# of its own: scripts/package.sh [DIR [cmake options...]]
# DIR defaults to build-package; the package lands in it. Run again, the
# folder is brought up to date rather than built from scratch.
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build-package}
if [ $# -gt 0 ]; then shift; fi
jobs=$(nproc 2>/dev/null || echo 2)

for tool in dpkg-buildflags dpkg-deb dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null 2>&1 || { echo "package: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# Installed under /usr, with the device library in /usr/lib/tunesluice (not
# the multiarch folder GNUInstallDirs picks for /usr). Compiled and linked
# with Debian's standard flags, as Debian's own packages are (dpkg-buildflags:
# fortified functions, stack protector, read-only relocations).
# The package holds only what is installed, so only that is built: the tests
# and tools are not, and the install step does not ask for everything to be
# built first. A target missing from the list fails the install step with its
# name.
mkdir -p "$dir"
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTUNESLUICE_GUI=ON -DTUNESLUICE_BENCH=OFF -DTUNESLUICE_SANITIZE=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
  -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "$@" >"$dir/configure.log" 2>&1 \
  || { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir" -j "$jobs" --target tunesluice mobiledevice tunesluice_reader docs
rm -f "$dir"/tunesluice_*.deb
(cd "$dir" && cpack -G DEB) >"$dir/cpack.log" 2>&1 || { cat "$dir/cpack.log"; exit 1; }

deb=$(ls "$dir"/tunesluice_*.deb)

# CPack adds ldconfig calls (a postinst and a postrm, or in later versions a
# trigger) to any package with a shared object below /usr/lib. The device
# library is private to the program and opened with dlopen, so ldconfig has
# nothing to do for it; and a postrm keeps the package recorded by dpkg ("rc")
# after apt remove, until purged. The package has no maintainer scripts of its
# own: it is built again without these.
raw="$dir/deb-raw"
rm -rf "$raw"
dpkg-deb --raw-extract "$deb" "$raw"
dropped=""
for f in postinst postrm triggers; do
  if [ -e "$raw/DEBIAN/$f" ]; then
    rm "$raw/DEBIAN/$f"
    dropped="$dropped $f"
  fi
done
if [ -n "$dropped" ]; then
  dpkg-deb --root-owner-group --build "$raw" "$deb" >/dev/null
fi
rm -rf "$raw"
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB)"
