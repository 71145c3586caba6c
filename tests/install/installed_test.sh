#!/usr/bin/env bash
# The launcher installed the two ways a Linux player installs it, then started as an
# ordinary user against the demo server with a newer launcher published:
#
#   per-user  scripts/install-user into a fresh HOME: the self-update replaces the file
#             in ~/.local/bin, the window opens, the client is installed; --uninstall
#             leaves nothing behind.
#   deb       the Debian package (cpack), judged by lintian (no error) and installed with
#             apt: the launcher in /usr/bin is not the user's, so the swap is skipped with
#             its line and the window opens with the client installed, as the user and as
#             root (who leaves no lock file in /usr/bin either); apt removes it again without
#             a trace. The kestrune-publish package is judged by lintian too.
#   entry     scripts/install-user into a home folder whose path holds "%", quotes, "$"
#             and blanks, over links planted where it writes its new files: no link is
#             written through, and the menu entry, read by GLib's own parser (gio launch),
#             starts the installed launcher. Needs no display.
#
# The launcher installed is launcher_e2e (aimed at the loopback port) in the product's
# place and name. Needs an X display (scripts/test runs it under Xvfb). As root the
# launcher runs as the user nobody (setpriv); the package test needs root for apt and is
# skipped (77) otherwise.
#
#   installed_test.sh per-user|deb|entry SOURCE_DIR BUILD_DIR PORT DEMO_SERVER LAUNCHER NEWER_LAUNCHER
set -uo pipefail
mode=$1 src=$2 build=$3 port=$4 server=$5 launcher=$6 newer=$7
skip() { echo "SKIPPED: $*"; exit 77; }
[ -n "${DISPLAY:-}" ] || [ "$mode" = entry ] || skip "no X display (scripts/test runs this under Xvfb)"
[ "$mode" != deb ] || [ "$(id -u)" -eq 0 ] || skip "installing a Debian package needs root"
package=kestrune-launcher

failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

work=$(mktemp -d)
chmod 755 "$work"
server_pid= launcher_pid= installed_package=0
cleanup() {
  [ -n "$launcher_pid" ] && stop_launcher
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  # A failed run must not leave the package on the machine.
  if [ "$installed_package" -eq 1 ] && dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    apt-get -o DPkg::Lock::Timeout=300 purge -y -qq "$package" >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# As the user nobody when we are root, so that the launcher's folders and files are an
# ordinary user's; with a clean environment: only the home, the display and the path.
# Replaces the (background) shell that runs it, so that its pid is the launcher's.
as_user() {
  local run=(env -i HOME="$home" DISPLAY="$DISPLAY" PATH=/usr/local/bin:/usr/bin:/bin)
  if [ "$(id -u)" -eq 0 ]; then
    exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}" "$@"
  else
    exec "${run[@]}" "$@"
  fi
}

