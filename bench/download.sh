#!/usr/bin/env bash
# Download: dlx_download_to_file against `curl -o`, the same 2 GB file from a local
# static server (busybox httpd on 127.0.0.1), alternating. Source and targets live in
# /dev/shm so the disk does not set the pace. Prints the median ratio ours/curl and
# our peak resident memory. BENCH_INVOKE may name a tarvolin-invoke to use instead of
# a fresh release build; SIZE_MB changes the file size.
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD:-$REPO/build-bench}
BENCH_ROOT=${BENCH_ROOT:-/tmp/dederu-bench}
ROUNDS=${ROUNDS:-5}
SIZE_MB=${SIZE_MB:-2048}
SHM=${BENCH_SHM:-/dev/shm/dederu-bench-download}
mkdir -p "$BENCH_ROOT" "$SHM/www" "$SHM/out"
if [[ -n ${BENCH_INVOKE:-} ]]; then
  INVOKE=$BENCH_INVOKE
else
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDEDERU_BUILD_TESTS=OFF \
    -DDEDERU_WITH_WINDOW=OFF >/dev/null && cmake --build "$BUILD" --target tarvolin-invoke >/dev/null
  INVOKE=$BUILD/tarvolin-invoke
fi

# Wall seconds and peak resident kilobytes of one command: "SECONDS KB".
measure() {
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$BENCH_ROOT/download-time.out" "$@" >/dev/null || return 1
  local end=$EPOCHREALTIME
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}') $(tail -1 "$BENCH_ROOT/download-time.out")"
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'
}

server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  rm -rf "$SHM"
}
trap cleanup EXIT

file=$SHM/www/study.zip
if [[ ! -f $file ]] || (($(stat -c %s "$file") != SIZE_MB * 1024 * 1024)); then
  head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$file"
fi

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
busybox httpd -f -p "127.0.0.1:$port" -h "$SHM/www" &
server_pid=$!
for _ in $(seq 50); do
  curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/study.zip" && break
  sleep 0.1
done
url="http://127.0.0.1:$port/study.zip"
args="{\"url\":\"$url\",\"outputDir\":\"$SHM/out\",\"filename\":\"ours.zip\"}"
want=$(stat -c %s "$file")

# Each output is checked and removed right after its run, and the order alternates, so
# neither tool runs with the other's 2 GB still in memory or always goes first.
run_curl() {
  read -r c_s _ < <(measure curl -s -o "$SHM/out/curl.zip" "$url")
  check "$SHM/out/curl.zip" curl
}
run_ours() {
  read -r o_s o_kb < <(measure "$INVOKE" dlx_download_to_file "$args")
  check "$SHM/out/ours.zip" ours
}
check() {
  local got
  got=$(stat -c %s "$1")
  ((got == want)) || { echo "$2 wrote $got bytes, expected $want" >&2; exit 1; }
  if [[ $2 == ours ]]; then
    cmp -s "$1" "$file" || { echo "our download differs from the source" >&2; exit 1; }
  fi
  rm -f "$1"
}

ratios=()
ours_rss=0
for ((r = 0; r < ROUNDS; r++)); do
  if ((r % 2)); then run_ours; run_curl; else run_curl; run_ours; fi
  ratios+=("$(awk -v a="$o_s" -v b="$c_s" 'BEGIN {print a / b}')")
  ((o_kb > ours_rss)) && ours_rss=$o_kb
  echo "round $r: ours ${o_s}s ($(awk -v s="$o_s" -v m="$SIZE_MB" 'BEGIN {printf "%.2f", m / 1024 / s}') GB/s), curl ${c_s}s"
done
echo "download median ratio ours/curl: $(median "${ratios[@]}")"
echo "download peak RSS ours: $((ours_rss / 1024)) MB"
