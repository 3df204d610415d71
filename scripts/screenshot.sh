#!/usr/bin/env bash
# Makes docs/screenshot.png, the README's picture of the main window, again: the demo's engine
# routes the sandbox's inbox into a temporary data directory (as scripts/demo.sh), then
# sortwell-screenshot draws the control panel over it offscreen and saves the window.
# Run it again whenever the window changes. Nothing leaves the machine.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target sortwell sortwell-sandbox sortwell-screenshot >/dev/null

WORK=$(mktemp -d)
DATA=$WORK/data
trap cleanup EXIT

start_listener sandbox build/bin/sortwell-sandbox --listen 127.0.0.1:0 --seed examples/sandbox/seed.json
PORT=$LISTEN_PORT

mkdir -p "$DATA/logs"
cp examples/demo/config.json "$DATA/config.json"
LOG=$DATA/logs/sortwell.log.jsonl
routed() { [ -f "$LOG" ] && [ "$(wc -l <"$LOG")" -ge 14 ]; }
SORTWELL_DATA_DIR=$DATA SORTWELL_RUN_ENGINE=1 SORTWELL_OK=1 \
  SORTWELL_GRAPH_BASE="http://127.0.0.1:$PORT/v1.0" SORTWELL_AUTHORITY_HOST="http://127.0.0.1:$PORT" \
  build/bin/sortwell >>"$DATA/logs/router_errors.log" 2>&1 &
ENGINE_PID=$!
PIDS+=("$ENGINE_PID")
wait_for 60 routed || fail "the engine did not route the inbox"
touch "$DATA/.sortwell.stop"
wait_for 15 bash -c "! kill -0 $ENGINE_PID 2>/dev/null" || fail "the engine did not stop"

mkdir -p docs
SORTWELL_DATA_DIR=$DATA SORTWELL_GRAPH_BASE="http://127.0.0.1:$PORT/v1.0" \
  SORTWELL_AUTHORITY_HOST="http://127.0.0.1:$PORT" TZ=${TZ:-Europe/London} \
  build/bin/sortwell-screenshot docs/screenshot.png
