#!/usr/bin/env bash
# ZIP extraction of a container that repeats one name: 10,000 entries all named
# DICOM/IM000001 (each filed under a free name beside the others, "IM000001 (2)" and
# on) against a container of the same 10,000 entries under distinct names, so the same
# bytes. Prints the time per MB of each and their median ratio (same names / distinct
# names: near 1 when the search for a free name costs time in proportion to the
# entries), and both against Info-ZIP's unzip and libarchive's bsdtar -xf, which
# overwrite repeated names instead of keeping them.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ROUNDS=${ROUNDS:-5}
ENTRIES=${ENTRIES:-10000}
DATA=$BENCH_ROOT/extract_names
mkdir -p "$DATA"
if [[ -n ${BENCH_INVOKE:-} ]]; then INVOKE=$BENCH_INVOKE; else build_invoke; fi

if [[ ! -f $DATA/.complete-$ENTRIES ]]; then
  rm -f "$DATA"/*.zip "$DATA"/.complete-*
  /usr/bin/python3 - "$DATA" "$ENTRIES" <<'PY'
import random
import sys
import warnings
import zipfile
from pathlib import Path

root, entries = Path(sys.argv[1]), int(sys.argv[2])
rng = random.Random(7)
six_bits = bytes(b & 0x3F for b in range(256))
# 8 KiB images of their own content each: a header that differs from image to image,
# then pixels that deflate about as well as a CT slice's.
images = []
for i in range(entries):
    header = b"\0" * 128 + b"DICM" + f"1.2.826.0.1.3680043.9.{i}".encode().ljust(64, b"\0")
    pixels = rng.randbytes(8192 - len(header)).translate(six_bits)
    images.append(header + pixels)
warnings.simplefilter("ignore")  # zipfile warns about the repeated name, as it should
for kind, name in (("same", lambda i: "DICOM/IM000001"), ("distinct", lambda i: f"DICOM/IM{i:06d}")):
    with zipfile.ZipFile(root / f"{kind}.zip", "w", zipfile.ZIP_DEFLATED) as z:
        for i, image in enumerate(images):
            z.writestr(name(i), image)
PY
  touch "$DATA/.complete-$ENTRIES"
fi
MB=$(du -sm --apparent-size "$DATA/distinct.zip" | cut -f1)
UNPACKED_MB=$(awk -v n="$ENTRIES" 'BEGIN {printf "%.1f", n * 8192 / 1048576}')
du -sh "$DATA/same.zip" "$DATA/distinct.zip"
echo "$ENTRIES entries, ${UNPACKED_MB} MB unpacked (containers about ${MB} MB)"

run_ours() { rm -rf "$DATA/out"; measure "$INVOKE" extract_dicom_zip "{\"zipPath\":\"$1\",\"outputDir\":\"$DATA/out\"$JOB_KEY}"; }
run_unzip() { rm -rf "$DATA/out"; measure unzip -q -o "$1" -d "$DATA/out"; }
run_bsdtar() { rm -rf "$DATA/out"; mkdir -p "$DATA/out"; measure bsdtar -xf "$1" -C "$DATA/out"; }
per_mb() { awk -v s="$1" -v mb="$UNPACKED_MB" 'BEGIN {printf "%.4f", s / mb}'; }

run_ours "$DATA/distinct.zip" >/dev/null  # warm the cache
kept=$(run_ours "$DATA/same.zip" >/dev/null; ls "$DATA/out/DICOM" | wc -l)
echo "same names: $kept files kept of $ENTRIES entries"
same_vs_distinct=()
same_vs_distinct_cpu=()
same_vs_unzip=()
same_vs_bsdtar=()
distinct_vs_unzip=()
distinct_vs_bsdtar=()
for ((r = 0; r < ROUNDS; r++)); do
  read -r s_s _ s_cpu < <(run_ours "$DATA/same.zip")
  read -r d_s _ d_cpu < <(run_ours "$DATA/distinct.zip")
  read -r us_s _ _ < <(run_unzip "$DATA/same.zip")
  read -r ud_s _ _ < <(run_unzip "$DATA/distinct.zip")
  read -r bs_s _ _ < <(run_bsdtar "$DATA/same.zip")
  read -r bd_s _ _ < <(run_bsdtar "$DATA/distinct.zip")
  same_vs_distinct+=("$(ratio "$s_s" "$d_s")")
  same_vs_distinct_cpu+=("$(ratio "$s_cpu" "$d_cpu")")
  same_vs_unzip+=("$(ratio "$s_s" "$us_s")")
  same_vs_bsdtar+=("$(ratio "$s_s" "$bs_s")")
  distinct_vs_unzip+=("$(ratio "$d_s" "$ud_s")")
  distinct_vs_bsdtar+=("$(ratio "$d_s" "$bd_s")")
  echo "round $r: ours same $(per_mb "$s_s") s/MB (cpu ${s_cpu}s), ours distinct $(per_mb "$d_s") s/MB" \
    "(cpu ${d_cpu}s); unzip $(per_mb "$us_s") / $(per_mb "$ud_s") s/MB, bsdtar" \
    "$(per_mb "$bs_s") / $(per_mb "$bd_s") s/MB"
done
echo "median ratio ours same names / distinct names: $(median "${same_vs_distinct[@]}") wall," \
  "$(median "${same_vs_distinct_cpu[@]}") cpu"
echo "median ratio ours/unzip: same names $(median "${same_vs_unzip[@]}"), distinct $(median "${distinct_vs_unzip[@]}")"
echo "median ratio ours/bsdtar: same names $(median "${same_vs_bsdtar[@]}"), distinct $(median "${distinct_vs_bsdtar[@]}")"
rm -rf "$DATA/out"
