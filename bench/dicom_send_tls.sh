#!/usr/bin/env bash
# C-STORE over TLS: dicom_send against DCMTK's storescu +tls, the same study of 300 CT
# images (512 x 512, about 520 KB each) into the same storescp +tls --fork on loopback
# (which requires the client's certificate, throws the data away and has TCP_NODELAY=1),
# alternating; then dicom_send over TLS against dicom_send over plain TCP into a plain
# storescp --fork set up alike. Ours runs with one association and with ASSOCIATIONS
# side by side (4, the settings' default). The certificates are made with the `openssl`
# command. Prints the median wall times, the ratios (targets: at most 0.7 against
# storescu +tls, at most 1.3 against plain TCP), the CPU medians and the TLS version
# agreed. ROUNDS sets the runs per tool, COUNT the number of images, BENCH_INVOKE a
# tarvolin-invoke to use instead of a fresh release build.
set -euo pipefail
BENCH_ROOT=${BENCH_ROOT:-/tmp/dederu-bench/dicom-tls}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ROUNDS=${ROUNDS:-5}
COUNT=${COUNT:-300}
ASSOCIATIONS=${ASSOCIATIONS:-4}
STUDY=$BENCH_ROOT/study-$COUNT
PKI=$BENCH_ROOT/pki
mkdir -p "$BENCH_ROOT"
if [[ -n ${BENCH_INVOKE:-} ]]; then INVOKE=$BENCH_INVOKE; else build_invoke; fi

make_study
files=("$STUDY"/*.dcm)

if [[ ! -f $PKI/client.pem ]]; then
  rm -rf "$PKI" && mkdir -p "$PKI"
  (
    cd "$PKI"
    openssl req -x509 -newkey rsa:2048 -noenc -keyout ca.key -out ca.pem -days 30 -subj "/CN=Bench CA"
    openssl req -newkey rsa:2048 -noenc -keyout server.key -out server.pem -CA ca.pem -CAkey ca.key \
      -days 30 -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
    openssl req -newkey rsa:2048 -noenc -keyout client.key -out client.pem -CA ca.pem -CAkey ca.key \
      -days 30 -subj "/CN=DEDERU"
  ) >/dev/null 2>&1
fi

trap '[[ -n $scp_pid ]] && kill "$scp_pid" 2>/dev/null && wait "$scp_pid" 2>/dev/null' EXIT

# tls: true for TLS with our certificate, false for plain TCP.
ours() {  # tls associations
  /usr/bin/python3 -c '
import json, os, sys
pki, port, tls, links = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "true", int(sys.argv[4])
args = {"request": {"files": sys.argv[5:], "aet": "STORESCP", "host": "127.0.0.1", "port": port,
                    "associations": links}}
if tls:
    args["request"]["tls"] = {"caFile": f"{pki}/ca.pem", "certFile": f"{pki}/client.pem",
                              "keyFile": f"{pki}/client.key"}
if os.environ.get("BENCH_PROGRESS"):
    args["jobId"] = "bench"
print(json.dumps(args))' "$PKI" "$port" "$1" "$2" "${files[@]}" >"$BENCH_ROOT/args.json"
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%U %S" -o "$BENCH_ROOT/time.out" "$INVOKE" dicom_send - <"$BENCH_ROOT/args.json" \
    >"$BENCH_ROOT/answer.json"
  local end=$EPOCHREALTIME
  if ! grep -q "\"sent\":$COUNT," "$BENCH_ROOT/answer.json"; then
    echo "dicom_send did not store every file: $(head -c 300 "$BENCH_ROOT/answer.json")" >&2
    return 1
  fi
  wall_and_cpu "$start" "$end"
}

# "WALL CPU" of the command just timed into time.out.
wall_and_cpu() {  # start end
  read -r user sys < <(tail -1 "$BENCH_ROOT/time.out")
  awk -v a="$1" -v b="$2" -v u="$user" -v s="$sys" 'BEGIN {printf "%.3f %.2f\n", b - a, u + s}'
}

theirs() {
  local start=$EPOCHREALTIME
  TCP_NODELAY=1 /usr/bin/time -f "%U %S" -o "$BENCH_ROOT/time.out" storescu +tls "$PKI/client.key" \
    "$PKI/client.pem" +cf "$PKI/ca.pem" -aec STORESCP 127.0.0.1 "$port" "${files[@]}" >/dev/null 2>&1
  local end=$EPOCHREALTIME
  wall_and_cpu "$start" "$end"
}

tls_scp=(env TCP_NODELAY=1 storescp -aet STORESCP --fork --ignore +tls "$PKI/server.key"
  "$PKI/server.pem" +cf "$PKI/ca.pem" -rc)
plain_scp=(env TCP_NODELAY=1 storescp -aet STORESCP --fork --ignore)

load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "dicom_send over TLS, $COUNT images ($(du -sh "$STUDY" | cut -f1)), $ROUNDS rounds"
run_storescp "${tls_scp[@]}"
version=$(echo "{\"request\":{\"aet\":\"STORESCP\",\"host\":\"127.0.0.1\",\"port\":$port,\"tls\":{\"caFile\":\"$PKI/ca.pem\",\"certFile\":\"$PKI/client.pem\",\"keyFile\":\"$PKI/client.key\"}}}" |
  "$INVOKE" dicom_echo - | sed -n 's/.*"message":"\([^"]*\)".*/\1/p')
declare -A wall cpu
add() {  # name "WALL CPU"
  read -r t c <<<"$2"
  wall[$1]+=" $t" cpu[$1]+=" $c"
}
for ((round = 0; round < ROUNDS; round++)); do
  add tls1 "$(ours true 1)"
  add storescu "$(theirs)"
  add tlsN "$(ours true "$ASSOCIATIONS")"
done
stop_storescp

run_storescp "${plain_scp[@]}"
for ((round = 0; round < ROUNDS; round++)); do
  add plain1 "$(ours false 1)"
  add plainN "$(ours false "$ASSOCIATIONS")"
done
stop_storescp

m() { median ${wall[$1]}; }
c() { median ${cpu[$1]}; }
r() { awk -v a="$(m "$1")" -v b="$(m "$2")" 'BEGIN {printf "%.2f", a / b}'; }
printf 'echo: %s; load average before: %s\n' "$version" "$load"
printf 'storescu +tls                %6.3f s  CPU %.2f s\n' "$(m storescu)" "$(c storescu)"
printf 'ours over TLS, 1 association %6.3f s  CPU %.2f s  against storescu +tls %s, against plain %s\n' \
  "$(m tls1)" "$(c tls1)" "$(r tls1 storescu)" "$(r tls1 plain1)"
printf 'ours over TLS, %d associations %6.3f s  CPU %.2f s  against storescu +tls %s (target at most 0.7), against plain %s (target at most 1.3)\n' \
  "$ASSOCIATIONS" "$(m tlsN)" "$(c tlsN)" "$(r tlsN storescu)" "$(r tlsN plainN)"
printf 'ours over plain TCP          %6.3f s  CPU %.2f s (1 association), %6.3f s CPU %.2f s (%d)\n' \
  "$(m plain1)" "$(c plain1)" "$(m plainN)" "$(c plainN)" "$ASSOCIATIONS"
