#!/usr/bin/env bash
# ZIP extraction: extract_dicom_zip against Info-ZIP's unzip and libarchive's
# bsdtar -xf on the same study container of COUNT CT images (1000: about 500 MB
# unpacked), once deflated and once stored (KINDS), alternating runs into fresh
# folders. Ours runs with entries decoded on every core and, as before, on one
# (DEDERU_EXTRACT_WORKERS=1). Prints the median ratios ours/unzip and ours/bsdtar and
# our peak resident memory, also for a container with one 1 GB entry (BIG=0 leaves
# it out). The issue's figure: COUNT=300 KINDS=deflate BIG=0.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ROUNDS=${ROUNDS:-7}
COUNT=${COUNT:-1000}
KINDS=${KINDS:-deflate stored}
BIG=${BIG:-1}
DATA=$BENCH_ROOT/extract
[[ $COUNT == 1000 ]] || DATA=$BENCH_ROOT/extract-$COUNT
mkdir -p "$DATA"
if [[ -n ${BENCH_INVOKE:-} ]]; then INVOKE=$BENCH_INVOKE; else build_invoke; fi

if [[ ! -f $DATA/.complete ]]; then
  rm -rf "$DATA/study" && mkdir -p "$DATA/study"
  /usr/bin/python3 - "$DATA/study" "$COUNT" <<'PY'
import sys
from pathlib import Path
import numpy as np
sys.path.insert(0, str(Path(sys.argv[0]).resolve().parent))
root = Path(sys.argv[1])
rng = np.random.default_rng(7)
y, x = np.mgrid[0:512, 0:512]
base = ((np.sin(x / 40.0) + np.cos(y / 55.0) + 2) * 900).astype(np.uint16)
preamble = b"\0" * 128 + b"DICM"
for i in range(int(sys.argv[2])):
    # A CT-like slice: smooth anatomy plus sensor noise, 512 KiB of pixels.
    pixels = (base + rng.integers(0, 48, size=base.shape, dtype=np.uint16)).tobytes()
    header = preamble + b"\x02\x00\x10\x00UI\x14\x001.2.840.10008.1.2.1\x00"
    pixel_tag = b"\xe0\x7f\x10\x00OW\x00\x00" + len(pixels).to_bytes(4, "little")
    folder = root / "DICOM" / f"SER{i // 250:03d}"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"IM{i:06d}").write_bytes(header + pixel_tag + pixels)
PY
  rm -f "$DATA"/*.zip
  (cd "$DATA/study" && zip -q -r -6 ../deflate.zip DICOM && zip -q -r -0 ../stored.zip DICOM)
  touch "$DATA/.complete"
fi
if ((BIG)) && [[ ! -f $DATA/big.zip ]]; then
  { yes "one gigabyte entry: the same line over and over, as a test pattern" || true; } |
    head -c 1G >"$DATA/big.bin"
  (cd "$DATA" && zip -q -1 big.zip big.bin && rm big.bin)
fi
du -sh "$DATA/study" "$DATA"/*.zip

run_ours() { rm -rf "$DATA/out"; measure "$INVOKE" extract_dicom_zip "{\"zipPath\":\"$1\",\"outputDir\":\"$DATA/out\"$JOB_KEY}"; }
run_ours_one() { DEDERU_EXTRACT_WORKERS=1 run_ours "$@"; }
run_unzip() { rm -rf "$DATA/out"; measure unzip -q -o "$1" -d "$DATA/out"; }
run_bsdtar() { rm -rf "$DATA/out"; mkdir -p "$DATA/out"; measure bsdtar -xf "$1" -C "$DATA/out"; }

for kind in $KINDS; do
  zip=$DATA/$kind.zip
  ratios=()
  cpu_ratios=()
  unzip_ratios=()
  unzip_cpu_ratios=()
  one_ratios=()
  peak=0
  run_ours "$zip" >/dev/null  # warm the cache
  for ((r = 0; r < ROUNDS; r++)); do
    read -r u_s _ u_cpu < <(run_unzip "$zip")
    read -r b_s _ b_cpu < <(run_bsdtar "$zip")
    read -r o_s o_kb o_cpu < <(run_ours "$zip")
    read -r one_s _ one_cpu < <(run_ours_one "$zip")
    one_ratios+=("$(ratio "$one_s" "$b_s")")
    unzip_ratios+=("$(ratio "$o_s" "$u_s")")
    unzip_cpu_ratios+=("$(ratio "$o_cpu" "$u_cpu")")
    ratios+=("$(ratio "$o_s" "$b_s")")
    cpu_ratios+=("$(ratio "$o_cpu" "$b_cpu")")
    ((o_kb > peak)) && peak=$o_kb
    echo "$kind round $r: ours ${o_s}s (cpu ${o_cpu}s), one thread ${one_s}s (cpu ${one_cpu}s)," \
      "unzip ${u_s}s (cpu ${u_cpu}s), bsdtar ${b_s}s (cpu ${b_cpu}s)"
  done
  echo "$kind median ratio ours/unzip: $(median "${unzip_ratios[@]}") wall, $(median "${unzip_cpu_ratios[@]}") cpu"
  echo "$kind median ratio ours/bsdtar: $(median "${ratios[@]}") wall, $(median "${cpu_ratios[@]}") cpu"
  echo "$kind median ratio ours on one thread/bsdtar: $(median "${one_ratios[@]}") wall"
  echo "$kind peak RSS ours: $((peak / 1024)) MB"
done

if ((BIG)); then
  read -r big_s big_kb _ < <(run_ours "$DATA/big.zip")
  echo "1 GB entry: ours ${big_s}s, peak RSS $((big_kb / 1024)) MB"
fi
rm -rf "$DATA/out"
