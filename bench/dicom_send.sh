#!/usr/bin/env bash
# C-STORE: dicom_send against DCMTK's storescu, the same study of 1000 CT images
# (512 x 512, about 520 KB each, Explicit VR Little Endian) into the same storescp on
# loopback, alternating, in three settings:
#   ignore  storescp --ignore with TCP_NODELAY=1
#   tmpfs   storescp writing into a folder on /dev/shm with TCP_NODELAY=1
#   nagle   storescp --ignore as shipped (Nagle's algorithm on)
# storescu always gets TCP_NODELAY=1. Prints the median wall times, the ratio
# ours/storescu and our peak resident memory. ROUNDS sets the runs per tool (the
# nagle setting runs storescu NAGLE_ROUNDS times: about 50 s each); COUNT the number
# of images; BENCH_INVOKE a tarvolin-invoke to use instead of a fresh release build.
set -euo pipefail
BENCH_ROOT=${BENCH_ROOT:-/tmp/dederu-bench/dicom}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ROUNDS=${ROUNDS:-5}
NAGLE_ROUNDS=${NAGLE_ROUNDS:-1}
COUNT=${COUNT:-1000}
STUDY=$BENCH_ROOT/study-$COUNT
SHM=${BENCH_SHM:-/dev/shm/dederu-bench-dicom}
mkdir -p "$BENCH_ROOT"
if [[ -n ${BENCH_INVOKE:-} ]]; then INVOKE=$BENCH_INVOKE; else build_invoke; fi

make_study
files=("$STUDY"/*.dcm)

cleanup() {
  [[ -n $scp_pid ]] && kill "$scp_pid" 2>/dev/null && wait "$scp_pid" 2>/dev/null
  rm -rf "$SHM"
}
trap cleanup EXIT

start_storescp() {  # setting
  local args=(--ignore)
  local env_args=(TCP_NODELAY=1)
  case $1 in
    tmpfs) rm -rf "$SHM" && mkdir -p "$SHM" && args=(-od "$SHM") ;;
    nagle) env_args=(-u TCP_NODELAY) ;;
  esac
  run_storescp env "${env_args[@]}" storescp -aet STORESCP "${args[@]}"
}

ours() {
  /usr/bin/python3 -c '
import json, os, sys
args = {"request": {"files": sys.argv[2:], "aet": "STORESCP", "host": "127.0.0.1",
                    "port": int(sys.argv[1])}}
if os.environ.get("BENCH_PROGRESS"):
    args["jobId"] = "bench"
print(json.dumps(args))' "$port" "${files[@]}" >"$BENCH_ROOT/dicom-args.json"
  local answer
  answer=$(measure_stdin "$BENCH_ROOT/dicom-args.json" "$INVOKE" dicom_send -)
  if ! grep -q "\"sent\":$COUNT," "$BENCH_ROOT/dicom-answer.json"; then
    echo "dicom_send did not store every file: $(head -c 300 "$BENCH_ROOT/dicom-answer.json")" >&2
    return 1
  fi
  echo "$answer"
}

# Like measure, with standard input from a file and the answer kept.
measure_stdin() {
  local input=$1
  shift
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%M %U %S" -o "$BENCH_ROOT/time.out" "$@" <"$input" >"$BENCH_ROOT/dicom-answer.json"
  local end=$EPOCHREALTIME
  read -r kb user sys < <(tail -1 "$BENCH_ROOT/time.out")
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}') $kb $(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')"
}

theirs() {
  TCP_NODELAY=1 measure storescu -aec STORESCP 127.0.0.1 "$port" "${files[@]}"
}

clear_output() {
  if [[ $1 == tmpfs ]]; then find "$SHM" -type f -delete; fi
}

echo "dicom_send vs storescu, $COUNT images ($(du -sh "$STUDY" | cut -f1)), $ROUNDS rounds"
for setting in ${SETTINGS:-ignore tmpfs nagle}; do
  start_storescp "$setting"
  our_times=() their_times=() our_cpu=() their_cpu=() peak=0
  their_rounds=$ROUNDS
  [[ $setting == nagle ]] && their_rounds=$NAGLE_ROUNDS
  for ((round = 0; round < ROUNDS; round++)); do
    read -r t kb cpu < <(ours)
    our_times+=("$t")
    our_cpu+=("$cpu")
    ((kb > peak)) && peak=$kb
    clear_output "$setting"
    if ((round < their_rounds)); then
      read -r t _ cpu < <(theirs)
      their_times+=("$t")
      their_cpu+=("$cpu")
      clear_output "$setting"
    fi
  done
  stop_storescp
  ours_median=$(median "${our_times[@]}")
  theirs_median=$(median "${their_times[@]}")
  ratio=$(awk -v a="$ours_median" -v b="$theirs_median" 'BEGIN {printf "%.2f", a / b}')
  printf '%-7s ours %6.3f s  storescu %7.3f s  ratio %s  our peak RSS %d KB  CPU ours %.2f s storescu %.2f s\n' \
    "$setting" "$ours_median" "$theirs_median" "$ratio" "$peak" "$(median "${our_cpu[@]}")" \
    "$(median "${their_cpu[@]}")"
done
