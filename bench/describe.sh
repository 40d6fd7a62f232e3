#!/usr/bin/env bash
# Header description: describe_dicom_files over 10,000 CT files of 512 x 512 against
# DCMTK's dcmdump reading the same elements (-M, stopping before the pixel data, +U8),
# alternating, warm cache. Prints both times, their median ratio and peak memory,
# and our peak memory for a tenth of the files, to show that it stays flat.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ROUNDS=${ROUNDS:-5}
COUNT=${COUNT:-10000}
TREE=$BENCH_ROOT/describe-ct
mkdir -p "$BENCH_ROOT"
build_invoke

if [[ ! -f $TREE/.complete-$COUNT ]]; then
  rm -rf "$TREE"
  /usr/bin/python3 - "$TREE" "$COUNT" <<'PY'
import os, sys
import numpy as np
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

root, count = sys.argv[1], int(sys.argv[2])
CT = "1.2.840.10008.5.1.4.1.1.2"
def template(number):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = CT
    meta.MediaStorageSOPInstanceUID = f"1.2.826.0.1.3680043.10.9.1.1{number:08d}"
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset("ct", {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SpecificCharacterSet = "ISO_IR 100"
    ds.ImageType = ["ORIGINAL", "PRIMARY", "AXIAL"]
    ds.SOPClassUID = CT
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyDate, ds.StudyTime, ds.AccessionNumber = "20240105", "093000", "A4711"
    ds.Modality, ds.Manufacturer = "CT", "Bench"
    ds.ReferringPhysicianName = "Doktor^Dora"
    ds.StudyDescription, ds.SeriesDescription = "CT Thorax", "Weichteil 1.0"
    ds.PatientName, ds.PatientID = "Müller^Jürgen", "4711"
    ds.PatientBirthDate, ds.PatientSex = "19700203", "M"
    ds.SliceThickness, ds.KVP = "1.0", "120"
    ds.StudyInstanceUID = f"1.2.826.0.1.3680043.10.9.2.1{number // 1000:04d}"
    ds.SeriesInstanceUID = f"1.2.826.0.1.3680043.10.9.3.1{number // 1000:04d}{number // 250 % 4}"
    ds.StudyID, ds.SeriesNumber, ds.InstanceNumber = "1", number // 250 % 4 + 1, number % 250 + 1
    ds.ImagePositionPatient = ["-250.0", "-250.0", f"{number:.1f}"]
    ds.ImageOrientationPatient = ["1", "0", "0", "0", "1", "0"]
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.Rows = ds.Columns = 512
    ds.PixelSpacing = ["0.7", "0.7"]
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
    ds.WindowCenter, ds.WindowWidth = "40", "400"
    ds.RescaleIntercept, ds.RescaleSlope = "-1024", "1"
    ds.PixelData = np.random.default_rng(number).integers(0, 4095, (512, 512), np.uint16).tobytes()
    ds.is_little_endian, ds.is_implicit_VR = True, False
    return ds

os.makedirs(root)
# One image written by pydicom; the others are its bytes with their own numbers in
# the (equal-length) UIDs, which is what a CT series looks like to a header reader.
first = template(0)
first.save_as(os.path.join(root, "template.dcm"), write_like_original=False)
data = open(os.path.join(root, "template.dcm"), "rb").read()
os.remove(os.path.join(root, "template.dcm"))
for n in range(count):
    folder = os.path.join(root, f"S{n // 1000:02d}")
    os.makedirs(folder, exist_ok=True)
    out = data.replace(b"10.9.1.100000000", f"10.9.1.1{n:08d}".encode())
    out = out.replace(b"10.9.2.10000", f"10.9.2.1{n // 1000:04d}".encode())
    out = out.replace(b"10.9.3.100000", f"10.9.3.1{n // 1000:04d}{n // 250 % 4}".encode())
    with open(os.path.join(folder, f"IM{n:06d}"), "wb") as f:
        f.write(out)
open(os.path.join(root, f".complete-{count}"), "w").close()
PY
fi

find "$TREE" -name 'IM*' | sort >"$BENCH_ROOT/describe-files"
TENTH=$BENCH_ROOT/describe-files-tenth
head -n $((COUNT / 10)) "$BENCH_ROOT/describe-files" >"$TENTH"
to_args() { /usr/bin/python3 -c 'import json,sys; print(json.dumps({"paths": sys.stdin.read().split("\n")[:-1]}))' <"$1"; }
to_args "$BENCH_ROOT/describe-files" >"$BENCH_ROOT/describe-args.json"
to_args "$TENTH" >"$BENCH_ROOT/describe-args-tenth.json"

TAGS=(PatientName PatientID PatientBirthDate PatientSex StudyInstanceUID StudyDate StudyTime
  StudyDescription AccessionNumber ReferringPhysicianName SeriesInstanceUID SeriesNumber
  SeriesDescription Modality SOPClassUID NumberOfFrames)
PRINT=()
for tag in "${TAGS[@]}"; do PRINT+=(+P "$tag"); done
PRINT_TAGS="${PRINT[*]}"

# dcmdump over the same files in one process per 2,000 paths, as xargs hands them out.
anchor_run() { measure bash -c "xargs -a '$BENCH_ROOT/describe-files' -n 2000 dcmdump -q -M +U8 +sb PixelData $PRINT_TAGS"; }
ours_run() { measure bash -c "'$INVOKE' describe_dicom_files - <'$1'"; }

ours_run "$BENCH_ROOT/describe-args.json" >/dev/null  # warm the cache
ratios=()
cpu_ratios=()
ours_times=()
ours_cpus=()
ours_rss=0
anchor_rss=0
for ((r = 0; r < ROUNDS; r++)); do
  read -r a_s a_kb a_cpu < <(anchor_run)
  read -r o_s o_kb o_cpu < <(ours_run "$BENCH_ROOT/describe-args.json")
  ratios+=("$(ratio "$o_s" "$a_s")")
  cpu_ratios+=("$(ratio "$o_cpu" "$a_cpu")")
  ours_times+=("$o_s")
  ours_cpus+=("$o_cpu")
  ((o_kb > ours_rss)) && ours_rss=$o_kb
  ((a_kb > anchor_rss)) && anchor_rss=$a_kb
  echo "round $r: ours ${o_s}s (cpu ${o_cpu}s), dcmdump ${a_s}s (cpu ${a_cpu}s)"
done
read -r t_s t_kb _ < <(ours_run "$BENCH_ROOT/describe-args-tenth.json")
described=$("$INVOKE" describe_dicom_files - <"$BENCH_ROOT/describe-args.json" | grep -o '"patientName":"Müller^Jürgen"' | wc -l)
errors=$("$INVOKE" describe_dicom_files - <"$BENCH_ROOT/describe-args.json" | grep -o '"error"' | wc -l || true)
echo "files described: $described of $COUNT, errors: $errors"
echo "describe median: ours $(median "${ours_times[@]}")s wall, $(median "${ours_cpus[@]}")s cpu for $COUNT files (target 1.5s)"
echo "describe median ratio ours/dcmdump: $(median "${ratios[@]}") wall, $(median "${cpu_ratios[@]}") cpu"
echo "peak RSS ours: $((ours_rss / 1024)) MB for $COUNT files, $((t_kb / 1024)) MB for $((COUNT / 10)) (${t_s}s); dcmdump: $((anchor_rss / 1024)) MB"
