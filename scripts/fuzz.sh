#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzzers (clang, ASan and UBSan) and runs them for a while, side
# by side, as the fuzz gate does:
#   scripts/fuzz.sh [SECONDS]     default 180, in all
# Any difference, crash or sanitizer report fails the run and leaves the
# input under build/fuzz/fuzz/artifacts/.  The corpus each grows is kept in
# build/fuzz/fuzz/corpus/NAME, so later runs start where earlier ones
# stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}

scripts/install-deps.sh fuzz
cmake --preset fuzz -DZUPACKAGE_FUZZ_SECONDS="$seconds"
cmake --build --preset fuzz -j "$(nproc)"
ctest --preset fuzz -j 2
