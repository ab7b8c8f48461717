#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds two applications against an installed libzupackage, one through
# pkg-config and one through find_package(zupackage), and runs each as an
# installed application with a package.conf of its own, in the sandbox.
#   consumers.sh SOURCE_DIR PREFIX LIBDIR WORK_DIR [SYSROOT]
# PREFIX is the installed prefix as it lies on disk (ROOT/usr, say), LIBDIR
# the directory of the shared object and pkgconfig/ below it.  With
# SYSROOT, pkg-config is pointed at it as a sysroot; without, it finds the
# package through PKG_CONFIG_PATH alone.  For a cross build: ZU_CC,
# ZU_PKG_CONFIG and ZU_TOOLCHAIN build the applications, ZU_EMULATOR runs them.
set -euo pipefail
src=$1 prefix=$2 libdir=$3 work=$4 sysroot=${5:-}
cc=${ZU_CC:-cc}
pkg_config=${ZU_PKG_CONFIG:-pkg-config}
toolchain=()
[ -z "${ZU_TOOLCHAIN:-}" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$ZU_TOOLCHAIN")
pc=$libdir/pkgconfig

rm -rf "$work" && mkdir -p "$work"
if [ -n "$sysroot" ]; then
    export PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_LIBDIR=$pc
else
    export PKG_CONFIG_PATH=$pc PKG_CONFIG_LIBDIR=$pc
fi
# shellcheck disable=SC2046
"$cc" -Wall -Wextra -Werror -o "$work/pc-consumer" "$src/examples/show-settings.c" \
    $("$pkg_config" --cflags --libs zupackage) -Wl,-rpath,"$libdir"

cmake -S "$src/tests/consumer" -B "$work/cmake-build" "${toolchain[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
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
