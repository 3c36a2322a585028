#!/bin/sh
# Builds the Debian package with scripts/package.sh (in build/package-test,
# with this build's settings), checks its fields, its dependencies and its
# file list, unpacks it into a scratch root and checks the installed files and
# the program there: the command line without a display, then a run against
# the simulated device. Then lintian's verdict, and an install and a removal
# with dpkg in a private database, after which nothing of it is recorded.
# Arguments: build folder, source folder.
set -eu
build=$1
src=$2

if grep -q '^TUNESLUICE_GUI:BOOL=OFF$' "$build/CMakeCache.txt"; then
  echo "package: a build without the program (TUNESLUICE_GUI=OFF); nothing to check"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
. "$src/tests/scripts/lib/installed.sh"
need dpkg-deb dpkg-shlibdeps dpkg-parsechangelog file readelf ldd desktop-file-validate appstreamcli man gdk-pixbuf-thumbnailer xdotool \
  lintian

# 1. Build it as a user would, with the settings this build was given. The
#    folder stays, so that the next run only brings it up to date.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
set --
for name in CMAKE_BUILD_TYPE CMAKE_C_COMPILER CMAKE_CXX_COMPILER VENDOR_SITE_URL SUPPORT_SITE_URL \
            VENDOR_SITE_NAME ABOUT_COPYRIGHT ABOUT_DEVELOPER ABOUT_LICENCE TUNESLUICE_RELEASE_DATE \
            TUNESLUICE_LICENSE_ID TUNESLUICE_MAINTAINER; do
  if grep -q "^$name:" "$build/CMakeCache.txt"; then set -- "$@" "-D$name=$(cached "$name")"; fi
done
"$src/scripts/package.sh" "$build/package-test" "$@" >"$work/package.log" 2>&1 \
  || { cat "$work/package.log"; exit 1; }

