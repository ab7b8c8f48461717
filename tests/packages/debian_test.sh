#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages from a copy of the source, natively (twice, in
# two directories: the packages must be byte for byte the same) and cross-
# built for arm64; runs lintian on them, failing on any tag, even a pedantic one;
# checks what each package holds and depends on; installs both architectures
# side by side into a scratch dpkg root; and builds and runs applications
# against that tree.
#   debian_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
fail() { echo "debian_test: $*" >&2; exit 1; }
native=$(dpkg --print-architecture)
version=$(cd "$src" && dpkg-parsechangelog -S Version)

rm -rf "$work" && mkdir -p "$work"
# build DIR [dpkg-buildpackage option...]: a fresh copy of the source in
# DIR/libzupackage, built there, its packages in DIR.
build() {
    local dir=$work/$1
    shift
    mkdir -p "$dir/libzupackage"
    tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$dir/libzupackage" -xf -
    (cd "$dir/libzupackage" && dpkg-buildpackage -us -uc -b "$@" >"$dir/build.log" 2>&1) ||
        { tail -n 40 "$dir/build.log" >&2; fail "dpkg-buildpackage $* failed in $dir"; }
    echo "built in $dir: $(cd "$dir" && ls ./*.deb | tr '\n' ' ')"
}
build one
DEB_BUILD_OPTIONS=nocheck build two
# Cross-built with its tests: under qemu-user where it is installed, else
# skipped with a word.
build arm64 -aarm64 -Pcross
grep -E "tests passed|tests skipped" "$work/arm64/build.log" | tail -n 1

# Reproducible: the same source gives the same packages wherever it is built,
# with its tests or without.
(cd "$work/one" && sha256sum ./*.deb) >"$work/one.sums"
(cd "$work/two" && sha256sum -c --quiet "$work/one.sums") || fail "two builds gave different packages"
echo "reproducible: $(wc -l <"$work/one.sums") packages the same in both builds"

# lintian, down to its informational and pedantic tags: nothing at all.
for dir in one arm64; do
    lintian -I --pedantic --fail-on error,warning,info,pedantic "$work/$dir"/*.changes 2>&1 |
        grep -v 'running with root' || [ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian found tags in the $dir packages"
done

# What each package holds ("path type link-target") and depends on.
holds() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6 ($7 == "->" ? " -> " $8 : "")}'; }
check() {
    local deb=$1 arch=$2 triplet=$3 package
    package=$(dpkg-deb -f "$deb" Package)
    local lib=usr/lib/$triplet want depends multiarch
    case $package in
        libzupackage1)
            want="$lib/libzupackage.so.1 -> libzupackage.so.1.0
$lib/libzupackage.so.1.0
usr/share/doc/libzupackage1/changelog.gz
usr/share/doc/libzupackage1/copyright"
            depends='^libc6 \(>= [0-9.]+\), libglib2\.0-0 \(>= [0-9.]+\)$' multiarch=same ;;
        libzupackage-dev)
            want="usr/include/zupackage.h
$lib/cmake/zupackage/zupackageConfig.cmake
$lib/cmake/zupackage/zupackageConfigVersion.cmake
$lib/cmake/zupackage/zupackageTargets-none.cmake
$lib/cmake/zupackage/zupackageTargets.cmake
$lib/libzupackage.so -> libzupackage.so.1
$lib/pkgconfig/zupackage.pc
usr/share/doc/libzupackage-dev/README.md
usr/share/doc/libzupackage-dev/changelog.gz
usr/share/doc/libzupackage-dev/copyright
usr/share/doc/libzupackage-dev/examples/package.conf
usr/share/doc/libzupackage-dev/examples/show-settings.c
usr/share/man/man3/zu_package_get.3.gz"
            depends="^libzupackage1 \\(= $version\\)\$" multiarch=same ;;
        zupackage-tools)
            want="usr/bin/zupackage
usr/share/ansible/plugins/modules/zupackage.py
usr/share/bash-completion/completions/zupackage
usr/share/doc/zupackage-tools/changelog.gz
usr/share/doc/zupackage-tools/copyright
usr/share/lintian/overrides/zupackage-tools
usr/share/man/man1/zupackage.1.gz
usr/share/man/man5/package.conf.5.gz"
            depends='^libc6 \(>= [0-9.]+\), libglib2\.0-0 \(>= [0-9.]+\)$' multiarch=foreign ;;
        *-dbgsym) return ;;
        *) fail "unexpected package $package" ;;
    esac
    diff -u <(sort <<<"$want") <(holds "$deb" | sort) || fail "$package ($arch) holds other files"
    dpkg-deb -f "$deb" Depends | grep -qE "$depends" || fail "$package depends on: $(dpkg-deb -f "$deb" Depends)"
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = "$multiarch" ] || fail "$package is not Multi-Arch: $multiarch"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$package is not for $arch"
    echo "$package ($arch): $(holds "$deb" | wc -l) files, Multi-Arch: $multiarch, depends on $(dpkg-deb -f "$deb" Depends)"
}
for deb in "$work/one"/*.deb; do check "$deb" "$native" "$(dpkg-architecture -qDEB_HOST_MULTIARCH)"; done
for deb in "$work/arm64"/*.deb; do check "$deb" arm64 aarch64-linux-gnu; done
symbols=$(dpkg-deb -I "$work/one/libzupackage1_${version}_$native.deb" symbols)
grep -q '^\* Build-Depends-Package: libzupackage-dev$' <<<"$symbols" || fail "no symbols file: $symbols"

# Both architectures side by side in a scratch dpkg root: the library and
# its development files are Multi-Arch: same, the command is the native one.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --force-script-chrootless "$@"; }
dpkg_root --add-architecture arm64
dpkg_root --install "$work/one"/lib*[^m]_"${version}"_*.deb "$work/one/zupackage-tools_${version}_$native.deb" \
    "$work/arm64/libzupackage1_${version}_arm64.deb" "$work/arm64/libzupackage-dev_${version}_arm64.deb" \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg could not install the packages"; }
installed=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Package}:${Architecture} ${db:Status-Status}\n' | sort)
[ "$installed" = "libzupackage-dev:amd64 installed
libzupackage-dev:arm64 installed
libzupackage1:amd64 installed
libzupackage1:arm64 installed
zupackage-tools:amd64 installed" ] || fail "installed side by side: $installed"
echo "installed side by side: $(tr '\n' ' ' <<<"$installed")"

# The pkg-config file as the installed package has it: Debian's own paths,
# which pkg-config leaves out, and the library.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
installed=$(echo $(PKG_CONFIG_LIBDIR=$root/usr/lib/$multiarch/pkgconfig pkg-config --cflags --libs zupackage))
[ "$installed" = -lzupackage ] || fail "pkg-config --cflags --libs zupackage, installed, gives: $installed"
echo "pkg-config --cflags --libs zupackage, installed: $installed"

# Applications built against the unpacked tree, and the command from it.
bash "$src/tests/install/consumers.sh" "$src" "$root/usr" "$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)" \
    "$work/consumers" "$root"
bash "$src/tests/install/installed_command.sh" "$src" "$root/usr/bin/zupackage"
echo "debian_test: passed"
