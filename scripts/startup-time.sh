#!/usr/bin/env bash
# How long the control panel takes from process start until its main window is mapped, on a
# real X server: RUNS starts (5 by default) over each of three data directories, the median of
# each: the demo's configuration, a team of 50 (sortwell-page-timing's fixture), and the same
# team with a routing log of 300,000 entries, which must cost the start nothing. Uses $DISPLAY
# when it is set, else a private Xvfb. Nothing routes and nothing leaves the machine.
#
#   bash scripts/startup-time.sh        (BUILD=dir for another build folder, RUNS=n)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
RUNS=${RUNS:-5}

bash scripts/install-deps.sh
cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target sortwell sortwell-page-timing sortwell-startup-timing >/dev/null

WORK=$(mktemp -d)
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  # A screen that holds the window at its initial size; Xvfb picks a free display number.
  Xvfb -displayfd 3 -screen 0 2560x1440x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.out" 2>&1 &
  PIDS+=("$!")
  wait_for 10 test -s "$WORK/display" || fail "Xvfb did not start: $(cat "$WORK/xvfb.out")"
  export DISPLAY=":$(cat "$WORK/display")"
fi

mkdir -p "$WORK/demo"
cp examples/demo/config.json "$WORK/demo/config.json"
"$BUILD/bin/sortwell-page-timing" --make-fixture "$WORK/team" --fixture-only >/dev/null
mkdir -p "$WORK/team-log"
cp "$WORK/team/config.json" "$WORK/team-log/config.json"

status=0
for case in demo team team-log; do
  echo "== $case"
  grow=()
  [ "$case" = team-log ] && grow=(--grow-log 300000)
  "$BUILD/bin/sortwell-startup-timing" --runs "$RUNS" "${grow[@]}" "$WORK/$case" || status=1
done
exit $status
