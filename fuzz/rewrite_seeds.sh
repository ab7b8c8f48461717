#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes rewrite_fuzzer's seeds from the line rules' case files: for each
# NAME.conf, inputs of the fuzzer's own shape (KEY, a line feed, VALUE or
# nothing, a NUL byte, the file) that set a key the file has, unset it, and
# add one it has not.
#   rewrite_seeds.sh CASES_DIR OUT_DIR
set -euo pipefail
cases=$1 out=$2
rm -rf "$out" && mkdir -p "$out"
for conf in "$cases"/*.conf; do
    name=$(basename "$conf" .conf)
    # The file's first key as list shows it, when it needs no unescaping.
    key=$(head -n 1 "$cases/$name.expect" | cut -d= -f1)
    [[ -n $key && $key != *\\* ]] || key=KEY
    { printf '%s\nnew value\0' "$key"; cat "$conf"; } >"$out/$name-set"
    { printf '%s\n\0' "$key"; cat "$conf"; } >"$out/$name-unset"
    { printf 'ADDED\nx\0'; cat "$conf"; } >"$out/$name-add"
done
