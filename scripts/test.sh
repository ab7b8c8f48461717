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

# watched COMMAND...: runs COMMAND, passing its output on line by line; each
# time it has been quiet for 20 s, says so, naming the tests that ctest has
# started and not yet finished, so that a long compile or test (the package
# builds) is never mistaken for a hang.
watched() {
    "$@" 2>&1 | {
        local line partial="" start=$SECONDS status
        local -A running=()
        while :; do
            IFS= read -r -t 20 line && status=0 || status=$?
            if [ "$status" -gt 128 ]; then
                partial+=$line
                echo "test.sh: still running after $((SECONDS - start)) s${running[*]:+: ${running[*]}}"
                continue
            fi
            [ "$status" -eq 0 ] || [ -n "$partial$line" ] || break
            line=$partial$line partial=""
            printf '%s\n' "$line"
            if [[ $line =~ ^\ +Start\ +([0-9]+):\ (.*)$ ]]; then
                running[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
            elif [[ $line =~ ^\ *[0-9]+/[0-9]+\ Test\ +\#([0-9]+): ]]; then
                unset "running[${BASH_REMATCH[1]}]"
            fi
            [ "$status" -eq 0 ] || break
        done
    }
}

# suite PRESET [CONFIGURE-OPTION...]: configure, build and run its tests.
suite() {
    local preset=$1
    shift
    cmake --preset "$preset" "$@"
    watched cmake --build --preset "$preset" -j "$jobs"
    watched ctest --preset "$preset" -j "$jobs"
}

for gate in "${gates[@]}"; do
    echo "== $gate"
    case "$gate" in
        native) suite default ;;
        arm64)
            [ -x build/default/tests/e2e/e2e_test ] || { cmake --preset default && watched cmake --build --preset default -j "$jobs"; }
            suite arm64
            ;;
        asan | tsan) suite "$gate" ;;
        fuzz) suite fuzz -DZUPACKAGE_FUZZ_SECONDS="${ZU_FUZZ_SECONDS:-180}" ;;
        lint) watched scripts/lint.sh ;;
        bench) suite bench ;;
    esac
done
echo "test.sh: passed: ${gates[*]}"
