#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Reads each ELF file given (of any architecture) and checks that it was
# built hardened, as a table: each row a property and how readelf shows it.
#   hardening_test.sh FILE...
set -uo pipefail
failed=0
for file in "$@"; do
    dynamic=$(readelf -dW "$file")
    segments=$(readelf -lW "$file")
    symbols=$(readelf -sW "$file")
    notes=$(readelf -nW "$file")
    # Only the shared object is linked without the C start files, which lack
    # the control-flow note; for anything else the row stands satisfied.
    library=0
    case "${file##*/}" in libzupackage.so*) library=1 ;; esac
    while IFS='|' read -r what test; do
        if eval "$test"; then
            echo "ok      $what: ${file##*/}"
        else
            echo "FAILED  $what: ${file##*/}"
            failed=1
        fi
    done <<'TABLE'
BIND_NOW (all symbols bound at load)|grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic"
RELRO (read-only after relocation)|grep -q 'GNU_RELRO' <<<"$segments"
stack protector (calls __stack_chk_fail: libc's, or the library's own)|grep -qE ' __stack_chk_fail(@|$)' <<<"$symbols"
non-executable stack|grep -E 'GNU_STACK' <<<"$segments" | grep -qv 'RWE'
no text relocations|! grep -q 'TEXTREL' <<<"$dynamic"
control-flow note (IBT and SHSTK, or BTI and PAC), in the shared object|[ "$library" = 0 ] || grep -qE 'x86 feature: IBT, SHSTK|AArch64 feature: BTI, PAC' <<<"$notes"
TABLE
done
exit $failed
