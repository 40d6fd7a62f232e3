#!/usr/bin/env bash
# Media scan: scan_media_for_dicom against the minimal C scanner (scan_baseline.c)
# over the same tree of 100,000 files, alternating, warm cache. Prints the median
# ratio ours/C and our peak resident memory.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ROUNDS=${ROUNDS:-7}
TREE=$BENCH_ROOT/scan-tree
mkdir -p "$BENCH_ROOT"
build_invoke
cc -O2 -o "$BENCH_ROOT/scan_baseline" "$REPO/bench/scan_baseline.c"
cmake --build "$BUILD" --target dederu_sources >/dev/null
c++ -O2 -std=c++23 -I"$REPO/src" -o "$BENCH_ROOT/scan_walk" "$REPO/bench/scan_walk.cpp" \
  "$BUILD/src/sources/libdederu_sources.a" "$BUILD/src/common/libdederu_common.a" -lfmt

if [[ ! -f $TREE/.complete ]]; then
  rm -rf "$TREE"
  /usr/bin/python3 - "$TREE" <<'PY'
import os, sys
root = sys.argv[1]
dicom = b"\0" * 128 + b"DICM" + b"\x02\x00\x00\x00UL\x04\x00" + b"\0" * 300
other = b"x" * 400
n = 0
for study in range(20):
    for series in range(50):
        folder = os.path.join(root, f"STUDY{study:03d}", f"SER{series:03d}")
        os.makedirs(folder)
        for i in range(100):
            name = f"IM{i:06d}" if i % 4 else f"IM{i:06d}.bin"
            with open(os.path.join(folder, name), "wb") as f:
                f.write(dicom if i % 3 else other)
            n += 1
open(os.path.join(root, ".complete"), "w").close()
print(f"{n} files", file=sys.stderr)
PY
fi

"$BENCH_ROOT/scan_baseline" "$TREE" >/dev/null  # warm the cache
ratios=()
cpu_ratios=()
walk_ratios=()
ours_rss=0
for ((r = 0; r < ROUNDS; r++)); do
  read -r c_s _ c_cpu < <(measure "$BENCH_ROOT/scan_baseline" "$TREE")
  read -r o_s o_kb o_cpu < <(measure "$INVOKE" scan_media_for_dicom "{\"path\":\"$TREE\"}")
  read -r w_s _ _ < <(measure "$BENCH_ROOT/scan_walk" "$TREE")
  ratios+=("$(ratio "$o_s" "$c_s")")
  walk_ratios+=("$(ratio "$w_s" "$c_s")")
  cpu_ratios+=("$(ratio "$o_cpu" "$c_cpu")")
  ((o_kb > ours_rss)) && ours_rss=$o_kb
  echo "round $r: ours ${o_s}s (cpu ${o_cpu}s), walk alone ${w_s}s, C ${c_s}s (cpu ${c_cpu}s)"
done
found=$("$INVOKE" scan_media_for_dicom "{\"path\":\"$TREE\"}" | grep -o '"path"' | wc -l)
echo "files listed: $found (C scanner: $("$BENCH_ROOT/scan_baseline" "$TREE"))"
echo "scan median ratio ours/C: $(median "${ratios[@]}") wall, $(median "${cpu_ratios[@]}") cpu"
echo "walk without JSON transport, median ratio to C: $(median "${walk_ratios[@]}")"
echo "scan peak RSS ours: $((ours_rss / 1024)) MB"