version=$(project_version)
arch=$(dpkg --print-architecture)
deb="$build/package-test/tunesluice_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
  ls "$build/package-test"/*.deb >&2 || true
  echo "FAIL: no package $deb" >&2
  exit 1
fi

# 2. Its fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "tunesluice" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
recommends() { echo "$(field Recommends)" | grep -Eq "(^|, )$1(,|\$| )" || fail "$1 is not recommended: '$(field Recommends)'"; }
recommends usbmuxd
recommends xdg-utils  # xdg-open shows the folder of the copies
# Nothing but the control file and the checksums: no maintainer scripts (an
# ldconfig call is of no use for a private library, and a postrm keeps the
# package recorded after apt remove), no conffiles.
dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep . | sort | tr '\n' ' ' >"$work/control-members"
[ "$(cat "$work/control-members")" = "control md5sums " ] \
  || fail "the control archive holds more than control and md5sums: $(cat "$work/control-members")"

# 3. Its files: exactly these, under /usr, owned by root, stripped.
cat >"$work/expected" <<EOF
./usr/bin/tunesluice
./usr/lib/tunesluice/libtunesluice-mobiledevice.so
./usr/lib/tunesluice/tunesluice-reader
./usr/share/applications/$APP_ID.desktop
./usr/share/doc/tunesluice/changelog.gz
./usr/share/doc/tunesluice/copyright
./usr/share/icons/hicolor/128x128/apps/tunesluice.png
./usr/share/icons/hicolor/16x16/apps/tunesluice.png
./usr/share/icons/hicolor/24x24/apps/tunesluice.png
./usr/share/icons/hicolor/256x256/apps/tunesluice.png
./usr/share/icons/hicolor/32x32/apps/tunesluice.png
./usr/share/icons/hicolor/48x48/apps/tunesluice.png
./usr/share/icons/hicolor/64x64/apps/tunesluice.png
./usr/share/icons/hicolor/scalable/apps/tunesluice.svg
./usr/share/man/man1/tunesluice.1.gz
./usr/share/metainfo/$APP_ID.metainfo.xml
EOF
dpkg-deb -c "$deb" >"$work/contents"
awk '$1 !~ /^d/ { print $6 }' "$work/contents" | sort >"$work/files"
sort -o "$work/expected" "$work/expected"
if ! cmp -s "$work/expected" "$work/files"; then
  diff "$work/expected" "$work/files" >&2 || true
  fail "the package's files are not the expected ones (- missing, + extra)"
fi
awk '$2 != "root/root" { print }' "$work/contents" | grep . >&2 && fail "files not owned by root" || true
awk '$1 !~ /^d/ && $1 != "-rw-r--r--" && $1 != "-rwxr-xr-x" { print }' "$work/contents" | grep . >&2 \
  && fail "files with unusual modes" || true

root="$work/root"
dpkg-deb -x "$deb" "$root"
elves=""
for f in "$root/usr/bin/tunesluice" "$root/usr/lib/tunesluice/libtunesluice-mobiledevice.so" \
  "$root/usr/lib/tunesluice/tunesluice-reader"; do
  [ -f "$f" ] || continue
  elves="$elves $f"
  readelf -S "$f" | grep -q '\.debug_' && fail "$f carries debugging information"
done

# 4. Its dependencies: every library the program and the device library link
#    to (the device library is opened at run time, so nothing else would pull
#    libimobiledevice and its kin in) comes from a package in Depends.
depends=$(field Depends)
echo "$depends" | tr ',|' '\n\n' | sed 's/^ *//; s/[ (].*//' >"$work/depends"
owner() {  # a library's file -> the package that holds it (with /usr merged,
  # dpkg knows the file by one of its two names)
  local p name
  for p in "$1" "$(readlink -f "$1")" "/usr${1#/usr}" "${1#/usr}"; do
    name=$(dpkg -S "$p" 2>/dev/null | head -n1 | cut -d: -f1)
    [ -n "$name" ] && { echo "$name"; return; }
  done
  return 0
}
for f in $elves; do
  ldd "$f" >"$work/ldd"
  for soname in $(readelf -d "$f" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    # ldd names the dynamic loader by its path alone, without "=>"
    path=$(awk -v s="$soname" '$1 == s && $3 ~ /^\// { print $3; exit }
                               substr($1, length($1) - length(s)) == "/" s { print $1; exit }' "$work/ldd")
    pkg=$( [ -n "$path" ] && owner "$path" || true)
    if [ -z "$pkg" ]; then
      fail "$(basename "$f") needs $soname, which no installed package holds"
    elif ! grep -qxF "$pkg" "$work/depends"; then
      fail "$(basename "$f") needs $soname from $pkg, which Depends lacks"
    fi
  done
done

# 5. The unpacked files, and the program in them.
check_tree "$root/usr" /usr
check_command_line "$root/usr/bin/tunesluice"
run_installed "$root/usr/bin/tunesluice" "$root/usr" "$root/usr/share/applications/$APP_ID.desktop"

# 6. lintian: no error, warning or remark, but that CPack's strip leaves the
#    compiler's .comment section in the binaries.
if ! lintian --display-info --fail-on error,warning,info --suppress-tags binary-has-unneeded-section \
  "$deb" >"$work/lintian.out" 2>&1; then
  cat "$work/lintian.out" >&2
  fail "lintian remarks on the package"
fi

# 7. Installed and removed by dpkg with a database of its own (the files go to
#    a scratch folder; the libraries it depends on are not in that database):
#    after the removal dpkg records nothing of the package, not even "rc".
admin="$work/dpkg"
mkdir -p "$admin/updates" "$admin/info" "$work/instdir"
: >"$admin/status"
dpkg_private() {
  dpkg --admindir="$admin" --instdir="$work/instdir" --force-not-root --force-depends --log=/dev/null "$@" \
    >>"$work/dpkg.log" 2>&1
}
if ! dpkg_private --install "$deb"; then
  cat "$work/dpkg.log" >&2
  fail "dpkg cannot install the package"
elif [ "$(dpkg-query --admindir="$admin" -W -f '${db:Status-Abbrev}' tunesluice)" != "ii " ]; then
  fail "dpkg did not record the package as installed"
elif ! dpkg_private --remove tunesluice; then
  cat "$work/dpkg.log" >&2
  fail "dpkg cannot remove the package"
elif left=$(dpkg-query --admindir="$admin" -W -f '${db:Status-Abbrev}' tunesluice 2>/dev/null); then
  fail "after its removal dpkg still records the package as '$left'"
elif [ -n "$(find "$work/instdir" -type f)" ]; then
  fail "files left after the removal: $(find "$work/instdir" -type f)"
fi

if [ "$failures" -ne 0 ]; then
  echo "package: $failures check(s) failed" >&2
  exit 1
fi
echo "package: $(basename "$deb"), $(wc -c <"$deb") bytes"
echo "Depends: $depends"
echo "Recommends: $(field Recommends)"
