# shellcheck shell=bash
# What the scripts in this folder share; each sources it after `set -euo pipefail`:
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Ends the script with status 1 and a message that starts with its name ("demo: ...").
# A script with more to show on failure defines on_fail, called after the message.
fail() {
  echo "$(basename "$0" .sh): $*" >&2
  if declare -F on_fail >/dev/null; then on_fail; fi
  exit 1
}

# Waits up to $1 seconds for the command in the remaining arguments to succeed.
wait_for() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}

# The clean-up a script sets with `trap cleanup EXIT` once its temporary folder WORK exists:
# a script with more to undo defines before_cleanup, run first; then the processes in PIDS are
# ended, last started first, and WORK is removed. A process the script has waited for itself
# leaves PIDS through forget_pid, so that its id, free for reuse by then, is never signalled.
PIDS=()
forget_pid() {
  local kept=() pid
  for pid in "${PIDS[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  PIDS=("${kept[@]}")
}
cleanup() {
  if declare -F before_cleanup >/dev/null; then before_cleanup; fi
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    { kill "${PIDS[i]}" && wait "${PIDS[i]}"; } 2>/dev/null || true
  done
  rm -rf "$WORK"
}

# Starts a service that says "listening on http://127.0.0.1:PORT" once it answers (the
# sandbox, sortwell-lockd): the command in the remaining arguments, its output in
# $WORK/$1.out, its process in PIDS. Sets LISTEN_PORT to its port.
start_listener() {
  local name=$1; shift
  "$@" >"$WORK/$name.out" 2>&1 &
  PIDS+=("$!")
  wait_for 10 grep -q '^listening on ' "$WORK/$name.out" || fail "$name did not start"
  # shellcheck disable=SC2034  # read by the scripts that source this file
  LISTEN_PORT=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$WORK/$name.out")
}
