#!/usr/bin/env bash
# A DLX import of STUDIES studies of COUNT CT images each (3 of 290: about 150 MB each,
# deflate ZIP containers), downloaded from bench/dlx_paced_server.py on loopback at
# RATE_MB MB/s and sent through bench/latency_relay.py (DELAY_MS each way, 10 ms) to
# storescp --fork --ignore. Ours: the page's import in mode dicom, timed through the
# page-test harness (headless Chromium, tarvolin-invoke), from the click on import to
# the summary; the next container downloads while a study is sent. Anchor: for each
# study one after the other, `curl -o` from the same server, `bsdtar -xf` and `storescu`
# through the same relay; their sum. Alternating, ROUNDS times; prints the medians and
# the ratio ours/anchor. The containers are kept in $BENCH_ROOT/dlx-pipeline between
# runs. BENCH_INVOKE may name a tarvolin-invoke to use instead of a fresh release build;
# the page is the one built in build/ui-dist (DEDERU_UI_DIST).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ROUNDS=${ROUNDS:-3}
STUDIES=${STUDIES:-3}
COUNT=${COUNT:-290}
RATE_MB=${RATE_MB:-50}
DELAY_MS=${DELAY_MS:-10}
DATA=$BENCH_ROOT/dlx-pipeline/$STUDIES-$COUNT
WORK=$BENCH_ROOT/dlx-pipeline/work
mkdir -p "$DATA"
if [[ -n ${BENCH_INVOKE:-} ]]; then INVOKE=$BENCH_INVOKE; else build_invoke; fi
export DEDERU_UI_DIST=${DEDERU_UI_DIST:-$REPO/build/ui-dist}
[[ -f $DEDERU_UI_DIST/index.html ]] || { echo "no built page in $DEDERU_UI_DIST" >&2; exit 1; }
# Both sides go straight to the loopback server, whatever proxy the shell names.
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy

for ((s = 1; s <= STUDIES; s++)); do
  zip=$DATA/s$s.zip
  [[ -f $zip ]] && continue
  rm -rf "$DATA/study"
  /usr/bin/python3 "$REPO/bench/dicom_send_study.py" "$DATA/study/DICOM" "$COUNT"
  (cd "$DATA/study" && zip -q -r -6 "$zip.part" DICOM && mv "$zip.part" "$zip")
  rm -rf "$DATA/study"
done
containers=("$DATA"/s*.zip)
echo "DLX pipeline: $STUDIES containers of $COUNT CT images ($(du -ch "${containers[@]}" | tail -1 | cut -f1) in all)," \
  "$RATE_MB MB/s download, $((2 * DELAY_MS)) ms round trip to the node, $ROUNDS rounds"

server_pid=
cleanup() {
  for pid in $relay_pid $server_pid $scp_pid; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

run_storescp env TCP_NODELAY=1 storescp -aet STORESCP --fork --ignore
start_relay "$port"

pairs=()
for ((s = 1; s <= STUDIES; s++)); do pairs+=("s$s=$DATA/s$s.zip"); done
# Bash keeps one coprocess at a time: the server tells its port through a file.
: >"$BENCH_ROOT/dlx-server.out"
/usr/bin/python3 "$REPO/bench/dlx_paced_server.py" "$RATE_MB" "${pairs[@]}" >"$BENCH_ROOT/dlx-server.out" &
server_pid=$!
server_port=
for _ in $(seq 100); do
  read -r ready server_port <"$BENCH_ROOT/dlx-server.out" 2>/dev/null && [[ $ready == ready ]] && break
  sleep 0.05
done
[[ -n $server_port ]] || { echo "the DLX server did not start" >&2; exit 1; }
base=http://127.0.0.1:$server_port

seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.3f", b - a}'; }

# The anchor: each study downloaded, unpacked and sent before the next, as one would by hand.
anchor() {
  local start=$EPOCHREALTIME
  for ((s = 1; s <= STUDIES; s++)); do
    rm -rf "$WORK" && mkdir -p "$WORK/out"
    curl -sSf -H "Authorization: Bearer JWT-1" -o "$WORK/s$s.zip" "$base/dlx/v1/download/s$s"
    bsdtar -xf "$WORK/s$s.zip" -C "$WORK/out"
    TCP_NODELAY=1 storescu -aec STORESCP 127.0.0.1 "$relay_port" "$WORK"/out/DICOM/*.dcm >/dev/null
  done
  rm -rf "$WORK"
  seconds_since "$start"
}

ours() {
  rm -rf "$WORK" && mkdir -p "$WORK"
  DEDERU_INVOKE=$INVOKE DLX_LINK=$base/share/TOK1 DLX_STUDIES=$STUDIES NODE_PORT=$relay_port WORK_ROOT=$WORK \
    node "$REPO/bench/dlx_pipeline.mjs"
  # Every container was sent and filed: none is left in the work folder.
  [[ $(find "$WORK/history" -name '*.zip' | wc -l) == "$STUDIES" ]] || { echo "not every container filed" >&2; return 1; }
  rm -rf "$WORK"
}

a=() o=() r=()
for ((round = 0; round < ROUNDS; round++)); do
  a+=("$(anchor)")
  o+=("$(ours)")
  r+=("$(ratio "${o[-1]}" "${a[-1]}")")
  echo "round $round: ours ${o[-1]} s, curl + bsdtar + storescu ${a[-1]} s, ratio ${r[-1]}"
done
printf 'median: ours %.3f s, curl + bsdtar + storescu %.3f s, ratio %.2f (median of the rounds %.2f)\n' \
  "$(median "${o[@]}")" "$(median "${a[@]}")" "$(ratio "$(median "${o[@]}")" "$(median "${a[@]}")")" "$(median "${r[@]}")"
