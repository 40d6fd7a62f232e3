#!/usr/bin/env bash
# The journal's start with two million recorded files against an empty journal (the
# difference in milliseconds is what a large journal costs a start), and the longest
# wait of an import step of another window while a backlog of that size is pruned.
#   bench/journal_start.sh            (builds a release tarvolin-invoke)
#   INVOKE=build/tarvolin-invoke bench/journal_start.sh
set -euo pipefail
. "$(dirname "$0")/common.sh"
[[ -n "${INVOKE:-}" ]] || build_invoke
FILES=${FILES:-2000000}
ROUNDS=${ROUNDS:-5}
rm -rf "$BENCH_ROOT/journal" && mkdir -p "$BENCH_ROOT/journal"/{empty,large}

open_ms() {  # milliseconds of one journal_open in the settings folder below $1
  local start=$EPOCHREALTIME
  XDG_DATA_HOME=$1 "$INVOKE" journal_open '{"retentionDays":3650}' >/dev/null
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", (b - a) * 1000}'
}

for home in empty large; do XDG_DATA_HOME=$BENCH_ROOT/journal/$home "$INVOKE" journal_open '{}' >/dev/null; done
db=$BENCH_ROOT/journal/large/TarvolinRiravu/imports.sqlite
# One ended run holding every file (with a failed send's entry for each tenth), and one
# still running, as a journal of years of imports holds them.
sqlite3 "$db" "
INSERT INTO runs(id, kind, mode, destination, source, started, ended, state)
  VALUES(1, 'media', 'dicom', 'PACS', '{}', strftime('%Y-%m-%dT%H:%M:%fZ','now','-2 days'),
         strftime('%Y-%m-%dT%H:%M:%fZ','now','-1 days'), 'done'),
        (2, 'media', 'dicom', 'PACS', '{}', strftime('%Y-%m-%dT%H:%M:%fZ','now'), NULL, 'running');
INSERT INTO studies(id, run_id, key, label, state) VALUES(1, 1, 's', 'S', 'filed'), (2, 2, 't', 'T', 'waiting');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $FILES)
  INSERT INTO files(study_id, path, state, filed_to) SELECT 1, '/media/cdrom/DICOM/IM' || i, 'filed', '/history/IM' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
  INSERT INTO files(study_id, path, state) SELECT 2, '/cd/IM' || i, 'waiting' FROM n;
INSERT INTO send_log(run_id, study_id, file_id, at, entry, resendable)
  SELECT 1, 1, id, strftime('%Y-%m-%dT%H:%M:%fZ','now','-1 days'), '{}', 0 FROM files WHERE study_id = 1 AND id % 10 = 0;
PRAGMA wal_checkpoint(TRUNCATE);"

empty=() large=()
for _ in $(seq "$ROUNDS"); do
  empty+=("$(open_ms "$BENCH_ROOT/journal/empty")")
  large+=("$(open_ms "$BENCH_ROOT/journal/large")")
done
e=$(median "${empty[@]}") l=$(median "${large[@]}")
echo "start, empty journal:              ${e} ms"
echo "start, journal of $FILES files:  ${l} ms"
echo "difference:                        $(awk -v a="$l" -v b="$e" 'BEGIN {printf "%.1f", a - b}') ms"

# The backlog ends long ago; while one start prunes it, another window records steps on
# its running run as fast as it can. Each step is one tarvolin-invoke; its longest time
# is the longest an import step waited for the pruning.
sqlite3 "$db" "UPDATE runs SET ended = strftime('%Y-%m-%dT%H:%M:%fZ','now','-400 days') WHERE id = 1;"
home=$BENCH_ROOT/journal/large
on_disk() {  # bytes of the journal and its write-ahead file
  local bytes=0 file
  for file in "$db" "$db-wal"; do [[ -e $file ]] && bytes=$((bytes + $(stat -c %s "$file"))); done
  echo "$bytes"
}
before=$(on_disk)
XDG_DATA_HOME=$home "$INVOKE" journal_open '{"retentionDays":30}' >/dev/null &
pruning=$!
longest=0 steps=0
while kill -0 "$pruning" 2>/dev/null; do
  start=$EPOCHREALTIME
  XDG_DATA_HOME=$home "$INVOKE" journal_set_files "{\"fileIds\":[$((FILES + 1))],\"state\":\"sending\"}" >/dev/null
  ms=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", (b - a) * 1000}')
  longest=$(awk -v a="$ms" -v b="$longest" 'BEGIN {print (a > b) ? a : b}')
  steps=$((steps + 1))
done
wait "$pruning"
echo "pruning the backlog: $steps steps of another window, the longest ${longest} ms"
echo "files left: $(sqlite3 "$db" 'SELECT count(*) FROM files')"
echo "journal on disk: $((before / 1048576)) MiB before the prune, $(($(on_disk) / 1048576)) MiB after"
