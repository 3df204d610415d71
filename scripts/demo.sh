#!/usr/bin/env bash
# The main job, end to end on this computer: the real engine routes a sample shared inbox live.
#
# Builds what is missing, starts sortwell-sandbox (a stand-in for Microsoft 365 on 127.0.0.1)
# with the shared inbox of a small plumbing firm, writes a configuration for a team of three
# into a temporary data directory, and runs `sortwell` in engine mode against it for a few
# polls. Halfway through, Amy hands one of her routed messages back, so it returns to the
# rotation. Then the engine is stopped through its stop file and the routing log is printed:
# who got what and why. Nothing leaves the machine, nothing is left running or on disk.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
echo "Building sortwell and sortwell-sandbox (the first build takes a few minutes)..."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target sortwell sortwell-sandbox >/dev/null

OFFICE=office@harbourplumbing.example
WORK=$(mktemp -d)
DATA=$WORK/data
trap cleanup EXIT

on_fail() {
  if [ -f "$DATA/logs/router_errors.log" ]; then
    echo "--- engine output ---" >&2
    cat "$DATA/logs/router_errors.log" >&2
  fi
}

# POST of a JSON body to the sandbox's control API, with bash's own TCP client.
post_json() {
  local path=$1 body=$2 length
  length=$(LC_ALL=C; echo ${#body})
  exec 3<>"/dev/tcp/127.0.0.1/$PORT"
  printf 'POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %s\r\nConnection: close\r\n\r\n%s' \
    "$path" "$length" "$body" >&3
  local status
  read -r _ status _ <&3
  cat <&3 >/dev/null
  exec 3<&-
  [ "$status" = 201 ] || fail "POST $path answered $status"
}

# --- the sandbox -------------------------------------------------------------------------
start_listener sandbox build/bin/sortwell-sandbox --listen 127.0.0.1:0 --seed examples/sandbox/seed.json
PORT=$LISTEN_PORT

# --- the engine ---------------------------------------------------------------------------
mkdir -p "$DATA/logs"
cp examples/demo/config.json "$DATA/config.json"
LOG=$DATA/logs/sortwell.log.jsonl
entries() { if [ -f "$LOG" ]; then wc -l <"$LOG"; else echo 0; fi; }
has_entries() { [ "$(entries)" -ge "$1" ]; }

echo
echo "Harbour Plumbing's shared inbox $OFFICE: 15 messages, 14 of them unread."
echo "Team: Amy, Ben and Cara in the rotation; Cara also takes invoices and VAT questions;"
echo "newsletters are filtered; conversations stay with their owner for 48 hours."
echo "Starting the engine (live mode, one poll a second)..."
SORTWELL_DATA_DIR=$DATA SORTWELL_RUN_ENGINE=1 SORTWELL_OK=1 \
  SORTWELL_GRAPH_BASE="http://127.0.0.1:$PORT/v1.0" SORTWELL_AUTHORITY_HOST="http://127.0.0.1:$PORT" \
  build/bin/sortwell >>"$DATA/logs/router_errors.log" 2>&1 &
ENGINE_PID=$!
PIDS+=("$ENGINE_PID")

wait_for 30 has_entries 14 || fail "the engine did not route the inbox"
sleep 2  # two more polls: nothing new, nothing to do

# Amy forwards one of her routed copies back to the shared inbox; the hidden marker in it
# (SW-ROTATE:...) tells the engine it is a hand-back.
{ read -r SUBJECT; read -r TOKEN; } < <(awk '
  /^Subject: / { subject = substr($0, 10) }
  /^ROUTED SEND → amy@/ { mine = 1 }
  /^RETURN MARKER REGISTERED → / && mine { n = split($0, w, " "); print subject; print w[n]; exit }
  /^---$/ { mine = 0 }' "$DATA/logs/router_errors.log")
[ -n "${TOKEN:-}" ] || fail "Amy was given nothing to hand back"
json_text() { sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' <<<"$1"; }
HAND_BACK='{"mailbox": "'$OFFICE'", "message": {
  "subject": "FW: '"$(json_text "$SUBJECT")"'",
  "from": {"emailAddress": {"name": "Amy Patel", "address": "amy@harbourplumbing.example"}},
  "toRecipients": ["'$OFFICE'"],
  "body": {"contentType": "html", "content": "<p>I am on a course all week, can someone else take this one?</p><hr><p>(routed copy)</p><div style=\"font-size:1px\">SW-ROTATE:'$TOKEN'</div>"}}}'
echo "Amy hands \"$SUBJECT\" back..."
post_json /sandbox/messages "$HAND_BACK"
wait_for 20 has_entries 15 || fail "the hand-back was not routed"
sleep 1

# Stop the engine as the control panel does: through the stop file.
touch "$DATA/.sortwell.stop"
wait_for 10 bash -c "! kill -0 $ENGINE_PID 2>/dev/null" || fail "the engine did not stop"
wait "$ENGINE_PID" || fail "the engine ended with an error"
forget_pid "$ENGINE_PID"

# --- who got what and why -------------------------------------------------------------------
# A string member of a routing log line ("" when it is not a string).
field() {
  sed -nE 's/.*"'"$2"'":"(([^"\\]|\\.)*)".*/\1/p' <<<"$1" | sed -e 's/\\"/"/g' -e 's/\\\\/\\/g'
}
echo
echo "Who got what and why (logs/sortwell.log.jsonl):"
echo
while IFS= read -r line; do
  who=$(field "$line" assignee); [ -n "$who" ] || who="-"
  subject=$(field "$line" subject | sed -E 's/^\[[^]]*\] //')
  summary=$(field "$line" summary)
  customer=$(field "$line" extracted_sender); [ -n "$customer" ] && customer=" (customer $customer, found in the body)"
  warnings=$(sed -nE 's/.*"action_warnings":\[([^]]+)\].*/ (\1)/p' <<<"$line")
  printf '  %-5s %-44.44s %s%s%s\n' "$who" "$subject" "$summary" "$customer" "$warnings"
done <"$LOG"
echo
printf 'Messages per person: '
for p in Amy Ben Cara; do printf '%s %s  ' "$p" "$(grep -c "\"assignee\":\"$p\"" "$LOG")"; done
echo
echo
echo "Last lines of the engine's console (logs/router_errors.log):"
tail -n 10 "$DATA/logs/router_errors.log" | sed 's/^/  /'
