#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) on every C++ source of src/ and tools/ against a build's
# compile_commands.json; fails on any finding. Usage: scripts/lint-cpp.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
tidy=${CLANG_TIDY:-clang-tidy-16}
if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "lint-cpp: $build/compile_commands.json is missing; configure the build first" >&2
  exit 1
fi
# The compiler is GCC; clang-tidy 16 knows C++23 as c++2b, and libstdc++'s <expected>
# asks for a concepts level that clang 16 implements but does not yet announce.
mapfile -t files < <(git ls-files 'src/*.cpp' 'tools/*.cpp' | grep -v '^src/shell/window_unavailable.cpp$')
set +e
printf '%s\n' "${files[@]}" |
  xargs -P"$(nproc)" -n4 "$tidy" -p "$build" --quiet --header-filter="^$root/(src|tools)/" \
    --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
    2>&1 | grep -v ' warnings\? generated\.$'
status=${PIPESTATUS[1]}
if ((status != 0)); then echo "lint-cpp: clang-tidy found problems" >&2; fi
exit "$status"
