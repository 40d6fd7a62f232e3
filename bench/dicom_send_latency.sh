#!/usr/bin/env bash
# C-STORE over a link with latency: dicom_send against DCMTK's storescu, the same 200 CT
# images (about 520 KB each) into the same storescp --fork --ignore, alternating, once
# through bench/latency_relay.py (DELAY_MS each way, 10 ms: a 20 ms round trip, as to a
# hosted PACS) and once on loopback. dicom_send runs with one association (as before
# parallel associations) and with ASSOCIATIONS side by side (4, the setting's default).
# Prints the median wall times and the ratios ours/storescu. ROUNDS sets the runs per
# tool, COUNT the number of images, BENCH_INVOKE a tarvolin-invoke to use instead of a
# fresh release build.
set -euo pipefail
BENCH_ROOT=${BENCH_ROOT:-/tmp/dederu-bench/dicom-latency}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ROUNDS=${ROUNDS:-3}
COUNT=${COUNT:-200}
DELAY_MS=${DELAY_MS:-10}
ASSOCIATIONS=${ASSOCIATIONS:-4}
STUDY=$BENCH_ROOT/study-$COUNT
mkdir -p "$BENCH_ROOT"
if [[ -n ${BENCH_INVOKE:-} ]]; then INVOKE=$BENCH_INVOKE; else build_invoke; fi

make_study
files=("$STUDY"/*.dcm)

cleanup() {
  [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  [[ -n $scp_pid ]] && kill "$scp_pid" 2>/dev/null && wait "$scp_pid" 2>/dev/null
  true
}
trap cleanup EXIT

ours() {  # port associations
  /usr/bin/python3 -c '
import json, sys
print(json.dumps({"request": {"files": sys.argv[3:], "aet": "STORESCP", "host": "127.0.0.1",
                              "port": int(sys.argv[1]), "associations": int(sys.argv[2])}}))' \
    "$1" "$2" "${files[@]}" >"$BENCH_ROOT/args.json"
  local start=$EPOCHREALTIME
  "$INVOKE" dicom_send - <"$BENCH_ROOT/args.json" >"$BENCH_ROOT/answer.json"
  local end=$EPOCHREALTIME
  if ! grep -q "\"sent\":$COUNT," "$BENCH_ROOT/answer.json"; then
    echo "dicom_send did not store every file: $(head -c 300 "$BENCH_ROOT/answer.json")" >&2
    return 1
  fi
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", b - a}'
}

theirs() {  # port
  local start=$EPOCHREALTIME
  TCP_NODELAY=1 storescu -aec STORESCP 127.0.0.1 "$1" "${files[@]}" >/dev/null
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", b - a}'
}

echo "dicom_send vs storescu, $COUNT images ($(du -sh "$STUDY" | cut -f1)), $ROUNDS rounds"
run_storescp env TCP_NODELAY=1 storescp -aet STORESCP --fork --ignore
for link in relay loopback; do
  target=$port
  if [[ $link == relay ]]; then
    start_relay "$port"
    target=$relay_port
  fi
  one=() several=() storescu=()
  for ((round = 0; round < ROUNDS; round++)); do
    storescu+=("$(theirs "$target")")
    one+=("$(ours "$target" 1)")
    several+=("$(ours "$target" "$ASSOCIATIONS")")
  done
  [[ $link == relay ]] && stop_relay
  s=$(median "${storescu[@]}")
  o=$(median "${one[@]}")
  p=$(median "${several[@]}")
  label=$link
  [[ $link == relay ]] && label="relay $((2 * DELAY_MS)) ms"
  printf '%-14s storescu %6.3f s  ours, 1 association %6.3f s (ratio %.2f)  ours, %d associations %6.3f s (ratio %.2f)\n' \
    "$label" "$s" "$o" "$(ratio "$o" "$s")" "$ASSOCIATIONS" "$p" "$(ratio "$p" "$s")"
done
stop_storescp
