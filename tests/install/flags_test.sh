#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and the command as recipes do, with flags of the
# caller's own and with another compiler, and fails on any warning: the
# build's hardening must add to the caller's flags, never fight them.
#   flags_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
rm -rf "$work" && mkdir -p "$work"

# build NAME ENV...: configure and build in WORK/NAME with ENV set; the log.
build() {
    local name=$1
    shift
    env "$@" cmake -S "$src" -B "$work/$name" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        >"$work/$name.log" 2>&1
    cmake --build "$work/$name" -j "$(nproc)" >>"$work/$name.log" 2>&1 ||
        { tail -n 30 "$work/$name.log" >&2; echo "flags_test: $name: the build failed" >&2; exit 1; }
    if grep -i "warning" "$work/$name.log"; then
        echo "flags_test: $name: the build warns" >&2
        exit 1
    fi
    echo "ok      $name: built without a warning"
}

# A recipe's own fortification (Yocto's default), and one that turns it off.
build fortify-3 CFLAGS="-O2 -D_FORTIFY_SOURCE=3" CXXFLAGS="-O2 -D_FORTIFY_SOURCE=3"
build no-fortify CFLAGS="-O2 -U_FORTIFY_SOURCE" CXXFLAGS="-O2 -U_FORTIFY_SOURCE"
grep -q -- "-D_FORTIFY_SOURCE=2" "$work/fortify-3/src/CMakeFiles/zupackage_library.dir/flags.make" &&
    { echo "flags_test: the build added its own _FORTIFY_SOURCE to the caller's" >&2; exit 1; }
# clang, which warns of flags for another target's CPU.
if command -v clang >/dev/null && command -v clang++ >/dev/null; then
    build clang CC=clang CXX=clang++
else
    echo "skip    clang: not installed"
fi
