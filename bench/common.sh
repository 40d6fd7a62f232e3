# Shared by the benchmarks: a release build of tarvolin-invoke and small statistics.
BENCH_ROOT=${BENCH_ROOT:-/tmp/dederu-bench}
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BENCH_BUILD:-$REPO/build-bench}

# BENCH_PROGRESS=1 runs our command as a job that reports progress, as the page calls
# it: JOB_KEY is the extra argument key. The progress lines go to standard error
# (redirect it to leave them out of the output).
JOB_KEY=${BENCH_PROGRESS:+,\"jobId\":\"bench\"}

build_invoke() {
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDEDERU_BUILD_TESTS=OFF \
    -DDEDERU_WITH_WINDOW=OFF >/dev/null && cmake --build "$BUILD" --target tarvolin-invoke >/dev/null
  INVOKE=$BUILD/tarvolin-invoke
}

# Wall seconds, peak resident kilobytes and CPU seconds (user + system) of one
# command: "SECONDS KB CPU". On a shared machine the CPU figure is the steadier one.
measure() {
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%M %U %S" -o "$BENCH_ROOT/time.out" "$@" >/dev/null || return 1
  local end=$EPOCHREALTIME
  read -r kb user sys < <(tail -1 "$BENCH_ROOT/time.out")
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}') $kb $(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {print (b > 0) ? a / b : 0}'; }

# Median of the numbers given as arguments.
median() {
  printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# storescp on a free loopback port ($port), started by run_storescp with its whole
# command line and the port last, ready once it accepts a connection; stop_storescp
# ends it. The benchmark's exit trap should end one left running (scp_pid).
scp_pid=
run_storescp() {  # command...
  port=$(free_port)
  "$@" "$port" >/dev/null 2>&1 &
  scp_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "storescp did not start" >&2
  return 1
}

stop_storescp() {
  kill "$scp_pid" && wait "$scp_pid" 2>/dev/null || true
  scp_pid=
}

# bench/latency_relay.py on a free loopback port ($relay_port) in front of the target
# port, holding each chunk DELAY_MS each way; ready once it says so. The benchmark's exit
# trap should end one left running (relay_pid).
relay_pid=
start_relay() {  # target port
  relay_port=$(free_port)
  coproc RELAY { exec /usr/bin/python3 "$REPO/bench/latency_relay.py" "$relay_port" "$1" "$DELAY_MS"; }
  relay_pid=$RELAY_PID
  local ready
  read -r ready <&"${RELAY[0]}"
  [[ $ready == ready ]]
}

stop_relay() {
  kill "$relay_pid" && wait "$relay_pid" 2>/dev/null || true
  relay_pid=
}

# COUNT CT images of one study in $STUDY, made once and kept for the next run.
make_study() {
  if [[ ! -f $STUDY/.complete ]]; then
    rm -rf "$STUDY"
    /usr/bin/python3 "$REPO/bench/dicom_send_study.py" "$STUDY" "$COUNT"
    touch "$STUDY/.complete"
  fi
}
