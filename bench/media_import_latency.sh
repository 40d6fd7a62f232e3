#!/usr/bin/env bash
# A media import timed through the page over a link with latency: the built page in
# Chromium through the page harness (bench/media_import_latency.mjs) imports COUNT CT
# images of one study (about 520 KB each) in mode "Nur DICOM-Versand", each sent file
# moved into a history folder, side by side with DCMTK's storescu sending the same files,
# both through bench/latency_relay.py (DELAY_MS each way, 10 ms: a 20 ms round trip, as
# to a hosted PACS) into the same storescp --fork --ignore, alternating. The page's time
# runs from the click on the import button until the result shows (the scan and the
# study card's reading come before). Prints the median wall times and the ratio
# page/storescu. ROUNDS sets the runs per tool; BENCH_INVOKE a tarvolin-invoke to use
# instead of a fresh release build; the page is DEDERU_UI_DIST (default: build/ui-dist).
set -euo pipefail
BENCH_ROOT=${BENCH_ROOT:-/tmp/dederu-bench/media-latency}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ROUNDS=${ROUNDS:-3}
COUNT=${COUNT:-200}
DELAY_MS=${DELAY_MS:-10}
STUDY=$BENCH_ROOT/study-$COUNT
HISTORY=$BENCH_ROOT/history
mkdir -p "$BENCH_ROOT"
if [[ -n ${BENCH_INVOKE:-} ]]; then INVOKE=$BENCH_INVOKE; else build_invoke; fi
export DEDERU_INVOKE=$INVOKE
export DEDERU_UI_DIST=${DEDERU_UI_DIST:-$REPO/build/ui-dist}
[[ -f $DEDERU_UI_DIST/index.html ]] || { echo "no built page in $DEDERU_UI_DIST" >&2; exit 1; }

make_study
files=("$STUDY"/*.dcm)

cleanup() {
  [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  [[ -n $scp_pid ]] && kill "$scp_pid" 2>/dev/null && wait "$scp_pid" 2>/dev/null
  # The files go back where the import took them from.
  if [[ -d $HISTORY ]]; then find "$HISTORY" -name '*.dcm' -exec mv -t "$STUDY" {} + 2>/dev/null || true; fi
}
trap cleanup EXIT

run_storescp env TCP_NODELAY=1 storescp -aet STORESCP --fork --ignore
start_relay "$port"

theirs() {
  local start=$EPOCHREALTIME
  TCP_NODELAY=1 storescu -aec STORESCP 127.0.0.1 "$relay_port" "${files[@]}" >/dev/null
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", b - a}'
}

page() {
  rm -rf "$HISTORY" && mkdir -p "$HISTORY"
  local took
  took=$(node "$REPO/bench/media_import_latency.mjs" "$STUDY" "$HISTORY" STORESCP "$relay_port")
  find "$HISTORY" -name '*.dcm' -exec mv -t "$STUDY" {} +
  echo "$took"
}

echo "media import through the page vs storescu, $COUNT images ($(du -sh "$STUDY" | cut -f1)), relay $((2 * DELAY_MS)) ms, $ROUNDS rounds"
storescu=() ours=()
for ((round = 1; round <= ROUNDS; round++)); do
  storescu+=("$(theirs)")
  ours+=("$(page)")
  echo "round $round: storescu ${storescu[-1]} s, page ${ours[-1]} s" >&2
done
s=$(median "${storescu[@]}")
o=$(median "${ours[@]}")
printf 'storescu %6.3f s  media import through the page %6.3f s  ratio %.2f\n' "$s" "$o" "$(ratio "$o" "$s")"
