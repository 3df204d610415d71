#!/usr/bin/env bash
# Sortwell as a new user meets it: the setup wizard on a fresh data directory, signed in against
# sortwell-sandbox (a stand-in for Microsoft 365 on 127.0.0.1 that approves every sign-in at
# once), then the control panel proper in Test mode. The routing lock is a local sortwell-lockd,
# and the token cache's key goes into a keyring of this run only (its own session bus and
# gnome-keyring), never the user's. Closing the windows or Ctrl-C ends it: everything started
# here is stopped and the temporary folder removed.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "try: the setup wizard is a window, and there is no display here (DISPLAY and WAYLAND_DISPLAY are unset)." >&2
  echo "try: to watch Sortwell route a sample shared inbox without one, run:  bash scripts/demo.sh" >&2
  exit 1
fi

bash scripts/install-deps.sh
echo "Building sortwell, sortwell-sandbox and sortwell-lockd (the first build takes a few minutes)..."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target sortwell sortwell-sandbox sortwell-lockd >/dev/null

OFFICE=office@harbourplumbing.example
WORK=$(mktemp -d)
DATA=$WORK/data
KEYRING=$WORK/keyring

# The processes of this run's data directory: the wizard, the control panel it starts and the
# engine that one starts. Found by their environment, since the panel is started detached.
ours() {
  { grep -lzxF "SORTWELL_DATA_DIR=$DATA" /proc/[0-9]*/environ 2>/dev/null || true; } |
    sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p'
}

before_cleanup() {
  # A second Ctrl-C must not cut the clean-up short.
  trap - EXIT
  trap '' INT TERM
  # An engine stops by its stop file, as the control panel stops it; whatever is left is ended.
  if [ -n "$(ours)" ]; then
    [ -d "$DATA" ] && touch "$DATA/.sortwell.stop"
    local deadline=$((SECONDS + 5))
    while [ -n "$(ours)" ] && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    for pid in $(ours); do kill "$pid" 2>/dev/null || true; done
    sleep 1
    for pid in $(ours); do kill -9 "$pid" 2>/dev/null || true; done
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- a keyring of this run only -------------------------------------------------------------
mkdir -p "$KEYRING"/{home,data,config,cache,run}
chmod 700 "$KEYRING" "$KEYRING"/*
cat >"$KEYRING/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$KEYRING/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$KEYRING/bus.conf" --nofork --nopidfile >"$WORK/bus.out" 2>&1 &
PIDS+=("$!")
BUS=unix:path=$KEYRING/bus
wait_for 10 test -S "$KEYRING/bus" || fail "the session bus did not start"
printf 'try' | env DBUS_SESSION_BUS_ADDRESS="$BUS" HOME="$KEYRING/home" XDG_DATA_HOME="$KEYRING/data" \
  XDG_CONFIG_HOME="$KEYRING/config" XDG_CACHE_HOME="$KEYRING/cache" XDG_RUNTIME_DIR="$KEYRING/run" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$WORK/keyring.out" 2>&1 &
PIDS+=("$!")
keyring_ready() {
  DBUS_SESSION_BUS_ADDRESS="$BUS" gdbus call --session --dest org.freedesktop.secrets \
    --object-path /org/freedesktop/secrets/aliases/default \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null | grep -q false
}
wait_for 15 keyring_ready || fail "the keyring did not start: $(cat "$WORK/keyring.out")"

# --- the sandbox and the routing lock service ----------------------------------------------
start_listener sandbox build/bin/sortwell-sandbox --listen 127.0.0.1:0 --seed examples/sandbox/seed.json
PORT=$LISTEN_PORT
start_listener sortwell-lockd build/bin/sortwell-lockd --listen 127.0.0.1:0 --store "$WORK/leases.json"
LOCK_PORT=$LISTEN_PORT

guid() { cat /proc/sys/kernel/random/uuid; }
cat <<EOF

Sortwell's setup wizard opens now, on an empty data directory, against the sandbox
(http://127.0.0.1:$PORT). What to enter:

  Step 2  Application (client) ID:  $(guid)
          Directory (tenant) ID:    $(guid)
          (any two GUIDs will do here)
  Step 3  "Open Microsoft sign-in", then "Open sign-in page" and OK: the sandbox approves
          the code at once and you are signed in as dana@harbourplumbing.example.
  Step 4  Under "Enter a different inbox": $OFFICE
  Step 5  Amy  amy@harbourplumbing.example
          Ben  ben@harbourplumbing.example
          Cara cara@harbourplumbing.example  (leave "Active now" on for each)
  Step 7  Finish: Sortwell makes sure the inbox has an Allocated folder, sends itself a
          permission check, writes the configuration and opens the control panel in Test mode.

Close the windows (or press Ctrl-C here) to end; everything started here is stopped and
removed.

EOF

mkdir -p "$DATA"
env SORTWELL_DATA_DIR="$DATA" DBUS_SESSION_BUS_ADDRESS="$BUS" \
  SORTWELL_GRAPH_BASE="http://127.0.0.1:$PORT/v1.0" SORTWELL_AUTHORITY_HOST="http://127.0.0.1:$PORT" \
  SORTWELL_ROUTER_LOCK_URL="http://127.0.0.1:$LOCK_PORT" \
  build/bin/sortwell >"$WORK/panel.out" 2>&1 &
PANEL_PID=$!
PIDS+=("$PANEL_PID")
wait "$PANEL_PID" || true
forget_pid "$PANEL_PID"

# Finish started the control panel proper as a process of its own: stay until it ends.
if [ -f "$DATA/config.json" ]; then
  echo "Setup written to the temporary data directory; the control panel is open."
  while [ -n "$(ours)" ]; do sleep 1; done
else
  echo "The wizard was closed before Finish: nothing was written."
fi