home=$work/home
mkdir -p "$home"
make_home_the_users() { [ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$home"; }

start_server() {
  "$server" --port "$port" --data-kib 256 --launcher "$newer" --launcher-name Tallowen --work "$work/server" \
    >"$work/server.out" 2>&1 &
  server_pid=$!
  local tries
  for tries in $(seq 100); do
    grep -q '^listening on ' "$work/server.out" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the demo server did not start on port $port:"
  cat "$work/server.out"
  exit 1
}

# As root, in a home folder of its own.
as_root() {
  exec env -i HOME="$home" DISPLAY="$DISPLAY" PATH=/usr/local/bin:/usr/bin:/bin "$@"
}

# Starts the installed launcher as the user (or with another runner, as_root) and waits
# for its window.
start_launcher() {
  "${2:-as_user}" "$1" >"$work/launcher.out" 2>&1 &
  launcher_pid=$!
  local tries id
  for tries in $(seq 300); do
    for id in $(xdotool search --onlyvisible --name '^Tallowen Launcher$' 2>/dev/null); do
      [ "$(xdotool getwindowpid "$id" 2>/dev/null)" = "$launcher_pid" ] && return 0
    done
    kill -0 "$launcher_pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

descendants() {  # descendants PID: the ids below it, children first
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

stop_launcher() {
  local helpers
  helpers=$(descendants "$launcher_pid")
  kill "$launcher_pid" 2>/dev/null
  wait "$launcher_pid" 2>/dev/null
  # The web view's processes end with it; any that lingers is ended by its id.
  [ -z "$helpers" ] || kill -KILL $helpers 2>/dev/null
  launcher_pid=
}

log() { cat "$home/.cache/Tallowen/launcher.log" 2>/dev/null; }
log_has() { log | grep -qF -- "$1"; }
client_installed() {
  local tries
  for tries in $(seq 300); do
    [ "$(cat "$home/.config/Tallowen/client_version.txt" 2>/dev/null)" = 1.0.0 ] && return 0
    sleep 0.1
  done
  return 1
}
same_file() { cmp -s "$1" "$2"; }
entry_execs() { grep -qxF "Exec=$2" "$1"; }
# desktop-file-validate prints hints and warnings it does not fail for: any line counts.
entry_valid() {
  local said
  said=$(desktop-file-validate "$1" 2>&1)
  [ -z "$said" ] || { echo "$said"; return 1; }
}
# lintian's judgement: no error (warnings and lower are printed, and do not fail).
lintian_accepts() {
  lintian --fail-on error --tag-display-limit 0 "$1" 2>&1 | grep -v 'running with root privileges'
  return "${PIPESTATUS[0]}"
}
icons_installed() {
  local size
  for size in 256 128 64 48 32 24 16; do
    same_file "$src/resources/icons/icon-$size.png" "$1/icons/hicolor/${size}x$size/apps/kestrune-launcher.png" || return 1
  done
}
nothing_under() { [ ! -e "$1" ] || [ -z "$(find "$1" -mindepth 1 -print -quit)" ]; }

per_user() {
  local bin=$home/.local/bin/Tallowen
  HOME=$home "$src/scripts/install-user" --build "$build" --no-build --component loopback_launcher ||
    { echo "FAILED: install-user"; exit 1; }
  make_home_the_users
  check "the launcher is in ~/.local/bin" same_file "$launcher" "$bin"
  check "the menu entry starts it by its path" entry_execs "$home/.local/share/applications/kestrune-launcher.desktop" "$bin"
  check "desktop-file-validate accepts the menu entry" entry_valid "$home/.local/share/applications/kestrune-launcher.desktop"
  check "the icons are in ~/.local/share/icons" icons_installed "$home/.local/share"

  start_server
  check "the window opens after the self-update" start_launcher "$bin"
  check "the self-update ran" log_has "Update applied successfully - restarting..."
  check "the newer launcher replaced the file" same_file "$newer" "$bin"
  check "the client is installed" client_installed
  stop_launcher

  HOME=$home "$src/scripts/install-user" --uninstall || { echo "FAILED: install-user --uninstall"; exit 1; }
  check "--uninstall leaves nothing in ~/.local" nothing_under "$home/.local"
  if ! nothing_under "$home/.local"; then find "$home/.local"; fi
}

entry() {
  # Every character here has a meaning in a menu entry's Exec key.
  home="$work/50% off \"Jo's\" \$HOME (x)"
  local bin=$home/.local/bin/Tallowen
  local entry_file=$home/.local/share/applications/kestrune-launcher.desktop
  mkdir -p "$home/.local/bin" "$home/.local/share/applications"
  echo "the user's own file" >"$work/precious"
  echo "another file of the user's" >"$work/precious-too"
  ln -s "$work/precious" "$bin.install-new"
  ln -s "$work/precious-too" "$entry_file.install-new"
  HOME=$home "$src/scripts/install-user" --build "$build" --no-build --component loopback_launcher ||
    { echo "FAILED: install-user"; exit 1; }
  check "a link planted at the launcher's new file is not written through" \
    test "$(cat "$work/precious")" = "the user's own file"
  check "nor one at the menu entry's" test "$(cat "$work/precious-too")" = "another file of the user's"
  check "the launcher is a file of its own, not a link" bash -c '[ -f "$1" ] && [ ! -L "$1" ]' _ "$bin"
  check "the launcher is the installed build" same_file "$launcher" "$bin"
  check "the menu entry is a file of its own" bash -c '[ -f "$1" ] && [ ! -L "$1" ]' _ "$entry_file"
  # "%" doubled, the path quoted with '"' and '$' escaped, then every backslash doubled,
  # and the path the argument of env (GLib looks the program up before it reads "%%").
  local expected="/usr/bin/env \"$work/50%% off \\\\\"Jo's\\\\\" \\\\\$HOME (x)/.local/bin/Tallowen\""
  check "the menu entry's Exec= is escaped as menu entries require" entry_execs "$entry_file" "$expected"
  grep '^Exec=' "$entry_file"
  check "the menu entry is valid (desktop-file-validate)" desktop-file-validate "$entry_file"
  # Started the way a GNOME menu starts it, without a display: the launcher runs its
  # start (its log says so) and ends when no window can open.
  env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin gio launch "$entry_file" >"$work/gio.out" 2>&1
  local tries started=1
  for tries in $(seq 100); do
    log_has "Checking for updates at" && { started=0; break; }
    sleep 0.1
  done
  check "the menu entry starts the installed launcher (gio launch)" test "$started" -eq 0
  [ "$started" -eq 0 ] || cat "$work/gio.out"
  HOME=$home "$src/scripts/install-user" --uninstall >/dev/null || { echo "FAILED: install-user --uninstall"; exit 1; }
  check "--uninstall leaves only the planted links" \
    test "$(cd "$home/.local" && find . ! -type d | sort | tr '\n' ' ')" = \
    "./bin/Tallowen.install-new ./share/applications/kestrune-launcher.desktop.install-new "
}

deb() {
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    echo "FAILED: $package is already installed on this machine; the test would replace it"
    exit 1
  fi
  # The package of the loopback build, made from the project's own package settings.
  cpack -G DEB -B "$work/package" --config "$build/CPackConfig.cmake" \
    -D CPACK_COMPONENTS_ALL="loopback_launcher;desktop;launcher_docs" >"$work/cpack.out" 2>&1 ||
    { cat "$work/cpack.out"; echo "FAILED: cpack"; exit 1; }
  cpack -G DEB -B "$work/publish-package" --config "$build/CPackConfig.cmake" \
    -D CPACK_COMPONENTS_ALL="publish;publish_docs" >"$work/cpack-publish.out" 2>&1 ||
    { cat "$work/cpack-publish.out"; echo "FAILED: cpack of kestrune-publish"; exit 1; }
  local deb
  deb=$(ls "$work/package"/*.deb)
  check "the package's dependencies come from the binary" bash -c "dpkg-deb -f '$deb' Depends | grep -q libwebkit2gtk-4.1-0"
  check "lintian finds no error in the launcher's package" lintian_accepts "$deb"
  check "lintian finds no error in kestrune-publish's package" lintian_accepts "$(ls "$work/publish-package"/*.deb)"
  installed_package=1
  # Recommends (wine) are left out: a test run installs nothing but the package.
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "$deb" >"$work/apt.out" 2>&1 ||
    { cat "$work/apt.out"; echo "FAILED: apt-get install"; exit 1; }
  local files
  files=$(dpkg-query -L "$package" | while IFS= read -r path; do [ -f "$path" ] && echo "$path"; done)
  check "the launcher is in /usr/bin" test -x /usr/bin/Tallowen
  check "the menu entry starts it by its path" entry_execs /usr/share/applications/kestrune-launcher.desktop /usr/bin/Tallowen
  check "desktop-file-validate accepts the menu entry" entry_valid /usr/share/applications/kestrune-launcher.desktop
  check "the man page and the copyright are installed" test -s /usr/share/man/man1/Tallowen.1.gz -a \
    -s /usr/share/doc/$package/copyright -a -s /usr/share/doc/$package/changelog.gz
  check "the icons are in /usr/share/icons" icons_installed /usr/share
  local before
  before=$(sha256sum /usr/bin/Tallowen)

  make_home_the_users
  start_server
  check "the window opens" start_launcher /usr/bin/Tallowen
  check "the swap is skipped with its line" log_has "Launcher is installed by the system; skipping self-update"
  check "nothing was fetched to swap in" bash -c "! grep -q '^GET /Tallowen 200' '$work/server.out'"
  check "the client is installed" client_installed
  check "the system's launcher is untouched" test "$before" = "$(sha256sum /usr/bin/Tallowen)"
  stop_launcher

  # Root, too, leaves the package's file to the package manager, and writes nothing
  # beside it (it used to replace it, and left its lock file in /usr/bin).
  local user_home=$home
  home=$work/root-home
  mkdir -p "$home"
  check "the window opens for root" start_launcher /usr/bin/Tallowen as_root
  check "root's start skips the swap with its line" log_has "Launcher is installed by the system; skipping self-update"
  check "root left the system's launcher untouched" test "$before" = "$(sha256sum /usr/bin/Tallowen)"
  check "root left nothing beside it in /usr/bin" \
    bash -c '! ls -A /usr/bin | grep -qE "^\.Tallowen\.(lock|new|old)$"'
  stop_launcher
  home=$user_home

  apt-get -o DPkg::Lock::Timeout=300 purge -y -qq "$package" >"$work/apt.out" 2>&1 ||
    { cat "$work/apt.out"; echo "FAILED: apt-get purge"; exit 1; }
  installed_package=0
  check "the package is gone" bash -c "! dpkg-query -W -f='\${Status}' $package 2>/dev/null | grep -q installed"
  local left
  left=$(for path in $files; do [ -e "$path" ] && echo "$path"; done)
  check "no file of the package is left" test -z "$left"
  [ -z "$left" ] || echo "$left"
}

case $mode in
  per-user) per_user ;;
  deb) deb ;;
  entry) entry ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "--- launcher.log"; log
  echo "--- launcher output"; cat "$work/launcher.out" 2>/dev/null
  exit 1
fi
echo "all checks passed"
