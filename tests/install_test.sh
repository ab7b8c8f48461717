#!/usr/bin/env bash
# Installs the build tree into a scratch root and checks it the way a user
# meets it: the files a -dev package would hold, the shared object's names and
# exports, and two applications built against it, one through pkg-config and
# one through find_package(zupackage), each served its setting at run time.
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
# For a cross build: ZU_CC, ZU_PKG_CONFIG and ZU_TOOLCHAIN build the
# applications, ZU_EMULATOR runs them.
set -euo pipefail
build=$1 src=$2 work=$3
cc=${ZU_CC:-cc}
pkg_config=${ZU_PKG_CONFIG:-pkg-config}

rm -rf "$work"
mkdir -p "$work"
DESTDIR=$work/root cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
includedir=$(sed -n 's/^CMAKE_INSTALL_INCLUDEDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
root=$work/root$prefix
fail() { echo "install_test: $*" >&2; exit 1; }

# Exactly these files and links, nothing else.
(cd "$root" && find . ! -type d -printf '%P %y %l\n' | sed 's/zupackageTargets-[a-z]*\.cmake/zupackageTargets-CONFIG.cmake/' | sort) >"$work/installed"
sort >"$work/expected" <<LIST
$includedir/zupackage.h f 
$libdir/cmake/zupackage/zupackageConfig.cmake f 
$libdir/cmake/zupackage/zupackageConfigVersion.cmake f 
$libdir/cmake/zupackage/zupackageTargets.cmake f 
$libdir/cmake/zupackage/zupackageTargets-CONFIG.cmake f 
$libdir/libzupackage.so l libzupackage.so.1
$libdir/libzupackage.so.1 l libzupackage.so.1.0
$libdir/libzupackage.so.1.0 f 
$libdir/pkgconfig/zupackage.pc f 
LIST
diff -u "$work/expected" "$work/installed" || fail "installed files differ (- expected, + installed)"

# The shared object: its soname, what it needs, and its one export.
so=$root/$libdir/libzupackage.so.1.0
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libzupackage.so.1 ] || fail "soname is '$soname'"
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 libgio-2.0.so.0 libglib-2.0.so.0 libgobject-2.0.so.0 " ] || fail "needs $needed"
exports=$(nm -D --defined-only "$so" | awk '{print $2 " " $3}' | tr '\n' ' ')
[ "$exports" = "T zu_package_get " ] || fail "exports $exports"

# An application built through pkg-config, as a staged install is used.
export PKG_CONFIG_SYSROOT_DIR=$work/root PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig
# shellcheck disable=SC2046
"$cc" -Wall -Wextra -Werror -o "$work/pc-consumer" "$src/examples/show-settings.c" \
    $("$pkg_config" --cflags --libs zupackage) -Wl,-rpath,"$root/$libdir"

# And one through the CMake package.
cmake -S "$src/tests/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$root" \
    ${ZU_TOOLCHAIN:+-DCMAKE_TOOLCHAIN_FILE="$ZU_TOOLCHAIN"} \
    -DEXAMPLE_SOURCE="$src/examples/show-settings.c" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
cp "$work/cmake-build/cmake-consumer" "$work/cmake-consumer"

# Each, installed as an application with its own package.conf, gets its setting.
"$src/scripts/sandbox.sh" bash -euo pipefail -c '
    for built in "$@"; do
        name=${built##*/}
        dir=/usr/local/packages/$name
        mkdir "$dir"
        cp "$built" "$dir/$name"
        printf "GREETING=\"hello from %s\"\n" "$name" >"$dir/package.conf"
        # shellcheck disable=SC2086
        got=$(${ZU_EMULATOR:-} "$dir/$name" GREETING)
        [ "$got" = "GREETING=hello from $name" ] || { echo "install_test: $name printed: $got" >&2; exit 1; }
        echo "$name: $got"
    done
' install_test "$work/pc-consumer" "$work/cmake-consumer"
