#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the settings fuzzer (clang, ASan and UBSan) and runs it for a while,
# as the fuzz gate does:
#   scripts/fuzz.sh [SECONDS]     default 180
# Any difference from the model, crash or sanitizer report fails the run and
# leaves the input under build/fuzz/fuzz/artifacts/.  The corpus it grows is
# kept in build/fuzz/fuzz/corpus, so later runs start where earlier ones
# stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}

scripts/install-deps.sh fuzz
cmake --preset fuzz -DZUPACKAGE_FUZZ_SECONDS="$seconds"
cmake --build --preset fuzz -j "$(nproc)"
ctest --preset fuzz
