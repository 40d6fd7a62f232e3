#!/usr/bin/env bash
# Builds the libFuzzer targets with CMake (clang, every library with coverage and
# AddressSanitizer) into build-fuzz, writes each target's seed corpus, and fuzzes
# each target for FUZZ_SECONDS (30 by default). Passes when no crash, leak or hang
# was found. Inputs that once found a fault live in tests/fuzz/regressions/<target>/;
# each is replayed first and seeds every run. Each run starts from the same corpus
# (the seeds make_seeds.py writes are the same bytes every time, and the corpus of an
# earlier run is dropped; build-fuzz/fuzz-seeds.sha256 lists them) with a fixed
# libFuzzer seed, so that CI runs repeat; FUZZ_SEED=0 lets libFuzzer pick one.
# FUZZ_TARGETS names a subset. FUZZ_TIMEOUT is libFuzzer's limit per input (10 s): a long
# run at low priority beside other work can be kept off the processor past it, which
# libFuzzer reports as a hang; raise it there, and replay what it reports alone.
#
# The long run, every target half an hour with a fresh seed:
#   FUZZ_SECONDS=1800 FUZZ_SEED=0 tests/fuzz/run.sh
# Each input it reports (build-fuzz/<target>-crash-*, -leak-*, -timeout-*, -oom-*) is
# copied under a name that says what it does into tests/fuzz/regressions/<target>/ with
# the mend, so that every later run replays it first.
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_TO_RUN=${FUZZ_SECONDS:-30}
TIMEOUT=${FUZZ_TIMEOUT:-10}
OUT=${FUZZ_BUILD:-build-fuzz}
TARGETS=${FUZZ_TARGETS:-zip_reader_fuzz pdu_fuzz data_walk_fuzz part10_fuzz describe_fuzz send_check_fuzz dicomdir_fuzz command_args_fuzz find_answer_fuzz patient_coercion_fuzz}

cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="${FUZZ_CC:-clang-16}" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++-16}" \
  -DDEDERU_FUZZ=ON -DDEDERU_WITH_WINDOW=OFF -DDEDERU_BUILD_TESTS=OFF -DDEDERU_WERROR=ON \
  >/dev/null
# shellcheck disable=SC2086
cmake --build "$OUT" --target $TARGETS
OUT=$(cd "$OUT" && pwd)

SEEDS="$OUT/fuzz-seeds"
rm -rf "$SEEDS"
PYTHONPATH=tests:tests/integration/sources /usr/bin/python3 tests/fuzz/make_seeds.py "$SEEDS"
(cd "$SEEDS" && find . -type f | LC_ALL=C sort | xargs sha256sum) >"$OUT/fuzz-seeds.sha256"

# A decoder that spins inside the decoder helper is ended by the helper's CPU limit (60 s
# in the program), which is longer than a run's time-out: lowered below it, such
# an input ends as the program ends it, and only a stall outside the helper is a finding.
export DEDERU_TEST_DECODER_CPU_SECONDS=1

# Leaks inside DCMTK, which does not free what it built when it throws, are not ours.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# One target: its kept regressions, then its run. Says what it found on stdout (and the
# log's end on stderr when it failed); the exit status says whether it passed.
fuzz_target() {
  local target=$1
  local corpus="$OUT/fuzz-corpus/$target" log="$OUT/$target.log" kept=tests/fuzz/regressions/$target
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp "$SEEDS/$target"/* "$corpus"/
  # The kept inputs once each: a fault that came back fails here with its own name.
  if compgen -G "$kept/*" >/dev/null; then
    if ! "$OUT/$target" -runs=1 -timeout="$TIMEOUT" -rss_limit_mb=2048 "$kept"/* >"$log" 2>&1; then
      tail -40 "$log" >&2
      echo "fuzz: $target FAILED on a kept regression (see $log)" >&2
      return 1
    fi
    cp "$kept"/* "$corpus"/
  fi
  if "$OUT/$target" -max_total_time="$SECONDS_TO_RUN" -timeout="$TIMEOUT" -rss_limit_mb=2048 \
    -seed="${FUZZ_SEED:-1}" -detect_leaks=1 -print_final_stats=1 \
    -artifact_prefix="$OUT/$target-" "$corpus" >"$log" 2>&1; then
    local runs
    runs=$(grep -oP '^stat::number_of_executed_units:\s*\K\d+' "$log" || echo '?')
    echo "fuzz: $target: no crash, leak or hang in ${SECONDS_TO_RUN}s ($runs runs)"
  else
    tail -60 "$log" >&2
    echo "fuzz: $target FAILED (see $log; the input is $OUT/$target-*)" >&2
    return 1
  fi
}

# A fuzzer keeps one core busy: as many targets run at once as there are cores
# (FUZZ_JOBS), each for its own time. Their reports are shown in the targets' order.
jobs=${FUZZ_JOBS:-$(nproc)}
declare -A pids
running=0
for target in $TARGETS; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_target "$target" >"$OUT/$target.report" 2>&1 &
  pids[$target]=$!
  running=$((running + 1))
done
failed=0
for target in $TARGETS; do
  if ! wait "${pids[$target]}"; then failed=1; fi
  cat "$OUT/$target.report"
done
exit "$failed"
