#!/usr/bin/env bash
# Builds the Debian package from an existing build folder (no second build) and checks it as a
# user would get it: what it holds and leaves out, its dependencies, the desktop entry and the
# AppStream metadata, and the programs run from the package's contents unpacked into a scratch
# folder (a prefix that is neither /usr nor the build tree): sortwell-decide routes the example,
# the engine routes the sandbox's inbox, the control panel starts.
#
#   bash scripts/package-check.sh [BUILD_DIR]     (default: $SORTWELL_BUILD_DIR or build)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# The build folder as given, from where the script was called (the default from the sources).
cd "$(dirname "$0")/.."
SOURCE=$PWD
cd "$OLDPWD"
BUILD_DIR=$(cd "${1:-${SORTWELL_BUILD_DIR:-$SOURCE/build}}" && pwd)
cd "$SOURCE"
VERSION=$(sed -n 's/^project(Sortwell VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
ARCH=$(dpkg --print-architecture)
APP_ID=app.sortwell.Sortwell

WORK=$(mktemp -d)
trap cleanup EXIT

# --- the package ---------------------------------------------------------------------------
echo "package-check: building the package"
(cd "$BUILD_DIR" && cpack -B "$WORK/cpack") >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log" >&2; fail "cpack failed"; }
DEB=$WORK/cpack/sortwell_${VERSION}_${ARCH}.deb
[ -f "$DEB" ] || fail "no $(basename "$DEB") made"

# --- what it holds ---------------------------------------------------------------------------
dpkg-deb -c "$DEB" | awk '{print $6}' | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^$' | sort >"$WORK/files"
PROGRAMS=(sortwell sortwell-decide sortwell-check sortwell-lockd sortwell-sandbox)
[ -x "$BUILD_DIR/bin/sortwell-diagnostics" ] && PROGRAMS+=(sortwell-diagnostics)
expected=(
  /usr/share/sortwell/config.template.json
  /usr/share/applications/$APP_ID.desktop
  /usr/share/metainfo/$APP_ID.metainfo.xml
  /usr/share/icons/hicolor/scalable/apps/$APP_ID.svg
  /usr/lib/systemd/system/sortwell-lockd.service
)
for size in 16 24 32 48 64 128 256; do expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/$APP_ID.png"); done
for p in "${PROGRAMS[@]}"; do expected+=("/usr/bin/$p" "/usr/share/man/man1/$p.1.gz"); done
for f in "${expected[@]}"; do grep -qxF "$f" "$WORK/files" || fail "the package has no $f"; done
# Programs: exactly the ones above (no test programs, fake engine, timing tools or benchmarks).
diff <(grep '^/usr/bin/.' "$WORK/files") <(printf '/usr/bin/%s\n' "${PROGRAMS[@]}" | sort) >&2 \
  || fail "the programs in /usr/bin are not the installed set"
# Nothing from the tests, and no image folder beside the programs (images are built in).
if grep -E '_test|_bench|fake-engine|panel-idle|page-timing|gtest|gmock|/tests/|/assets|/usr/bin/app|/include/' "$WORK/files" >&2; then
  fail "the package holds files from the tests or the build tree"
fi

# Dependencies worked out from the linked libraries, plus the Qt platform plugins.
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
for dep in libqt6widgets6 libcurl4 libssl3 libsecret-1-0 libpcre2-8-0 qt6-qpa-plugins; do
  grep -q "\b$dep\b" <<<"$DEPENDS" || fail "Depends lacks $dep: $DEPENDS"
done
# Every dependency resolves against the package lists apt knows.
apt-get install -s -qq --no-install-recommends "$DEB" >"$WORK/apt.log" 2>&1 \
  || { cat "$WORK/apt.log" >&2; fail "apt-get cannot install the package"; }

# --- unpacked into a scratch prefix --------------------------------------------------------
ROOT=$WORK/root
dpkg-deb -x "$DEB" "$ROOT"
PREFIX=$ROOT/usr
desktop-file-validate "$PREFIX/share/applications/$APP_ID.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$PREFIX/share/metainfo/$APP_ID.metainfo.xml" >"$WORK/appstream.log" 2>&1 \
  || { cat "$WORK/appstream.log" >&2; fail "appstreamcli validate"; }

# The unit starts the program where the package puts it.
grep -q '^ExecStart=/usr/bin/sortwell-lockd ' "$PREFIX/lib/systemd/system/sortwell-lockd.service" \
  || fail "sortwell-lockd.service does not start /usr/bin/sortwell-lockd"

[ "$("$PREFIX/bin/sortwell" --version)" = "Sortwell $VERSION" ] || fail "sortwell --version"
"$PREFIX/bin/sortwell" --help | grep -q SORTWELL_DATA_DIR || fail "sortwell --help"

# The decision tool routes the example's first message round the rotation.
echo '{}' >"$WORK/state.json"
"$PREFIX/bin/sortwell-decide" --config examples/decide/config.json --state "$WORK/state.json" \
  --message examples/decide/messages/01-new-order.json --now 2024-03-04T09:05 >"$WORK/decide.out" \
  || fail "sortwell-decide failed"
grep -q '"assignee": "Amy"' "$WORK/decide.out" && grep -q '"reason": "RR"' "$WORK/decide.out" \
  || { cat "$WORK/decide.out" >&2; fail "sortwell-decide did not route the example"; }

# The engine, started from the unpacked prefix, routes the sandbox's inbox (as scripts/demo.sh).
start_listener sandbox "$PREFIX/bin/sortwell-sandbox" --listen 127.0.0.1:0 --seed examples/sandbox/seed.json
PORT=$LISTEN_PORT
DATA=$WORK/data
mkdir -p "$DATA/logs"
cp examples/demo/config.json "$DATA/config.json"
LOG=$DATA/logs/sortwell.log.jsonl
routed() { [ -f "$LOG" ] && [ "$(wc -l <"$LOG")" -ge 14 ]; }
(cd "$WORK" && SORTWELL_DATA_DIR=$DATA SORTWELL_RUN_ENGINE=1 SORTWELL_OK=1 \
  SORTWELL_GRAPH_BASE="http://127.0.0.1:$PORT/v1.0" SORTWELL_AUTHORITY_HOST="http://127.0.0.1:$PORT" \
  exec "$PREFIX/bin/sortwell") >>"$DATA/logs/router_errors.log" 2>&1 &
ENGINE_PID=$!
PIDS+=("$ENGINE_PID")
wait_for 60 routed || { cat "$DATA/logs/router_errors.log" >&2; fail "the installed engine did not route the inbox"; }
touch "$DATA/.sortwell.stop"
wait_for 15 bash -c "! kill -0 $ENGINE_PID 2>/dev/null" || fail "the installed engine did not stop"
wait "$ENGINE_PID" || fail "the installed engine ended with an error"
forget_pid "$ENGINE_PID"

# The control panel starts from the unpacked prefix and stays up (offscreen; no address it
# could reach leaves this machine).
PANEL_DATA=$WORK/panel
mkdir -p "$PANEL_DATA"
cp examples/demo/config.json "$PANEL_DATA/config.json"
(cd "$WORK" && SORTWELL_DATA_DIR=$PANEL_DATA QT_QPA_PLATFORM=offscreen \
  SORTWELL_GRAPH_BASE=http://127.0.0.1:1/v1.0 SORTWELL_AUTHORITY_HOST=http://127.0.0.1:1 \
  SORTWELL_ROUTER_LOCK_URL=http://127.0.0.1:1 SORTWELL_UPDATE_FEED_URL=http://127.0.0.1:1/feed.json \
  exec "$PREFIX/bin/sortwell") >"$WORK/panel.out" 2>&1 &
PANEL_PID=$!
PIDS+=("$PANEL_PID")
sleep 3
kill -0 "$PANEL_PID" 2>/dev/null || { cat "$WORK/panel.out" >&2; fail "the installed control panel did not stay up"; }

echo "package-check: $(basename "$DEB") ($(du -k "$DEB" | cut -f1) KiB) passed: $(wc -l <"$LOG") messages routed by the installed engine"
