# Checks of an installed program, shared by install.sh and package.sh (sourced,
# not run). The caller sets: build (build folder), src (source folder), work
# (a scratch folder of its own), and failures=0. The scripts run with set -eu
# under dash; functions keep their variables with local.

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

APP_ID=example.halvorn.Tunesluice

# A tool the checks cannot do without; scripts/setup.sh installs them all.
need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
  done
}

# The project's version, from the build's cache.
project_version() { sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt"; }

# Value of a key in the [Desktop Entry] group.
entry_value() { sed -n "s/^$2=//p" "$1" | head -n1; }

# Width and height of a PNG, from its header.
png_size() {
  local sig
  sig=$(od -An -tx1 -N8 "$1" | tr -d ' \n')
  [ "$sig" = "89504e470d0a1a0a" ] || { echo "not-png"; return; }
  od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'
}

# AppStream's verdict on a file or tree: it must pass with no remark but the
# one the example domain draws (the validator does not know the TLD).
appstream_clean() {  # what (validate or validate-tree), path
  if ! appstreamcli "$1" --no-net --no-color "$2" >"$work/appstream.out" 2>&1; then
    cat "$work/appstream.out" >&2
    fail "appstreamcli $1 rejects $2"
  elif grep -E '^ *[EWI]: ' "$work/appstream.out" | grep -v ' cid-maybe-not-rdns ' >&2; then
    fail "appstreamcli $1 remarks on $2"
  fi
}

# Everything installed below root, for a program that will run from prefix.
check_tree() {  # root as staged, prefix as the program will see it
  local root=$1 prefix=$2 version desktop icon size png svg metainfo man text copyright changelog
  version=$(project_version)
  [ -x "$root/bin/tunesluice" ] || fail "no program in $root/bin"
  [ -f "$root/lib/tunesluice/libtunesluice-mobiledevice.so" ] || fail "no device library in $root/lib/tunesluice"
  [ -x "$root/lib/tunesluice/tunesluice-reader" ] || fail "no reader in $root/lib/tunesluice"

  desktop="$root/share/applications/$APP_ID.desktop"
  if [ ! -f "$desktop" ]; then
    fail "no desktop entry $desktop"
    return
  fi
  desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the entry"
  [ "$(entry_value "$desktop" Exec)" = "$prefix/bin/tunesluice" ] \
    || fail "Exec is '$(entry_value "$desktop" Exec)', not $prefix/bin/tunesluice"
  [ "$(entry_value "$desktop" TryExec)" = "$prefix/bin/tunesluice" ] || fail "TryExec does not name the program"
  [ "$(entry_value "$desktop" Terminal)" = "false" ] || fail "Terminal is not false"
  icon=$(entry_value "$desktop" Icon)
  [ "$icon" = "tunesluice" ] || fail "Icon is '$icon'"

  for size in 16 24 32 48 64 128 256; do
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
  # The scalable icon is drawn by the desktop's own SVG loader.
  svg="$root/share/icons/hicolor/scalable/apps/$icon.svg"
  if [ ! -f "$svg" ]; then
    fail "no icon $svg"
  elif ! gdk-pixbuf-thumbnailer -s 96 "$svg" "$work/svg.png" 2>"$work/svg.err" \
       || [ "$(png_size "$work/svg.png")" != "96x96" ]; then
    cat "$work/svg.err" >&2
    fail "$svg does not render at 96 x 96"
  fi

  # The software centre's entry: valid, naming the desktop entry and the
  # program, at the project's version; validate-tree also finds the entry.
  metainfo="$root/share/metainfo/$APP_ID.metainfo.xml"
  if [ ! -f "$metainfo" ]; then
    fail "no AppStream metainfo $metainfo"
  else
    appstream_clean validate "$metainfo"
    appstream_clean validate-tree "$root"
    grep -q "<launchable type=\"desktop-id\">$APP_ID.desktop</launchable>" "$metainfo" \
      || fail "the metainfo does not launch $APP_ID.desktop"
    grep -q "<binary>tunesluice</binary>" "$metainfo" || fail "the metainfo does not provide the program"
    grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo's release is not $version"
  fi

  # The manual page: formats without a warning and covers what it must.
  man="$root/share/man/man1/tunesluice.1.gz"
  if [ ! -f "$man" ]; then
    fail "no manual page $man"
  else
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man" >"$work/man.txt" 2>"$work/man.err" \
      || fail "man cannot format $man"
    [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man warns about $man"; }
    for text in '$HOME/iphone.backup/' '$HOME/iphone.backup.ini' 'HOME' 'USBMUXD_SOCKET_ADDRESS' \
                'TUNESLUICE_MOBILEDEVICE' 'usbmuxd' 'Trust' 'idevicepair validate' '--version' '--help' \
                "Halvorn Tunesluice $version"; do
      grep -qF -- "$text" "$work/man.txt" || fail "the manual page does not mention '$text'"
    done
  fi

  # The licence, in Debian's machine-readable format.
  copyright="$root/share/doc/tunesluice/copyright"
  if [ ! -f "$copyright" ]; then
    fail "no licence $copyright"
  else
    [ "$(head -n1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] \
      || fail "the licence file does not start with its format line"
    grep -q '^Files: \*$' "$copyright" || fail "the licence file has no Files paragraph"
    grep -q '^License: [^ ]' "$copyright" || fail "the licence file names no licence"
    grep -q '^ [^ .]' "$copyright" || fail "the licence file holds no licence text"
  fi

  # The changelog, in Debian's format, at the project's version.
  changelog="$root/share/doc/tunesluice/changelog.gz"
  if [ ! -f "$changelog" ]; then
    fail "no changelog $changelog"
  elif ! gzip -dc "$changelog" >"$work/changelog" \
       || [ "$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>&1)" != "$version" ]; then
    fail "the changelog does not parse to version $version"
  fi
}

# The options answered without a display, and the ones refused.
check_command_line() {  # program
  local program=$1 version rc option arg
  version=$(project_version)
  run() { env -u DISPLAY -u WAYLAND_DISPLAY "$program" "$@" >"$work/cli.out" 2>"$work/cli.err" </dev/null; }

  rc=0; run --version || rc=$?
  [ $rc -eq 0 ] || fail "--version exits with $rc"
  [ "$(cat "$work/cli.out")" = "tunesluice (Halvorn Tunesluice) $version" ] \
    || fail "--version says '$(cat "$work/cli.out")'"
  [ ! -s "$work/cli.err" ] || fail "--version writes to standard error: $(cat "$work/cli.err")"

  for option in --help -h; do
    rc=0; run $option || rc=$?
    [ $rc -eq 0 ] || fail "$option exits with $rc"
    head -n1 "$work/cli.out" | grep -q '^Usage: tunesluice ' || fail "$option shows no usage"
    [ ! -s "$work/cli.err" ] || fail "$option writes to standard error: $(cat "$work/cli.err")"
  done

  # Refused: the usage goes to standard error, nothing to standard output.
  for arg in --bogus -x --version=2 --display=:0 stray; do
    rc=0; run "$arg" || rc=$?
    [ $rc -eq 2 ] || fail "'$arg' exits with $rc, not 2"
    [ ! -s "$work/cli.out" ] || fail "'$arg' writes to standard output"
    grep -q '^Usage: tunesluice ' "$work/cli.err" || fail "'$arg' shows no usage on standard error"
    grep -qF -- "'$arg'" "$work/cli.err" || fail "'$arg' is not named in the error"
  done

  # An answer that cannot be written is a failure.
  rc=0; env -u DISPLAY -u WAYLAND_DISPLAY "$program" --version >/dev/full 2>/dev/null || rc=$?
  [ $rc -eq 1 ] || fail "--version into a full disk exits with $rc, not 1"
}

# The installed program, on a private display, against the simulated device:
# it loads the installed device library, finds the device, opens its main
# window (whose window class is the one the desktop entry names) and queries
# the device.
run_installed() {  # program, prefix, desktop entry
  local program=$1 prefix=$2 wmclass dev sim i
  wmclass=$(entry_value "$3" StartupWMClass)
  if [ ! -x "$build/tools/simdevice/simdevice" ] || [ ! -x "$build/tools/mklibrary/mklibrary" ]; then
    echo "simulated device not built; the installed program was not started"
    return
  fi
  dev="$work/device"
  rm -rf "$dev" "$work/home" "$work/usbmuxd.sock"
  "$build/tools/mklibrary/mklibrary" --tracks 5 "$dev" >/dev/null
  "$build/tools/simdevice/simdevice" --socket "$work/usbmuxd.sock" --root "$dev" 2>"$work/sim.log" &
  sim=$!
  i=0
  while [ ! -S "$work/usbmuxd.sock" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  mkdir -p "$work/home"
  rm -f "$work/windows" "$work/classed" "$work/maps"
  env -u TUNESLUICE_MOBILEDEVICE HOME="$work/home" USBMUXD_SOCKET_ADDRESS="UNIX:$work/usbmuxd.sock" \
    "$src/tests/support/with-xvfb" sh -c '
      "$1" >"$2/program.out" 2>"$2/program.err" </dev/null &
      p=$!
      i=0
      until grep -q "^REMOVING dir" "$2/program.out" 2>/dev/null || [ $i -ge 600 ]; do sleep 0.1; i=$((i + 1)); done
      until xdotool search --all --onlyvisible --pid $p --name "^Halvorn Tunesluice\$" >"$2/windows" 2>/dev/null \
            || [ $i -ge 900 ]; do sleep 0.1; i=$((i + 1)); done
      xdotool search --all --onlyvisible --pid $p --class "^$4\$" >"$2/classed" 2>/dev/null
      grep " $3/lib/tunesluice/" /proc/$p/maps >"$2/maps" 2>/dev/null
      kill $p
      wait $p 2>/dev/null
      exit 0' run "$program" "$work" "$prefix" "$wmclass"
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  [ -s "$work/windows" ] || fail "the installed program showed no main window"
  [ -n "$wmclass" ] && [ -s "$work/classed" ] && grep -qxf "$work/windows" "$work/classed" \
    || fail "the main window's class is not the entry's StartupWMClass '$wmclass'"
  [ -s "$work/maps" ] || fail "the installed program did not load the installed device library"
  grep -q "^established\.$" "$work/program.out" || fail "the installed program found no device"
  grep -q "^Entering sh_dump$" "$work/program.out" || fail "the installed program did not query the device"
}
