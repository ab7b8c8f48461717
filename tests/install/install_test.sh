#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the library into a scratch root and checks it the way a user meets
# it: the files a -dev package would hold and the command's, the shared
# object's names, needs and exports, the pkg-config file, and applications
# built against it (through pkg-config with the root as sysroot, and through
# CMake), each served its setting at run time; and the command, run from the
# tree.
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
# For a cross build: ZU_CC, ZU_PKG_CONFIG and ZU_TOOLCHAIN build the
# applications, ZU_EMULATOR runs them.
set -euo pipefail
build=$1 src=$2 work=$3
fail() { echo "install_test: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

rm -rf "$work"
mkdir -p "$work/root"
DESTDIR=$work/root cmake --install "$build" >/dev/null
prefix=$(cache CMAKE_INSTALL_PREFIX)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
p=${prefix#/}
want="$p/$libdir/libzupackage.so.1 l libzupackage.so.1.0
$p/$libdir/libzupackage.so.1.0 f 
$p/include/zupackage.h f 
$p/$libdir/cmake/zupackage/zupackageConfig.cmake f 
$p/$libdir/cmake/zupackage/zupackageConfigVersion.cmake f 
$p/$libdir/cmake/zupackage/zupackageTargets.cmake f 
$p/$libdir/cmake/zupackage/zupackageTargets-CONFIG.cmake f 
$p/$libdir/libzupackage.so l libzupackage.so.1
$p/$libdir/pkgconfig/zupackage.pc f 
$p/share/man/man3/zu_package_get.3.gz f "
tools=$(cache ZUPACKAGE_BUILD_TOOLS)
[ "$tools" != ON ] || want="$want
$p/bin/zupackage f 
$p/share/ansible/plugins/modules/zupackage.py f 
$p/share/bash-completion/completions/zupackage f 
$p/share/man/man1/zupackage.1.gz f 
$p/share/man/man5/package.conf.5.gz f "
(cd "$work/root" && find . ! -type d -printf '%P %y %l\n' |
    sed 's/zupackageTargets-[a-z]*\.cmake/zupackageTargets-CONFIG.cmake/' | sort) >"$work/got"
printf '%s\n' "$want" | sort >"$work/want"
diff -u "$work/want" "$work/got" || fail "installed tree: files differ (- expected, + found)"
root=$work/root$prefix

# The shared object: its soname, what it needs (GLib and libc alone; on
# arm64 the stack protector's guard comes from glibc's dynamic loader), and
# its one export, undecorated.
so=$root/$libdir/libzupackage.so.1.0
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libzupackage.so.1 ] || fail "soname is '$soname'"
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^ld-linux-' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 libglib-2.0.so.0 " ] || fail "needs $needed"
# The command, like the library, needs no C++ runtime.
if [ "$tools" = ON ]; then
    command_needs=$(readelf -d "$root/bin/zupackage" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^ld-linux-' | sort | tr '\n' ' ')
    [ "$command_needs" = "libc.so.6 libglib-2.0.so.0 " ] || fail "the command needs $command_needs"
fi
exports=$(nm -D --defined-only "$so" | awk '{print $2 " " $3}' | tr '\n' ' ')
[ "$exports" = "T zu_package_get " ] || fail "exports $exports"
! readelf -V "$so" | grep -q "Version definition" || fail "defines a symbol version"
# Nothing of the reader that only the command calls (where the symbol table
# is kept to tell).
carried=$(nm -C "$so" 2>/dev/null | { grep -Eo 'memory_source[a-z_]*|settings_table_(foreach|size|get)\b' || true; } |
    sort -u | tr '\n' ' ')
[ -z "$carried" ] || fail "carries code it never calls: $carried"

# Applications built against the staged tree, found through a sysroot.
bash "$src/tests/install/consumers.sh" "$src" "$root" "$root/$libdir" "$work/consumers" "$work/root"

# The command from the tree reads with the library's rules.
[ "$tools" != ON ] || bash "$src/tests/install/installed_command.sh" "$src" "$root/bin/zupackage"
