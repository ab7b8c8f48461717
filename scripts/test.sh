#!/usr/bin/env bash
# Installs what is missing, builds, and runs every gate, or those named:
#   scripts/test.sh [native] [arm64] [asan] [tsan] [fuzz] [lint] [bench]
#   native  the suite (unit, end-to-end, memcheck, install, packages, manual page)
#   arm64   the suite cross-built for arm64 under qemu-user; its end-to-end
#           tests borrow the native build's harness, so native is built too
#   asan    the suite built with AddressSanitizer and UBSan
#   tsan    the suite built with ThreadSanitizer
#   fuzz    the settings fuzzer for ZU_FUZZ_SECONDS (default 180) seconds
#   lint    clang-format, clang-tidy and cppcheck
#   bench   the benchmark program built and run once in its short mode (no
#           timing is checked: it only must run and measure)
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

suite() {
    cmake --preset "$1"
    cmake --build --preset "$1" -j "$jobs"
    ctest --preset "$1" -j "$jobs"
}

for gate in "${gates[@]}"; do
    echo "== $gate"
    case "$gate" in
        native) suite default ;;
        arm64)
            [ -x build/default/tests/load_test ] || { cmake --preset default && cmake --build --preset default -j "$jobs"; }
            suite arm64
            ;;
        asan | tsan) suite "$gate" ;;
        fuzz) scripts/fuzz.sh "${ZU_FUZZ_SECONDS:-180}" ;;
        lint) scripts/lint.sh ;;
        bench) scripts/bench.sh --short ;;
    esac
done
echo "test.sh: passed: ${gates[*]}"
