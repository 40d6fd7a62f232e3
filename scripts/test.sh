#!/usr/bin/env bash
# Installs what the program and its tests need (test peers included), builds, and
# runs every test: first the normal build with all labels, then the unit and
# integration tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test || exit 1

failed=0
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEDERU_WERROR=ON -DDEDERU_BUILD_TESTS=ON >/dev/null &&
  cmake --build build || exit 1
# Runs ctest in a build folder and keeps its record as build-folder/test-records/<name>.
records=()
run_ctest() {
  local build=$1 name=$2
  shift 2
  rm -f "$build/Testing/Temporary/LastTestsFailed.log" "$build/Testing/Temporary/LastTest.log"
  ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" || failed=1
  mkdir -p "$build/test-records"
  cp "$build/Testing/Temporary/LastTest.log" "$build/test-records/$name.log" 2>/dev/null
  cp "$build/Testing/Temporary/LastTestsFailed.log" "$build/test-records/$name.failed" 2>/dev/null
  records+=("$build/test-records/$name")
}

# clang-tidy with .clang-tidy on src/ and tools/: any finding fails. Most of the normal
# tests wait on peers and time-outs with the processors idle; the lint fills that time at
# the lowest priority, so it does not slow a test, and its report follows the tests'.
lint_log=$(mktemp)
nice -n 19 scripts/lint-cpp.sh build >"$lint_log" 2>&1 &
lint_pid=$!
run_ctest build normal -LE 'e2e|window'
lint_failed=0
wait "$lint_pid" || { failed=1; lint_failed=1; }
cat "$lint_log"
rm -f "$lint_log"
# The page in a real Chromium and the program in a real window under Xvfb wait for what
# they show with time-outs; on a loaded machine a wait can run out. A test of theirs that
# fails is run a second time, and is named at the end either way.
run_ctest build browser-and-window -L 'e2e|window' --repeat until-pass:2

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDEDERU_WERROR=ON -DDEDERU_SANITIZE=ON \
  -DDEDERU_WITH_WINDOW=OFF -DDEDERU_BUILD_TESTS=ON >/dev/null &&
  cmake --build build-asan || exit 1
# DCMTK's reader leaks what it built when it throws on a damaged file (tests/lsan.supp).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
  run_ctest build-asan sanitized -L 'unit|integration'

# Every fuzz target (archive, PDU, data set, Part 10 file, DICOMDIR, page message)
# 30 seconds each with a fixed seed, after its kept regressions: no crash, leak or hang.
fuzz_failed=0
tests/fuzz/run.sh || { failed=1; fuzz_failed=1; }

# What failed, and what passed only on its second run, named again at the end, where a
# log cut to its last lines still shows it.
for record in "${records[@]}"; do scripts/report-failed-tests.sh "$record"; done
if ((failed)); then
  if ((lint_failed)); then echo "clang-tidy found something (see above)." >&2; fi
  if ((fuzz_failed)); then echo "A fuzz target failed (see above)." >&2; fi
  echo "Some tests failed." >&2
  exit 1
fi
echo "All tests passed."
