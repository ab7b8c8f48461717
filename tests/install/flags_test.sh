#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and the command as recipes do, with flags of the
# caller's own and with another compiler, and fails on any warning: the
# build's hardening must add to the caller's flags, never fight them.  For
# each hardening flag a recipe may choose, the caller's must be the last of
# its family in every compile or link command (or the build's own absent),
# and the shared object's stack checks must be as the caller's flag says.
#   flags_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$(cd "$1" && pwd) work=$2
rm -rf "$work" && mkdir -p "$work"
fail() { echo "flags_test: $*" >&2; exit 1; }

# build NAME [--target T] ENV...: configure and build in WORK/NAME with ENV
# set (all of it, or target T); the log in WORK/NAME.log.
build() {
    local name=$1 target=()
    shift
    if [ "${1:-}" = --target ]; then
        target=(--target "$2")
        shift 2
    fi
    env "$@" cmake -S "$src" -B "$work/$name" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/$name.log" 2>&1 ||
        { tail -n 30 "$work/$name.log" >&2; fail "$name: configure failed"; }
    cmake --build "$work/$name" -j "$(nproc)" "${target[@]}" >>"$work/$name.log" 2>&1 ||
        { tail -n 30 "$work/$name.log" >&2; fail "$name: the build failed"; }
    if grep -i "warning" "$work/$name.log"; then
        fail "$name: the build warns"
    fi
    echo "ok      $name: built without a warning"
}

# The compile commands of the library's and the command's own sources in
# build NAME, one a line.
compiles() {
    grep '"command"' "$work/$1/compile_commands.json" | grep -E -- " -c $src/(src|tools)/" || true
}

# The link commands of the shared object and the command in build NAME.
links() {
    cat "$work/$1/src/CMakeFiles/zupackage_library.dir/link.txt" "$work/$1/tools/CMakeFiles/zupackage_command.dir/link.txt"
}

# last_is NAME KIND FAMILY WANT: in each of build NAME's KIND (compiles,
# links) commands, the last flag that matches the extended regular
# expression FAMILY is WANT ("" for none at all).
last_is() {
    local name=$1 kind=$2 family=$3 want=$4 commands command last n=0
    commands=$("$kind" "$name")
    [ -n "$commands" ] || fail "$name: no $kind"
    while IFS= read -r command; do
        last=$(grep -oE -- "$family" <<<"$command" | tail -n 1 || true)
        [ "$last" = "$want" ] ||
            fail "$name: the last of $family is '$last', not the caller's '$want', in: $command"
        n=$((n + 1))
    done <<<"$commands"
    echo "ok      $name: '$want' stands in all $n $kind"
}

# The calls to the stack protector's failure handler in build NAME's shared object.
stack_checks() {
    objdump -d "$work/$1/src/libzupackage.so.1.0" | grep -cE 'call.*<__stack_chk_fail' || true
}

# Configure says what it chose, on one line, and nothing of probes that failed.
build plain --target zupackage_library
! grep -- "- Failed" "$work/plain.log" || fail "plain: configure reports failed probes"
[ "$(grep -c "^-- zupackage: hardening: " "$work/plain.log")" = 1 ] || fail "plain: no one line of hardening"
grep "^-- zupackage: hardening: " "$work/plain.log"
# GCC takes -Werror=format-security only beside -Wformat.
if grep -q 'CMAKE_C_COMPILER_ID "GNU"' "$work"/plain/CMakeFiles/*/CMakeCCompiler.cmake; then
    last_is plain compiles "-W(no-)?error=format-security" -Werror=format-security
fi
strong=$(stack_checks plain)

# A recipe's choice of each family: its compile flag, or its linker flag.
while IFS=';' read -r name flags ldflags kind family want; do
    [ -n "$name" ] || continue
    build "$name" CFLAGS="-O2 $flags" CXXFLAGS="-O2 $flags" LDFLAGS="$ldflags"
    last_is "$name" "$kind" "$family" "$want"
done <<'TABLE'
stack-all;-fstack-protector-all;;compiles;-f(no-)?stack-protector[-a-z]*;-fstack-protector-all
stack-none;-fno-stack-protector;;compiles;-f(no-)?stack-protector[-a-z]*;-fno-stack-protector
clash-none;-fno-stack-clash-protection;;compiles;-f(no-)?stack-clash-protection;-fno-stack-clash-protection
cf-none;-fcf-protection=none;;compiles;-fcf-protection[=a-z,]*;-fcf-protection=none
norelro;;-Wl,-z,norelro;links;-z,(no)?relro;-z,norelro
lazy;;-Wl,-z,lazy;links;-z,(now|lazy);-z,lazy
TABLE
all=$(stack_checks stack-all) none=$(stack_checks stack-none)
[ "$all" -gt "$strong" ] || fail "-fstack-protector-all gave $all stack checks, no more than the build's own $strong"
[ "$none" = 0 ] || fail "-fno-stack-protector left $none stack checks"
echo "ok      stack checks: $strong by the build's own flag, $all with the caller's -fstack-protector-all, none without"
! readelf -d "$work/lazy/src/libzupackage.so.1.0" | grep -q BIND_NOW || fail "lazy: the shared object binds now"

# arm64's branch protection, where a cross compiler is at hand.
if command -v aarch64-linux-gnu-g++ >/dev/null && [ -e /usr/lib/aarch64-linux-gnu/pkgconfig/glib-2.0.pc ]; then
    build pac-ret --target zupackage_library CFLAGS="-O2 -mbranch-protection=pac-ret" \
        CXXFLAGS="-O2 -mbranch-protection=pac-ret" \
        CMAKE_TOOLCHAIN_FILE="$src/cmake/aarch64-linux-gnu.cmake"
    last_is pac-ret compiles "-mbranch-protection=[-a-z+]*" -mbranch-protection=pac-ret
else
    echo "skip    pac-ret: no arm64 cross compiler and GLib"
fi

# A recipe's own fortification (Yocto's default), and one that turns it off.
build fortify-3 CFLAGS="-O2 -D_FORTIFY_SOURCE=3" CXXFLAGS="-O2 -D_FORTIFY_SOURCE=3"
build no-fortify CFLAGS="-O2 -U_FORTIFY_SOURCE" CXXFLAGS="-O2 -U_FORTIFY_SOURCE"
grep -q -- "-D_FORTIFY_SOURCE=2" "$work/fortify-3/src/CMakeFiles/zupackage_library.dir/flags.make" &&
    fail "the build added its own _FORTIFY_SOURCE to the caller's"
# clang, which warns of flags for another target's CPU.
if command -v clang >/dev/null && command -v clang++ >/dev/null; then
    build clang CC=clang CXX=clang++
else
    echo "skip    clang: not installed"
fi
