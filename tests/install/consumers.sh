#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds applications against a libzupackage installed below a root (a
# staged tree, or an unpacked package), as image builders do: one through
# pkg-config with the root as its sysroot, one through find_package
# (zupackage), and one that checks the header's version macros; and runs
# the first two as installed applications with a package.conf of their
# own, in the sandbox.
#   consumers.sh SOURCE_DIR PREFIX LIBDIR WORK_DIR SYSROOT
# PREFIX is the installed prefix as it lies on disk (SYSROOT/usr, say),
# LIBDIR the directory of the shared object and pkgconfig/ below it.  For a
# cross build: ZU_CC, ZU_PKG_CONFIG and ZU_TOOLCHAIN build the
# applications, ZU_EMULATOR runs them.
set -euo pipefail
src=$1 prefix=$2 libdir=$3 work=$4 sysroot=$5
cc=${ZU_CC:-cc}
pkg_config=${ZU_PKG_CONFIG:-pkg-config}
toolchain=()
[ -z "${ZU_TOOLCHAIN:-}" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$ZU_TOOLCHAIN")
pc=$libdir/pkgconfig

rm -rf "$work" && mkdir -p "$work"
export PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_LIBDIR=$pc
# The paths pkg-config gives lie inside the root, once.
flags=$("$pkg_config" --cflags --libs zupackage)
for flag in $flags; do
    case $flag in
        -I* | -L*) [[ ${flag:2} == "$sysroot"/* && ${flag:2} != "$sysroot$sysroot"* ]] ||
            { echo "consumers: pkg-config gives $flag, not a path inside $sysroot" >&2; exit 1; } ;;
    esac
done
[[ $flags == *-lzupackage* ]] || { echo "consumers: pkg-config gives no -lzupackage: $flags" >&2; exit 1; }
echo "pkg-config --cflags --libs zupackage: $flags"
# shellcheck disable=SC2086
"$cc" -Wall -Wextra -Werror -o "$work/pc-consumer" "$src/examples/show-settings.c" $flags -Wl,-rpath,"$libdir"
# shellcheck disable=SC2086
"$cc" -Wall -Wextra -Werror -o "$work/version-check" "$src/tests/install/consumer/version_check.c" $flags
if [ -z "${ZU_CC:-}" ] && command -v c++ >/dev/null; then
    # shellcheck disable=SC2086
    c++ -Wall -Wextra -Werror -x c++ -o "$work/version-check-c++" "$src/tests/install/consumer/version_check.c" $flags
fi

cmake -S "$src/tests/install/consumer" -B "$work/cmake-build" "${toolchain[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
    -DEXAMPLE_SOURCE="$src/examples/show-settings.c" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
cp "$work/cmake-build/cmake-consumer" "$work/cmake-consumer"

"$src/scripts/sandbox.sh" bash -euo pipefail -c '
    for built in "$@"; do
        name=${built##*/}
        dir=/usr/local/packages/$name
        mkdir "$dir"
        cp "$built" "$dir/$name"
        printf "GREETING=\"hello from %s\"\n" "$name" >"$dir/package.conf"
        # shellcheck disable=SC2086
        got=$(${ZU_EMULATOR:-} "$dir/$name" GREETING)
        [ "$got" = "GREETING=hello from $name" ] || { echo "consumers: $name printed: $got" >&2; exit 1; }
        echo "$name: $got"
    done
' consumers "$work/pc-consumer" "$work/cmake-consumer"
