#!/usr/bin/env bash
# Runs the Windows build (scripts/windows/build.sh) under Wine in a throwaway prefix:
#  1. every test, through CTest with Wine as the cross-compiling emulator (the widget tests on
#     Qt's off-screen platform);
#  2. the engine (SORTWELL_RUN_ENGINE=1) routing the sandbox's inbox, the sandbox running
#     natively as in scripts/demo.sh;
#  3. the installer, silently: installed for the user, files, Start-menu and installed-apps
#     entries, uninstalled with the data folder kept;
#  4. the control panel on an X server (Xvfb): its setup wizard on an empty data folder and its
#     main window over the routed one, each saved as a screenshot in docs/.
#   SORTWELL_WIN64_BUILD_DIR  the Windows build folder (default build-win64)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
cd "$(dirname "$0")/../.."
. scripts/windows/lib.sh

BUILD_DIR=${SORTWELL_WIN64_BUILD_DIR:-build-win64}
[ -f "$BUILD_DIR/bin/sortwell.exe" ] || fail "no Windows build in $BUILD_DIR: run scripts/windows/build.sh first"
win_install_host_packages "${WIN_HOST_PACKAGES[@]}" xvfb xauth imagemagick x11-utils

# The sandbox runs natively.
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target sortwell-sandbox >/dev/null

WORK=$(mktemp -d)
before_cleanup() { win_wine_end; }
trap cleanup EXIT
win_wine_session

echo "== 1. tests under Wine"
started=$SECONDS
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$WIN_JOBS" --timeout 900) | tail -n 25
echo "tests: $((SECONDS - started)) s"

echo "== 2. the engine under Wine routes the sandbox's inbox"
start_listener sandbox build/bin/sortwell-sandbox --listen 127.0.0.1:0 --seed examples/sandbox/seed.json
PORT=$LISTEN_PORT
DATA=$WORK/data
mkdir -p "$DATA/logs"
cp examples/demo/config.json "$DATA/config.json"
LOG=$DATA/logs/sortwell.log.jsonl
routed() { [ -f "$LOG" ] && [ "$(wc -l <"$LOG")" -ge 14 ]; }
win_data=$(winepath -w "$DATA")
SORTWELL_DATA_DIR=$win_data SORTWELL_RUN_ENGINE=1 SORTWELL_OK=1 \
  SORTWELL_GRAPH_BASE="http://127.0.0.1:$PORT/v1.0" SORTWELL_AUTHORITY_HOST="http://127.0.0.1:$PORT" \
  wine "$BUILD_DIR/bin/sortwell.exe" >>"$DATA/logs/router_errors.log" 2>&1 &
ENGINE_PID=$!
PIDS+=("$ENGINE_PID")
on_fail() { [ -f "$DATA/logs/router_errors.log" ] && tail -n 30 "$DATA/logs/router_errors.log" >&2; }
wait_for 120 routed || fail "the engine under Wine did not route the inbox"
touch "$DATA/.sortwell.stop"
wait_for 30 bash -c "! kill -0 $ENGINE_PID 2>/dev/null" || fail "the engine under Wine did not stop"
wait "$ENGINE_PID" || fail "the engine under Wine ended with an error"
forget_pid "$ENGINE_PID"
echo "routed $(wc -l <"$LOG") messages:"
for p in Amy Ben Cara; do printf '  %s %s' "$p" "$(grep -c "\"assignee\":\"$p\"" "$LOG")"; done
echo

echo "== 3. the installer, silently: installs for the user, uninstalls, keeps the data folder"
installer=$(ls "$BUILD_DIR"/Sortwell-Setup-*.exe 2>/dev/null | head -n 1)
[ -n "$installer" ] || fail "no installer in $BUILD_DIR: run scripts/windows/build.sh first"
appdata=$(winepath -u "$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')")
target=$appdata/Programs/Sortwell
mkdir -p "$appdata/Sortwell" && echo '{}' >"$appdata/Sortwell/config.json"
wine "$installer" /S >/dev/null 2>&1 || fail "the installer ended with an error"
wait_for 120 test -f "$target/Uninstall.exe" || fail "the installer did not install into $target"
for f in bin/sortwell.exe bin/sortwell-decide.exe bin/Qt6Widgets.dll bin/platforms/qwindows.dll \
  bin/styles/qwindowsvistastyle.dll bin/libcurl.dll share/sortwell/config.template.json; do
  [ -f "$target/$f" ] || fail "the installer left out $f"
done
[ ! -e "$target/bin/platforms/qoffscreen.dll" ] || fail "the installer holds the tests' off-screen plugin"
wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Sortwell' /v DisplayName 2>/dev/null |
  grep -q Sortwell || fail "the installer did not list Sortwell under the user's installed apps"
shortcut=$(find "$appdata/.." -path '*Start Menu/Programs/Sortwell.lnk' 2>/dev/null | head -n 1)
[ -n "$shortcut" ] || fail "no Start-menu entry"
echo "  installed: $(find "$target" -type f | wc -l) files, $(du -sh "$target" | cut -f1); Start-menu entry $shortcut"
wine "$target/Uninstall.exe" /S >/dev/null 2>&1
wait_for 120 bash -c "[ ! -e '$target/bin' ] && [ ! -e '$shortcut' ]" || fail "the uninstaller left the program behind"
[ -f "$appdata/Sortwell/config.json" ] || fail "the uninstaller removed the data folder"
! wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Sortwell' >/dev/null 2>&1 ||
  fail "the uninstaller left its entry under the installed apps"
echo "  uninstalled; the data folder stays"

echo "== 4. the control panel under Wine on Xvfb"
Xvfb :57 -screen 0 1400x900x24 -nolisten tcp >"$WORK/xvfb.out" 2>&1 &
PIDS+=("$!")
export DISPLAY=:57
wait_for 10 xdpyinfo >/dev/null 2>&1 || fail "Xvfb did not start"
mkdir -p docs
# Takes a picture once a window titled $1 is shown.
shoot() {
  local title=$1 out=$2 id
  wait_for 90 bash -c "xwininfo -root -tree | grep -q '\"$title'" ||
    { tail -n 5 "$WORK/panel.out" >&2; fail "no window \"$title\" appeared"; }
  sleep 4  # painted and settled
  id=$(xwininfo -root -tree | grep "\"$title" | head -n 1 | awk '{print $1}')
  import -window "$id" "$out"
  echo "  $out: $(identify -format '%wx%h' "$out")"
}
panel() {
  SORTWELL_DATA_DIR=$(winepath -w "$1") SORTWELL_GRAPH_BASE="http://127.0.0.1:$PORT/v1.0" \
    SORTWELL_AUTHORITY_HOST="http://127.0.0.1:$PORT" wine "$BUILD_DIR/bin/sortwell.exe" >"$WORK/panel.out" 2>&1 &
  PANEL_PID=$!
  PIDS+=("$PANEL_PID")
}
end_panel() { kill "$PANEL_PID" 2>/dev/null || true; wait "$PANEL_PID" 2>/dev/null || true; forget_pid "$PANEL_PID"; wineserver -w & sleep 1; }

mkdir -p "$WORK/empty"
panel "$WORK/empty"
shoot "Sortwell Setup" docs/windows-wizard.png
end_panel
panel "$DATA"
shoot "Sortwell v" docs/windows-main.png
end_panel
echo "windows test: done"
