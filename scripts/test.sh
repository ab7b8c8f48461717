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
# Each gate's whole output goes to build/logs/GATE.log; what is printed is a
# line when it starts, a line of progress whenever it has been quiet for two
# minutes, ctest's summary, a line when it ends (tests, time, result), and a
# table of them all at the end.  Stops at the first gate that fails, and
# prints what failed: each failed test's output and the end of its log.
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
logs=build/logs
mkdir -p "$logs"
began=$SECONDS
if ! scripts/install-deps.sh "${deps[@]}" >"$logs/deps.log" 2>&1; then
    echo "test.sh: installing what the gates need failed; the end of $logs/deps.log:"
    tail -n 40 "$logs/deps.log"
    exit 1
fi
echo "test.sh: what the gates need is installed ($((SECONDS - began)) s, $logs/deps.log)"

# steps GATE: configures, builds and runs the gate, its output unfiltered.
steps() {
    case "$1" in
        native) suite default ;;
        arm64)
            # Its end-to-end tests borrow the native build's harness.
            [ -x build/default/tests/e2e/e2e_test ] ||
                { cmake --preset default && cmake --build --preset default -j "$jobs"; }
            suite arm64
            ;;
        asan | tsan) suite "$1" ;;
        fuzz) suite fuzz -DZUPACKAGE_FUZZ_SECONDS="${ZU_FUZZ_SECONDS:-180}" ;;
        lint) scripts/lint.sh ;;
        bench) suite bench ;;
    esac
}

# suite PRESET [CONFIGURE-OPTION...]: configure, build and run its tests,
# ctest's JUnit report going to $junit.
suite() {
    local preset=$1
    shift
    cmake --preset "$preset" "$@"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs" --output-junit "$PWD/$junit"
}

# junit_counts FILE: "TESTS FAILED SKIPPED" from ctest's JUnit report.
junit_counts() {
    awk '
        /<testsuite/ { on = 1 }
        on { for (i = 1; i <= NF; i++) if (match($i, /^(tests|failures|skipped|disabled)="[0-9]+"/)) {
                 split($i, kv, "\""); n[substr($i, 1, index($i, "=") - 1)] = kv[2] } }
        on && />/ { exit }
        END { print n["tests"] + 0, n["failures"] + 0, n["skipped"] + n["disabled"] }' "$1"
}

# junit_failed FILE: the names of the tests that failed, one a line.
junit_failed() {
    grep -o '<testcase name="[^"]*"[^>]* status="fail"' "$1" | sed 's/^<testcase name="//; s/".*//'
}

# duration SECONDS: as 1m05s.
duration() {
    printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}

# progress GATE LOG SECONDS: one line on how far the gate has come: the
# tests done and those running, or how far the build is.
progress() {
    local done running built
    done=$(grep -Eo '^ *[0-9]+/[0-9]+ Test ' "$2" | tail -n 1 | tr -d ' ' | sed 's/Test$//') || true
    running=$(awk '
        /^ +Start +[0-9]+: / { n = $2; sub(/:$/, "", n); name[n] = $3 }
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ { n = $3; sub(/^#/, "", n); sub(/:$/, "", n); delete name[n] }
        END {
            for (n in name) { if (shown++ < 3) printf "%s%s", (shown > 1 ? ", " : ""), name[n]; else more++ }
            if (more) printf " and %d more", more
        }' "$2")
    if [ -n "$running" ]; then
        echo "test.sh: $1: $(duration "$3"), ${done:-0/?} tests done, running $running"
    else
        built=$(grep -Eo '^\[ *[0-9]+%\]' "$2" | tail -n 1 | tr -d '[] ') || true
        echo "test.sh: $1: $(duration "$3"), ${done:+$done tests done, }${built:+built $built, }$(wc -l <"$2") lines of log"
    fi
}

# Each gate runs with its output in its log; meanwhile a line of progress
# is printed whenever it has been quiet for QUIET seconds, so that a long
# compile or test (the package builds) is never taken for a hang.
quiet=${ZU_TEST_QUIET_SECONDS:-120}
declare -A result=() tests=() took=()
failed=""
for gate in "${gates[@]}"; do
    log=$logs/$gate.log
    echo "== $gate (log: $log)"
    began=$SECONDS
    said=$SECONDS
    junit=$logs/$gate.junit.xml
    rm -f "$junit"
    (steps "$gate") >"$log" 2>&1 </dev/null &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1
        if ((SECONDS - said >= quiet)); then
            progress "$gate" "$log" $((SECONDS - began))
            said=$SECONDS
        fi
    done
    wait "$pid" && status=0 || status=$?
    took[$gate]=$((SECONDS - began))

    # The counts from ctest's JUnit report; its own summary shown as it
    # printed it, from its last "N% tests passed" line to the end.
    if [ -s "$junit" ]; then
        summary=$(grep -En '^[0-9]+% tests passed, ' "$log" | tail -n 1) || true
        [ -z "$summary" ] || tail -n +"${summary%%:*}" "$log"
        read -r total failures skipped < <(junit_counts "$junit")
        tests[$gate]="$total test$([ "$total" = 1 ] || echo s), $skipped skipped"
        if [ "$failures" -gt 0 ]; then
            echo "test.sh: $gate: failed: $(junit_failed "$junit" | tr '\n' ' ')"
        fi
    elif [ "$gate" = lint ]; then
        tail -n 1 "$log"
        tests[$gate]="-"
    else
        tests[$gate]="no tests run"
    fi
    if [ "$status" -eq 0 ]; then
        result[$gate]=passed
    else
        result[$gate]="failed (exit $status)"
        failed=$gate
    fi
    echo "test.sh: $gate: ${tests[$gate]}, $(duration "${took[$gate]}"): ${result[$gate]}"
    if [ -n "$failed" ]; then
        # Each failed test's output (ctest prints it after the test's line),
        # then the log's end.
        awk '
            /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Exception|Timeout|Not Run)/ { on = 1; n = 0; print; next }
            /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:|^ +Start +[0-9]+: / { on = 0 }
            on && n++ < 200 { print }' "$log"
        echo "test.sh: the last 40 lines of $log:"
        tail -n 40 "$log"
        break
    fi
done

echo "test.sh: summary"
printf '  %-8s %-24s %-8s %s\n' gate tests time result
for gate in "${gates[@]}"; do
    if [ -n "${result[$gate]+set}" ]; then
        printf '  %-8s %-24s %-8s %s\n' "$gate" "${tests[$gate]}" "$(duration "${took[$gate]}")" "${result[$gate]}"
    else
        printf '  %-8s %-24s %-8s %s\n' "$gate" - - "not run"
    fi
done
if [ -n "$failed" ]; then
    echo "test.sh: failed: $failed (log: $logs/$failed.log)"
    exit 1
fi
echo "test.sh: passed: ${gates[*]}"
