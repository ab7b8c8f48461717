#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: natively,
# then cross-built for arm64 under qemu-user (its end-to-end tests borrow the
# native build's harness).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh test arm64
for preset in default arm64; do
    echo "== $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
