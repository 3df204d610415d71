#!/usr/bin/env bash
# The decision tool on its own, offline: builds it and routes a day of example mail for a small
# bakery's shared inbox, carrying the routing state from one message to the next, and says for
# each message who gets it and why. Nothing here talks to Microsoft 365.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
echo "Building sortwell-decide..."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target sortwell-decide >/dev/null

DECIDE=build/bin/sortwell-decide
EXAMPLE=examples/decide
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
echo '{}' >"$WORK/state.json"

# A top-level member of the decision in the tool's output (two-space indented JSON: the
# decision's members sit at four spaces, before the "state" member).
decision_field() {
  awk -v key="$2" '
    /^  "state": / { exit }
    index($0, "    \"" key "\": ") == 1 {
      v = substr($0, length(key) + 9); sub(/,$/, "", v); gsub(/^"|"$/, "", v); print v; exit
    }' "$1"
}

# The "state" member of the tool's output, as a document of its own.
extract_state() {
  awk '/^  "state": / { on = 1; sub(/^  "state": /, "") } on' "$1" | sed '$d'
}

explain() {
  local reason=$1 assignee=$2 keyword=$3
  case "$reason" in
    RR) echo "next in the general round robin" ;;
    STICKY_THREAD:*) echo "$assignee already owns this conversation (sticky for ${reason#*:})" ;;
    STICKY_SENDER:*) echo "$assignee handled this sender recently (sticky for ${reason#*:})" ;;
    SPECIAL:*) echo "special rule \"${reason#*:}\" matched the keyword \"$keyword\"" ;;
    SPECIAL_RR:*) echo "special rule \"${reason#*:}\" matched \"$keyword\"; next in that rule's rotation" ;;
    SPECIAL_CC_OVERRIDE:*) echo "the specialist of rule \"${reason#*:}\" was copied in" ;;
    FILTER:*) echo "filter rule \"${reason#*:}\" matched: prefixed and left for nobody" ;;
    CC_DIRECT) echo "$assignee was copied in, so the message is already theirs" ;;
    CC_SHARED) echo "several team members were copied in and share it" ;;
    CC_OFF_HOLD) echo "held: the copied team members are not working now" ;;
    MASTER_OFF_HOURS) echo "held in the inbox: outside the routing schedule's hours" ;;
    MASTER_OFF_DAY) echo "held in the inbox: not a scheduled day" ;;
    MASTER_INVALID_HOURS) echo "held in the inbox: the schedule's times cannot be read" ;;
    NO_EFFECTIVE_ACTIVE_USERS) echo "held in the inbox: nobody is working now" ;;
    NO_GENERAL_RR_USERS) echo "held in the inbox: nobody is in the general rotation now" ;;
    RETURN_TO_ROTATION*) echo "handed back by a team member and given to someone else" ;;
    *) echo "$reason" ;;
  esac
}

echo
echo "Routing the example mail of Northwind Bakery (Amy and Ben in the rotation, Chloe for accounts)"
echo "Schedule: Monday to Friday, 08:30 to 18:00. Day: Monday 4 March 2024."
echo

# message file                 local time
runs=(
  "01-new-order.json          2024-03-04T09:15"
  "02-newsletter.json         2024-03-04T09:40"
  "03-invoice.json            2024-03-04T10:05"
  "04-follow-up.json          2024-03-04T11:30"
  "05-copies-ben.json         2024-03-04T13:00"
  "06-new-enquiry.json        2024-03-04T14:20"
  "07-late-night.json         2024-03-04T22:30"
)

for run in "${runs[@]}"; do
  read -r file now <<<"$run"
  out="$WORK/out.json"
  "$DECIDE" --config "$EXAMPLE/config.json" --state "$WORK/state.json" \
    --message "$EXAMPLE/messages/$file" --now "$now" >"$out"
  extract_state "$out" >"$WORK/state.next.json"
  mv "$WORK/state.next.json" "$WORK/state.json"

  subject=$(awk -F'"' '/"subject":/ { print $4; exit }' "$EXAMPLE/messages/$file")
  reason=$(decision_field "$out" reason)
  assignee=$(decision_field "$out" assignee)
  prefix=$(decision_field "$out" prefix)
  keyword=$(decision_field "$out" special_keyword)
  [ "$assignee" = "null" ] && who="(nobody)" || who="$assignee"

  printf '%s  "%s"\n' "${now#*T}" "$subject"
  printf '       -> %-9s %-22s %s\n' "$who" "$reason" "$(explain "$reason" "$assignee" "$keyword")"
  # The engine process writes the prefix without its trailing blanks, one space, then the subject.
  if [ -n "$prefix" ]; then
    printf '          subject becomes: %s %s\n' "$(printf '%s' "$prefix" | sed 's/[[:space:]]*$//')" "$subject"
  fi
  echo
done

echo "Routing state after the day (sticky owners and the rotation pointer, as state.json keeps them):"
sed 's/^  //' "$WORK/state.json"
