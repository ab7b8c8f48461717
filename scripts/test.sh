#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds, and runs every gate, or those named:
#   scripts/test.sh [native] [arm64] [asan] [tsan] [fuzz] [lint] [bench]
#   native  the suite (unit, end-to-end, memcheck, install, packages, manual page)
#   arm64   the suite cross-built for arm64 under qemu-user; its end-to-end
#           tests borrow the native build's harness, so native is built too
#   asan    the suite built with AddressSanitizer and UBSan
#   tsan    the suite built with ThreadSanitizer
#   fuzz    the two fuzzers for ZU_FUZZ_SECONDS (default 180) seconds in all
#   lint    clang-format, clang-tidy and cppcheck
#   bench   the benchmark program built and run once in its short mode (no
#           timing is checked: it only must run and measure)
# Each gate but lint is a CMake preset, configured, built and run by ctest.
# Stops at the first gate that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

gates=("$@")
[ ${#gates[@]} -gt 0 ] || gates=(native arm64 asan tsan fuzz lint bench)

deps=(test)
for gate in "${gates[@]}"; do
    case "$gate" in
        native | asan | tsan) ;;
        arm64 | fuzz | lint | bench) deps+=("$gate") ;;
        *) echo "test.sh: unknown gate '$gate'" >&2; exit 2 ;;
    esac
done
scripts/install-deps.sh "${deps[@]}"

# suite PRESET [CONFIGURE-OPTION...]: configure, build and run its tests.
suite() {
    local preset=$1
    shift
    cmake --preset "$preset" "$@"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
}

for gate in "${gates[@]}"; do
    echo "== $gate"
    case "$gate" in
        native) suite default ;;
        arm64)
            [ -x build/default/tests/e2e/e2e_test ] || { cmake --preset default && cmake --build --preset default -j "$jobs"; }
            suite arm64
            ;;
        asan | tsan) suite "$gate" ;;
        fuzz) suite fuzz -DZUPACKAGE_FUZZ_SECONDS="${ZU_FUZZ_SECONDS:-180}" ;;
        lint) scripts/lint.sh ;;
        bench) suite bench ;;
    esac
done
echo "test.sh: passed: ${gates[*]}"
