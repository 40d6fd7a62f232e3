#!/usr/bin/env bash
# Peak memory of sending deflated bombs: dicom_send against DCMTK's storescu, the same
# file into the same storescp on loopback, one after the other. Each bomb is a deflated
# data set of private 1 MiB values of zeros, SIZES MiB inflated (a few hundred KB on
# disk each); 1024 MiB passes the limit of 256 MiB and is refused, the others are sent.
# Three nodes (NODES for a subset): storescp as shipped (no deflated syntax: the data
# set goes out inflated), storescp +xd (deflated accepted: it goes out as it is) and
# storescp +xi (Implicit VR Little Endian only: converted while it inflates). Peaks
# count the processes the command started too. Prints both peaks
# resident and their ratio per bomb, and what each tool answered. BENCH_INVOKE names a
# tarvolin-invoke to use instead of a fresh release build.
set -euo pipefail
BENCH_ROOT=${BENCH_ROOT:-/tmp/dederu-bench/deflated}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SIZES=${SIZES:-16 64 255 1024}
mkdir -p "$BENCH_ROOT"
if [[ -n ${BENCH_INVOKE:-} ]]; then INVOKE=$BENCH_INVOKE; else build_invoke; fi

for size in $SIZES; do
  bomb=$BENCH_ROOT/bomb-$size.dcm
  [[ -f $bomb ]] || PYTHONPATH=$REPO/tests /usr/bin/python3 -c '
import sys
from support import hostile_dicom
open(sys.argv[1], "wb").write(hostile_dicom.deflated_bomb(int(sys.argv[2]), pieces=True))' \
    "$bomb" "$size"
done

cleanup() { [[ -n $scp_pid ]] && kill "$scp_pid" 2>/dev/null && wait "$scp_pid" 2>/dev/null; }
trap cleanup EXIT

start_storescp() {  # options...
  run_storescp storescp -aet STORESCP --ignore "$@"
}

# Peak resident KB of one command, and the first words of its answer.
peak() {
  /usr/bin/time -f "%M" -o "$BENCH_ROOT/time.out" "$@" >"$BENCH_ROOT/answer.txt" 2>&1 || true
  echo "$(tail -1 "$BENCH_ROOT/time.out") $(tr '\n' ' ' <"$BENCH_ROOT/answer.txt" | head -c 160)"
}

echo "Peak resident memory sending one deflated bomb (KB): dicom_send vs storescu"
for node in ${NODES:-plain deflate implicit}; do
  options=()
  [[ $node == deflate ]] && options=(+xd)
  [[ $node == implicit ]] && options=(+xi)
  start_storescp "${options[@]}"
  for size in $SIZES; do
    bomb=$BENCH_ROOT/bomb-$size.dcm
    request="{\"request\":{\"files\":[\"$bomb\"],\"aet\":\"STORESCP\",\"host\":\"127.0.0.1\",\"port\":$port}}"
    read -r ours our_answer < <(peak "$INVOKE" dicom_send "$request")
    read -r theirs their_answer < <(peak storescu -aec STORESCP 127.0.0.1 "$port" "$bomb")
    printf 'storescp %-7s %5s MiB inflated (%4d KB file): ours %7d KB  storescu %8d KB  ratio %.3f\n' \
      "$node" "$size" "$(($(stat -c %s "$bomb") / 1024))" "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
    printf '    ours: %s\n    storescu: %s\n' "$our_answer" "${their_answer:-(no output)}"
  done
  stop_storescp
done
