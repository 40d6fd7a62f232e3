#!/usr/bin/env bash
# Reads the record one ctest run left in a build folder's Testing/Temporary (LastTest.log
# and LastTestsFailed.log, kept as <prefix>.log and <prefix>.failed) and prints, for each
# test that failed, its name and the end of its output; and the name of each test that
# failed once and then passed on its second run. The test command calls it at its end,
# so that a log read from its end names what failed even when the full output is cut.
set -uo pipefail
prefix=${1:?record prefix}
lines=${2:-40}
log="$prefix.log"
[[ -s $log ]] || exit 0

if [[ -s $prefix.failed ]]; then
  while IFS=: read -r _ name; do
    echo "---- failed ($prefix): $name, its last $lines lines ----"
    # A test's section runs from its "Testing: name" line to "<end of output>"; with a
    # second run, the last section is printed.
    awk -v name="$name" '
      /^[0-9]+\/[0-9]+ Testing: / && substr($0, index($0, ": ") + 2) == name {
        inside = 1; delete kept; n = 0; next
      }
      inside && /^<end of output>$/ { inside = 0 }
      inside { kept[n++] = $0 }
      END { for (i = 0; i < n; i++) print kept[i] }
    ' "$log" | tail -n "$lines"
  done <"$prefix.failed"
fi

# A test's name runs to the end of its line: parameterised names hold spaces.
awk '/^[0-9]+\/[0-9]+ Testing: / { runs[substr($0, index($0, ": ") + 2)]++ }
  END { for (name in runs) if (runs[name] > 1) print name }' "$log" |
  sort | while read -r name; do
  echo "---- failed its first run and was run again ($prefix): $name ----"
done
