#!/usr/bin/env bash
# Installs what the program needs, builds a release build and starts it with the
# given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DDEDERU_BUILD_TESTS=OFF >/dev/null
cmake --build build
exec build/tarvolin-dederu "$@"
