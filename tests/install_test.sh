#!/usr/bin/env bash
# Installs the library into a scratch root and checks it the way a user meets
# it: the files a -dev package would hold, the shared object's names and
# exports, and two applications built against it, one through pkg-config and
# one through find_package(zupackage), each served its setting at run time.
#
#   install_test.sh tree BUILD_DIR SOURCE_DIR WORK_DIR
#       installs BUILD_DIR with `cmake --install` (DESTDIR)
#   install_test.sh debs SOURCE_DIR WORK_DIR
#       builds the Debian packages from SOURCE_DIR for /usr, checks what each
#       holds and needs, and unpacks them
#
# For a cross build: ZU_CC, ZU_PKG_CONFIG and ZU_TOOLCHAIN build the
# applications (and the packages), ZU_EMULATOR runs them.
set -euo pipefail
mode=$1
shift
case "$mode" in
    tree) build=$1 src=$2 work=$3 ;;
    debs) src=$1 work=$2 build=$work/build ;;
    *) echo "usage: install_test.sh tree BUILD_DIR SOURCE_DIR WORK_DIR | debs SOURCE_DIR WORK_DIR" >&2; exit 2 ;;
esac
cc=${ZU_CC:-cc}
pkg_config=${ZU_PKG_CONFIG:-pkg-config}
toolchain=()
[ -z "${ZU_TOOLCHAIN:-}" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$ZU_TOOLCHAIN")
fail() { echo "install_test: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

rm -rf "$work"
mkdir -p "$work/root"
if [ "$mode" = debs ]; then
    cmake -S "$src" -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_INSTALL_PREFIX=/usr -DZUPACKAGE_BUILD_TESTS=OFF -DZUPACKAGE_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" >/dev/null
    (cd "$build" && cpack -G DEB >/dev/null)
fi
prefix=$(cache CMAKE_INSTALL_PREFIX)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
includedir=$(cache CMAKE_INSTALL_INCLUDEDIR)
datarootdir=$(cache CMAKE_INSTALL_DATAROOTDIR)
mandir=$(cache CMAKE_INSTALL_MANDIR)
mandir=${mandir:-${datarootdir:-share}/man}
bindir=$(cache CMAKE_INSTALL_BINDIR)
p=${prefix#/}
runtime_files="$p/$libdir/libzupackage.so.1 l libzupackage.so.1.0
$p/$libdir/libzupackage.so.1.0 f "
development_files="$p/$includedir/zupackage.h f 
$p/$libdir/cmake/zupackage/zupackageConfig.cmake f 
$p/$libdir/cmake/zupackage/zupackageConfigVersion.cmake f 
$p/$libdir/cmake/zupackage/zupackageTargets.cmake f 
$p/$libdir/cmake/zupackage/zupackageTargets-CONFIG.cmake f 
$p/$libdir/libzupackage.so l libzupackage.so.1
$p/$libdir/pkgconfig/zupackage.pc f 
$p/$mandir/man3/zu_package_get.3.gz f "
tools_files="$p/${bindir:-bin}/zupackage f 
$p/${datarootdir:-share}/bash-completion/completions/zupackage f 
$p/$mandir/man1/zupackage.1.gz f "

# Lists the files and links below DIR, one "path type target" a line.
list_files() {
    (cd "$1" && find . ! -type d -printf '%P %y %l\n' |
        sed 's/zupackageTargets-[a-z]*\.cmake/zupackageTargets-CONFIG.cmake/' | sort)
}
# Fails unless the listing on standard input is exactly $2.
expect_files() {
    sort >"$work/got"
    printf '%s\n' "$2" | sort >"$work/want"
    diff -u "$work/want" "$work/got" || fail "$1: files differ (- expected, + found)"
}

if [ "$mode" = tree ]; then
    DESTDIR=$work/root cmake --install "$build" >/dev/null
else
    version=$(cache CMAKE_PROJECT_VERSION)
    for package in libzupackage1 libzupackage-dev; do
        deb=$(ls "$build/${package}_${version}"-*.deb)
        rm -rf "$work/unpacked" && dpkg-deb -x "$deb" "$work/unpacked"
        [ $package = libzupackage1 ] && want=$runtime_files || want=$development_files
        list_files "$work/unpacked" | expect_files "$package" "$want"
        dpkg-deb -x "$deb" "$work/root"
        depends=$(dpkg-deb -f "$deb" Depends)
        case "$package:$depends" in
            libzupackage1:*libc6*libglib2.0-0*) ;;
            "libzupackage-dev:libzupackage1 (= $version-"*")") ;;
            *) fail "$package depends on: $depends" ;;
        esac
        echo "$package: $(dpkg-deb -f "$deb" Architecture), depends on $depends"
    done
fi
if [ "$mode" = tree ]; then
    list_files "$work/root" | expect_files "installed tree" "$runtime_files
$development_files
$tools_files"
else
    list_files "$work/root" | expect_files "installed tree" "$runtime_files
$development_files"
fi
root=$work/root$prefix

# The shared object: its soname, what it needs, and its one export.
so=$root/$libdir/libzupackage.so.1.0
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libzupackage.so.1 ] || fail "soname is '$soname'"
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 libglib-2.0.so.0 " ] || fail "needs $needed"
exports=$(nm -D --defined-only "$so" | awk '{print $2 " " $3}' | tr '\n' ' ')
[ "$exports" = "T zu_package_get " ] || fail "exports $exports"

# An application built through pkg-config, as a staged install is used.
export PKG_CONFIG_SYSROOT_DIR=$work/root PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig
# shellcheck disable=SC2046
"$cc" -Wall -Wextra -Werror -o "$work/pc-consumer" "$src/examples/show-settings.c" \
    $("$pkg_config" --cflags --libs zupackage) -Wl,-rpath,"$root/$libdir"

# And one through the CMake package.
cmake -S "$src/tests/consumer" -B "$work/cmake-build" "${toolchain[@]}" -DCMAKE_PREFIX_PATH="$root" \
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
