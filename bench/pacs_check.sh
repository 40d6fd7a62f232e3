#!/usr/bin/env bash
# The check at the PACS after a send, against the send itself: dicom_send of one study of
# COUNT CT images (default 2,000, SIDE x SIDE pixels, default 128: about 33 KB each) into
# Orthanc, then dicom_verify_study of the same study with every SOP Instance UID sent, as
# the page asks it once the send has ended. Orthanc runs with its own configuration,
# index and storage in BENCH_ROOT, on free loopback ports; the study is deleted through
# its REST API before each round, so that every send stores it anew. Prints the median
# wall and CPU times of each and the ratio check/send. ROUNDS sets the rounds,
# BENCH_INVOKE a tarvolin-invoke to use instead of a fresh release build.
set -euo pipefail
BENCH_ROOT=${BENCH_ROOT:-/tmp/dederu-bench/pacs-check}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ROUNDS=${ROUNDS:-3}
COUNT=${COUNT:-2000}
SIDE=${SIDE:-128}
STUDY=$BENCH_ROOT/study-$COUNT-$SIDE
mkdir -p "$BENCH_ROOT"
if [[ -n ${BENCH_INVOKE:-} ]]; then INVOKE=$BENCH_INVOKE; else build_invoke; fi

if [[ ! -f $STUDY/.complete ]]; then
  rm -rf "$STUDY"
  /usr/bin/python3 "$REPO/bench/dicom_send_study.py" "$STUDY" "$COUNT" "$SIDE"
  touch "$STUDY/.complete"
fi

orthanc_dir=$BENCH_ROOT/orthanc
rm -rf "$orthanc_dir"
mkdir -p "$orthanc_dir"
dicom_port=$(free_port)
http_port=$(free_port)
cat >"$orthanc_dir/orthanc.json" <<JSON
{"Name": "dederu-bench", "StorageDirectory": "$orthanc_dir/storage", "IndexDirectory": "$orthanc_dir/storage",
 "DicomAet": "ORTHANC", "DicomPort": $dicom_port, "HttpPort": $http_port, "RemoteAccessAllowed": false,
 "AuthenticationEnabled": false, "DicomCheckCalledAet": false, "DicomAlwaysAllowFind": true,
 "DicomAlwaysAllowStore": true, "Plugins": [], "StorageCompression": false}
JSON
orthanc_pid=
cleanup() { [[ -n $orthanc_pid ]] && kill "$orthanc_pid" 2>/dev/null && wait "$orthanc_pid" 2>/dev/null; }
trap cleanup EXIT
/usr/sbin/Orthanc "$orthanc_dir/orthanc.json" >"$orthanc_dir/orthanc.log" 2>&1 &
orthanc_pid=$!
rest="http://127.0.0.1:$http_port"
for _ in $(seq 600); do
  curl -sf "$rest/system" >/dev/null 2>&1 && (exec 3<>"/dev/tcp/127.0.0.1/$dicom_port") 2>/dev/null && break
  sleep 0.1
done
curl -sf "$rest/system" >/dev/null || { echo "Orthanc did not start" >&2; exit 1; }

# The send's request and the check's, with the study's UIDs read from the files.
/usr/bin/python3 - "$dicom_port" "$BENCH_ROOT" "$STUDY" <<'PY'
import json, sys
from pathlib import Path
import pydicom
port, out, folder = int(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
files = sorted(str(p) for p in folder.glob("*.dcm"))
sops, study = [], None
for path in files:
    ds = pydicom.dcmread(path, stop_before_pixels=True)
    sops.append(str(ds.SOPInstanceUID))
    study = str(ds.StudyInstanceUID)
node = {"aet": "ORTHANC", "host": "127.0.0.1", "port": port}
(out / "send.json").write_text(json.dumps({"request": {"files": files, **node}}))
(out / "check.json").write_text(json.dumps(
    {"request": {**node, "studyInstanceUID": study, "sopInstanceUIDs": sops}}))
(out / "study-uid").write_text(study)
PY
study_uid=$(cat "$BENCH_ROOT/study-uid")

run() {  # command request answer-pattern
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%M %U %S" -o "$BENCH_ROOT/time.out" "$INVOKE" "$1" - \
    <"$BENCH_ROOT/$2.json" >"$BENCH_ROOT/answer.json"
  local end=$EPOCHREALTIME
  grep -q "$3" "$BENCH_ROOT/answer.json" || {
    echo "$1: unexpected answer: $(head -c 300 "$BENCH_ROOT/answer.json")" >&2
    return 1
  }
  read -r kb user sys < <(tail -1 "$BENCH_ROOT/time.out")
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}') $kb $(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')"
}

send_wall=() send_cpu=() check_wall=() check_cpu=() check_kb=0
for _ in $(seq "$ROUNDS"); do
  for id in $(curl -sf -X POST "$rest/tools/lookup" -d "$study_uid" |
    /usr/bin/python3 -c 'import json, sys; print(" ".join(x["ID"] for x in json.load(sys.stdin)))'); do
    curl -sf -X DELETE "$rest/studies/$id" >/dev/null
  done
  read -r wall kb cpu < <(run dicom_send send "\"sent\":$COUNT,")
  send_wall+=("$wall") send_cpu+=("$cpu")
  read -r wall kb cpu < <(run dicom_verify_study check '"confirmed":true')
  check_wall+=("$wall") check_cpu+=("$cpu")
  ((kb > check_kb)) && check_kb=$kb
done
sw=$(median "${send_wall[@]}") sc=$(median "${send_cpu[@]}")
cw=$(median "${check_wall[@]}") cc=$(median "${check_cpu[@]}")
echo "$COUNT CT images ${SIDE}x${SIDE}, one study, Orthanc, $ROUNDS rounds (medians)"
echo "send:  wall ${sw}s, cpu ${sc}s"
echo "check: wall ${cw}s, cpu ${cc}s, peak ${check_kb} KB"
echo "ratio check/send: wall $(ratio "$cw" "$sw"), cpu $(ratio "$cc" "$sc")"
