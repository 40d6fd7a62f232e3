#!/usr/bin/env bash
# C-STORE under the practice's patient: dicom_send of the same 300 CT images (512 x 512,
# Explicit VR Little Endian) with `patient` and without it, alternating, into one
# storescp --ignore on loopback. Prints the median wall and CPU times and the ratio
# with/without (target: at most 1.3). ROUNDS sets the runs per setting, COUNT the
# images, BENCH_INVOKE a tarvolin-invoke to use instead of a fresh release build.
set -euo pipefail
BENCH_ROOT=${BENCH_ROOT:-/tmp/dederu-bench/dicom-patient}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ROUNDS=${ROUNDS:-5}
COUNT=${COUNT:-300}
STUDY=$BENCH_ROOT/study-$COUNT
mkdir -p "$BENCH_ROOT"
if [[ -n ${BENCH_INVOKE:-} ]]; then INVOKE=$BENCH_INVOKE; else build_invoke; fi

make_study

cleanup() { [[ -n $scp_pid ]] && kill "$scp_pid" 2>/dev/null && wait "$scp_pid" 2>/dev/null; }
trap cleanup EXIT
run_storescp env TCP_NODELAY=1 storescp -aet STORESCP --ignore

for setting in plain patient; do
  /usr/bin/python3 -c '
import json, sys
request = {"files": sys.argv[3:], "aet": "STORESCP", "host": "127.0.0.1", "port": int(sys.argv[1])}
if sys.argv[2] == "patient":
    request["patient"] = {"patientId": "P-000318", "patientName": "Müller^Hans",
                          "patientBirthDate": "19600201", "patientSex": "M"}
print(json.dumps({"request": request}))' "$port" "$setting" "$STUDY"/*.dcm >"$BENCH_ROOT/$setting.json"
done

run() {  # setting
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%M %U %S" -o "$BENCH_ROOT/time.out" "$INVOKE" dicom_send - \
    <"$BENCH_ROOT/$1.json" >"$BENCH_ROOT/answer.json"
  local end=$EPOCHREALTIME
  grep -q "\"sent\":$COUNT," "$BENCH_ROOT/answer.json" || {
    echo "$1: not every file stored: $(head -c 300 "$BENCH_ROOT/answer.json")" >&2
    return 1
  }
  read -r kb user sys < <(tail -1 "$BENCH_ROOT/time.out")
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}') $kb $(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')"
}

plain_wall=() plain_cpu=() patient_wall=() patient_cpu=() patient_kb=0
for _ in $(seq "$ROUNDS"); do
  read -r wall kb cpu < <(run plain)
  plain_wall+=("$wall") plain_cpu+=("$cpu")
  read -r wall kb cpu < <(run patient)
  patient_wall+=("$wall") patient_cpu+=("$cpu")
  ((kb > patient_kb)) && patient_kb=$kb
done
pw=$(median "${plain_wall[@]}") pc=$(median "${plain_cpu[@]}")
qw=$(median "${patient_wall[@]}") qc=$(median "${patient_cpu[@]}")
echo "$COUNT CT images, $ROUNDS rounds (medians)"
echo "without patient: wall ${pw}s, cpu ${pc}s"
echo "with patient:    wall ${qw}s, cpu ${qc}s, peak ${patient_kb} KB"
echo "ratio with/without: wall $(ratio "$qw" "$pw"), cpu $(ratio "$qc" "$pc") (target <= 1.3)"
