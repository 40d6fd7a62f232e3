#!/usr/bin/env bash
# A whole CD through the real window against DCMTK's storescu: COUNT CT images of one
# study (128 x 128, about 35 KB each, as a modern scanner's thin slices) in a folder, the
# window (tarvolin-dederu under WebKitWebDriver on an Xvfb of its own, driven by
# bench/media_window.mjs) scanning the folder and importing every file in mode
# "Nur DICOM-Versand" with each sent file moved into a history folder, and
# `storescu +sd +r` sending the same folder, both with TCP_NODELAY into the same
# storescp --fork --ignore on loopback, alternating, ROUNDS rounds. The window's time is
# the whole job: from the click on "Scannen" until the import button can be pressed,
# plus from its click until the result shows (the program's start is left out). Prints
# the medians and the ratios, the window's resident memory after the import (the program
# and its WebKit web process; right after the result shows and 5 s later, once the web
# process has given back what it freed) and a tick box's time until the button shows its
# new count.
# BENCH_PROGRAM names the program (default: build/tarvolin-dederu, built with the window).
set -euo pipefail
BENCH_ROOT=${BENCH_ROOT:-/tmp/dederu-bench/media-window}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ROUNDS=${ROUNDS:-3}
COUNT=${COUNT:-5000}
STUDY=$BENCH_ROOT/study-$COUNT
HISTORY=$BENCH_ROOT/history
export BENCH_PROGRAM=${BENCH_PROGRAM:-$REPO/build/tarvolin-dederu}
[[ -x $BENCH_PROGRAM ]] || { echo "no program at $BENCH_PROGRAM" >&2; exit 1; }
mkdir -p "$BENCH_ROOT"

if [[ ! -f $STUDY.complete ]]; then
  rm -rf "$STUDY"
  # The mark of a finished study lies beside it: storescu +sd takes every file of the folder.
  /usr/bin/python3 "$REPO/bench/dicom_send_study.py" "$STUDY" "$COUNT" 128
  touch "$STUDY.complete"
fi

put_back() {
  if [[ -d $HISTORY ]]; then find "$HISTORY" -name '*.dcm' -exec mv -t "$STUDY" {} + 2>/dev/null || true; fi
}
cleanup() {
  [[ -n $scp_pid ]] && kill "$scp_pid" 2>/dev/null && wait "$scp_pid" 2>/dev/null
  # The files go back where the import took them from.
  put_back
}
trap cleanup EXIT

run_storescp env TCP_NODELAY=1 storescp -aet STORESCP --fork --ignore

theirs() {
  local start=$EPOCHREALTIME
  TCP_NODELAY=1 storescu +sd +r -aec STORESCP 127.0.0.1 "$port" "$STUDY" >/dev/null
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", b - a}'
}

window() {
  rm -rf "$HISTORY" && mkdir -p "$HISTORY" "$BENCH_ROOT/screen"
  local line
  line=$(TCP_NODELAY=1 /usr/bin/python3 "$REPO/tests/window/x11.py" run "$BENCH_ROOT/screen" -- \
    node "$REPO/bench/media_window.mjs" "$STUDY" "$HISTORY" STORESCP "$port")
  put_back
  echo "$line"
}

field() { node -e 'const o = JSON.parse(process.argv[1]); console.log(o[process.argv[2]])' "$1" "$2"; }

echo "a CD through the window vs storescu +sd +r, $COUNT images ($(du -sh "$STUDY" | cut -f1)), loopback, $ROUNDS rounds"
storescu=() whole=() ratios=() scans=() imports=() memory=() settled=() ticks=()
for ((round = 1; round <= ROUNDS; round++)); do
  storescu+=("$(theirs)")
  result=$(window)
  echo "round $round: storescu ${storescu[-1]} s, window $result" >&2
  scans+=("$(field "$result" scan)")
  imports+=("$(field "$result" import)")
  whole+=("$(awk -v a="${scans[-1]}" -v b="${imports[-1]}" 'BEGIN {printf "%.3f", a + b}')")
  ratios+=("$(ratio "${whole[-1]}" "${storescu[-1]}")")
  memory+=("$(($(field "$result" programMB) + $(field "$result" webMB)))")
  settled+=("$(($(field "$result" programMB) + $(field "$result" webMB5sLater)))")
  ticks+=("$(field "$result" tickMedianMs)")
done
s=$(median "${storescu[@]}")
w=$(median "${whole[@]}")
printf 'storescu %.3f s  window %.3f s (scan %.3f s, import %.3f s)  ratio %.2f, by round %.2f (target <= 1.5)\n' \
  "$s" "$w" "$(median "${scans[@]}")" "$(median "${imports[@]}")" "$(ratio "$w" "$s")" "$(median "${ratios[@]}")"
printf "window's memory after the import %.0f MB, 5 s later %.0f MB (program + web process; target <= 500)\n" \
  "$(median "${memory[@]}")" "$(median "${settled[@]}")"
printf 'a tick box to the count on the button %.1f ms (median; target < 50)\n' "$(median "${ticks[@]}")"
