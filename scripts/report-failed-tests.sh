#!/usr/bin/env bash
# Prints, for each test the last ctest run in a build folder failed, its name and the
# end of its output. The test command calls it last, so that a log read from its end
# names what failed even when the run's full output is cut.
set -uo pipefail
build=${1:?build folder}
lines=${2:-40}
failed_list="$build/Testing/Temporary/LastTestsFailed.log"
log="$build/Testing/Temporary/LastTest.log"
[[ -s $failed_list ]] || exit 0
while IFS=: read -r _ name; do
  echo "---- failed in $build: $name (its last $lines lines) ----"
  # A test's section runs from its "Testing: name" line to the line after its output.
  awk -v name="$name" '
    $0 ~ "^[0-9]+/[0-9]+ Testing: " && $3 == name { inside = 1; next }
    inside && /^<end of output>$/ { inside = 0 }
    inside { print }
  ' "$log" | tail -n "$lines"
done <"$failed_list"
