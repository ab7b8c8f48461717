#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the ABI baselines that the abi test holds the library to, from the
# default and arm64 builds: run it only for an intended change of the ABI,
# which also means a new soname.
set -euo pipefail
cd "$(dirname "$0")/.."
for pair in amd64:default arm64:arm64; do
    arch=${pair%%:*} preset=${pair#*:}
    abidw --headers-dir "build/$preset/include" --drop-private-types --drop-undefined-syms --no-show-locs \
        --no-corpus-path --no-comp-dir-path --out-file "abi/libzupackage.so.1.$arch.abi" \
        "build/$preset/libzupackage.so.1.0"
    echo "abi-baseline: wrote abi/libzupackage.so.1.$arch.abi"
done
