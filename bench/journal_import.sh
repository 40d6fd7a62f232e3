#!/usr/bin/env bash
# The import journal's cost: a media import of COUNT files (CT images of about 520 KB) of
# one study, sent through one dicom_send (four associations) to storescp on loopback and
# each moved into the history folder as its answer came, as the page does it, with the
# journal's steps (one transaction for the whole list before the send, then two per batch
# of answered files, each file's device, inode and size before its rename (its SHA-256
# only for a copy across file systems), one send-log entry each)
# against the same import without them (a move per file). The calls go through the real
# command table in one process, as in the window; the journal lies on the disk of
# BENCH_ROOT, not in memory. Prints the median wall times and the ratio journal/plain.
# ROUNDS sets the runs per mode, alternating; STORE=disk has storescp write each image to
# the disk, as a PACS keeps it, instead of ignoring it (--ignore).
set -euo pipefail
BENCH_ROOT=${BENCH_ROOT:-/tmp/dederu-bench/journal}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ROUNDS=${ROUNDS:-3}
COUNT=${COUNT:-1000}
STUDY=$BENCH_ROOT/cd-$COUNT
DRIVER=$BENCH_ROOT/journal_import
mkdir -p "$BENCH_ROOT"
build_invoke
# The driver links what tarvolin-invoke links, with its own main.
c++ -O2 -std=c++23 -DFMT_SHARED -I"$REPO/src" -c "$REPO/bench/journal_import.cpp" -o "$DRIVER.o"
link=$(cd "$BUILD" && ninja -t commands tarvolin-invoke | tail -1)
link=${link/tools\/invoke\/CMakeFiles\/tarvolin-invoke.dir\/main.cpp.o/$DRIVER.o}
link=${link/-o tarvolin-invoke/-o $DRIVER}
(cd "$BUILD" && eval "$link")

make_study
HISTORY=$BENCH_ROOT/history
DATA=$BENCH_ROOT/data

cleanup() {
  [[ -n $scp_pid ]] && kill "$scp_pid" 2>/dev/null && wait "$scp_pid" 2>/dev/null
  # The files go back where the import took them from.
  if [[ -d $HISTORY ]]; then find "$HISTORY" -name '*.dcm' -exec mv -t "$STUDY" {} + 2>/dev/null || true; fi
}
trap cleanup EXIT

STORE=${STORE:-ignore}
SCP_DIR=$BENCH_ROOT/store
if [[ $STORE == disk ]]; then
  rm -rf "$SCP_DIR" && mkdir -p "$SCP_DIR"
  run_storescp env TCP_NODELAY=1 storescp -aet STORESCP --fork -od "$SCP_DIR"
else
  run_storescp env TCP_NODELAY=1 storescp -aet STORESCP --fork --ignore
fi
files=("$STUDY"/*.dcm)
plain=()
journal=()
for round in $(seq "$ROUNDS"); do
  for mode in plain journal; do
    rm -rf "$HISTORY" "$DATA"
    mkdir -p "$HISTORY" "$DATA"
    if [[ $STORE == disk ]]; then find "$SCP_DIR" -type f -delete; fi
    sync
    took=$(XDG_DATA_HOME=$DATA "$DRIVER" "$mode" "$port" "$HISTORY" "${files[@]}")
    find "$HISTORY" -name '*.dcm' -exec mv -t "$STUDY" {} +
    if [[ $mode == plain ]]; then plain+=("$took"); else journal+=("$took"); fi
    echo "round $round $mode: $took s" >&2
  done
done
p=$(median "${plain[@]}")
j=$(median "${journal[@]}")
echo "media import of $COUNT files (storescp $STORE): without journal ${p} s, with journal ${j} s, ratio $(ratio "$j" "$p")"
