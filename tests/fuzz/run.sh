#!/usr/bin/env bash
# Builds the archive reader's libFuzzer target with clang (fuzzer + AddressSanitizer),
# makes a seed corpus of small containers with every method, and fuzzes for
# FUZZ_SECONDS (60 by default). Passes when no crash, leak or hang was found.
# Inputs that once found a fault live in tests/fuzz/regressions and seed every run.
# The seed is fixed so that CI runs repeat; FUZZ_SEED=0 lets libFuzzer pick one.
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_TO_RUN=${FUZZ_SECONDS:-60}
OUT=${FUZZ_BUILD:-build-fuzz}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

# The packaged libstdc++ offers std::expected only to compilers announcing C++20
# concepts, which clang 16 supports without announcing them.
CXX=${FUZZ_CXX:-clang++-16}
"$CXX" -std=c++2b -O1 -g -fsanitize=fuzzer,address -fno-omit-frame-pointer \
  -Wno-macro-redefined -D__cpp_concepts=202002L -Isrc \
  tests/fuzz/zip_reader_fuzz.cpp src/sources/zip/zip_archive.cpp src/sources/zip/decoders.cpp \
  src/sources/zip/inflate64.cpp src/common/utf8.cpp src/common/system_error.cpp \
  -lz -lbz2 -llzma -lzstd -lfmt -o "$OUT/zip_reader_fuzz"

SEEDS=$(mktemp -d)
CORPUS="$OUT/corpus"
trap 'rm -rf "$SEEDS"' EXIT
mkdir -p "$CORPUS" "$SEEDS/in"
(
  cd "$SEEDS/in"
  printf 'hello hello hello DICOM\n%.0s' {1..40} >a.txt
  printf '\\x00%.0s' {1..200} >b.bin
  mkdir -p DICOM && cp a.txt DICOM/IM1
  zip -q -0 ../stored.zip a.txt DICOM/IM1
  zip -q -9 ../deflate.zip a.txt b.bin DICOM/
  zip -q -P pw ../encrypted.zip a.txt
  for m in Deflate64 BZip2 LZMA; do 7zz a -tzip -mm=$m "../$m.zip" a.txt b.bin >/dev/null; done
)
PYTHONPATH=tests/integration/sources /usr/bin/python3 - "$SEEDS" <<'PY'
import sys
import zip_writer as zw
out = sys.argv[1]
data = b"fuzz seed " * 50
for m in (zw.XZ, zw.ZSTD, zw.LZMA):
    zw.write_zip(f"{out}/method{m}.zip", [zw.Entry("x", data, m)])
zw.write_zip(f"{out}/zip64.zip", [zw.Entry("y", data)], zip64=True)
zw.write_zip(f"{out}/unicode.zip", [zw.Entry(b"n", data, extra=zw.unicode_path_field(b"n", "ä".encode()))])
PY
cp "$SEEDS"/*.zip tests/fuzz/regressions/* "$CORPUS"/

"$OUT/zip_reader_fuzz" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 \
  -seed="${FUZZ_SEED:-1}" \
  -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$OUT/" "$CORPUS" 2>"$OUT/fuzz.log" || {
  tail -60 "$OUT/fuzz.log" >&2
  echo "fuzz: FAILED (see $OUT/fuzz.log)" >&2
  exit 1
}
grep -E '^stat::number_of_executed_units' "$OUT/fuzz.log" || true
echo "fuzz: no crash, leak or hang in ${SECONDS_TO_RUN}s"
