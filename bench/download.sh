#!/usr/bin/env bash
# Download: dlx_download_to_file against `curl -o`, the same 2 GB file from a local
# static server (busybox httpd on 127.0.0.1), alternating. Source and targets live in
# /dev/shm so the disk does not set the pace. Prints the median ratio ours/curl and
# our peak resident memory. BENCH_INVOKE may name a tarvolin-invoke to use instead of
# a fresh release build; SIZE_MB changes the file size.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ROUNDS=${ROUNDS:-5}
SIZE_MB=${SIZE_MB:-2048}
SHM=${BENCH_SHM:-/dev/shm/dederu-bench-download}
mkdir -p "$BENCH_ROOT" "$SHM/www" "$SHM/out"
if [[ -n ${BENCH_INVOKE:-} ]]; then
  INVOKE=$BENCH_INVOKE
else
  build_invoke
fi
# Both tools go straight to the loopback server, whatever proxy the shell names.
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy

server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  rm -rf "$SHM"
}
trap cleanup EXIT

file=$SHM/www/study.zip
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$file"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
busybox httpd -f -p "127.0.0.1:$port" -h "$SHM/www" &
server_pid=$!
for _ in $(seq 50); do
  curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/study.zip" && break
  sleep 0.1
done
url="http://127.0.0.1:$port/study.zip"
args="{\"url\":\"$url\",\"outputDir\":\"$SHM/out\",\"filename\":\"ours.zip\"$JOB_KEY}"
want=$(stat -c %s "$file")

# Each output is checked and removed right after its run, and the order alternates, so
# neither tool runs with the other's 2 GB still in memory or always goes first.
run_curl() {
  read -r c_s _ < <(measure curl -s -o "$SHM/out/curl.zip" "$url")
  check "$SHM/out/curl.zip" curl
}
run_ours() {
  read -r o_s o_kb _ < <(measure "$INVOKE" dlx_download_to_file "$args")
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
  ratios+=("$(ratio "$o_s" "$c_s")")
  ((o_kb > ours_rss)) && ours_rss=$o_kb
  echo "round $r: ours ${o_s}s ($(awk -v s="$o_s" -v m="$SIZE_MB" 'BEGIN {printf "%.2f", m / 1024 / s}') GB/s), curl ${c_s}s"
done
echo "download median ratio ours/curl: $(median "${ratios[@]}")"
echo "download peak RSS ours: $((ours_rss / 1024)) MB"
