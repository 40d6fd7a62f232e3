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
rm -f build/Testing/Temporary/LastTestsFailed.log
ctest --test-dir build --output-on-failure -j"$jobs" || failed=1

# clang-tidy with .clang-tidy on src/ and tools/: any finding fails.
lint_failed=0
scripts/lint-cpp.sh build || { failed=1; lint_failed=1; }

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDEDERU_WERROR=ON -DDEDERU_SANITIZE=ON \
  -DDEDERU_WITH_WINDOW=OFF -DDEDERU_BUILD_TESTS=ON >/dev/null &&
  cmake --build build-asan || exit 1
rm -f build-asan/Testing/Temporary/LastTestsFailed.log
# DCMTK's reader leaks what it built when it throws on a damaged file (tests/lsan.supp).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
  ctest --test-dir build-asan -L 'unit|integration' --output-on-failure -j"$jobs" || failed=1

# Every fuzz target (archive, PDU, data set, Part 10 file, DICOMDIR, page message)
# 30 seconds each with a fixed seed, after its kept regressions: no crash, leak or hang.
fuzz_failed=0
tests/fuzz/run.sh || { failed=1; fuzz_failed=1; }

if ((failed)); then
  # Named again at the end, where a log cut to its last lines still shows them.
  scripts/report-failed-tests.sh build
  scripts/report-failed-tests.sh build-asan
  if ((lint_failed)); then echo "clang-tidy found something (see above)." >&2; fi
  if ((fuzz_failed)); then echo "A fuzz target failed (see above)." >&2; fi
  echo "Some tests failed." >&2
  exit 1
fi
echo "All tests passed."
