#!/usr/bin/env bash
# Builds the settings fuzzer (clang, ASan and UBSan) and runs it for a while:
#   scripts/fuzz.sh [SECONDS]     default 180
# Any difference from the model, crash or sanitizer report fails the run and
# leaves the input under build/fuzz/artifacts/.  The corpus it grows is kept
# in build/fuzz/corpus, so later runs start where earlier ones stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p build/fuzz/corpus build/fuzz/artifacts
build/fuzz/fuzz/settings_fuzzer -max_total_time="$seconds" -timeout=10 -max_len=8192 \
    -dict=fuzz/settings.dict -artifact_prefix=build/fuzz/artifacts/ -print_final_stats=1 \
    build/fuzz/corpus fuzz/corpus
