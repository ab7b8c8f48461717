#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Upgrades a small demo package in a scratch dpkg root whose maintainer
# scripts keep the device's own settings with zupackage merge, as the
# README's recipe says: the package ships its package.conf in
# /usr/share/demo, preinst keeps the installed version's copy beside the
# new one, postinst merges it into /usr/local/packages/demo/package.conf and
# drops it.  The administrator's change survives the upgrade; the vendor's
# new key arrives.
#   upgrade_test.sh ZUPACKAGE
# Exits 77 (skipped) without dpkg.
set -euo pipefail
zupackage=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
if ! command -v dpkg-deb >/dev/null || ! command -v dpkg >/dev/null; then
    echo "upgrade_test: skipped: needs dpkg"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
ln -s "$zupackage" "$work/bin/zupackage"
export PATH="$work/bin:$PATH"
fail() {
    echo "upgrade_test: $*" >&2
    exit 1
}

# demo VERSION SHIPPED: the package demo of VERSION, shipping SHIPPED.
demo() {
    local dir=$work/demo-$1
    mkdir -p "$dir/DEBIAN" "$dir/usr/share/demo"
    printf '%s' "$2" >"$dir/usr/share/demo/package.conf"
    cat >"$dir/DEBIAN/control" <<CONTROL
Package: demo
Version: $1
Architecture: all
Maintainer: libzupackage developers <devel@example.org>
Description: a demo application whose settings survive its upgrades
CONTROL
    cat >"$dir/DEBIAN/preinst" <<'SCRIPT'
#!/bin/sh
set -e
# Keep the shipped file of the installed version beside the new one.
shipped="$DPKG_ROOT/usr/share/demo/package.conf"
if [ "$1" = upgrade ] && [ -f "$shipped" ]; then
    cp "$shipped" "$shipped.installed"
fi
SCRIPT
    cat >"$dir/DEBIAN/postinst" <<'SCRIPT'
#!/bin/sh
set -e
# Merge the new version's settings into the device's, keeping what the
# device changed; then drop the old version's copy.
shipped="$DPKG_ROOT/usr/share/demo/package.conf"
if [ "$1" = configure ]; then
    old="$shipped.installed"
    [ -f "$old" ] || { old="$shipped.none"; : >"$old"; }
    status=0
    zupackage merge --root "${DPKG_ROOT:-/}" demo "$old" "$shipped" || status=$?
    rm -f "$old"
    # 1: merged, with conflicts, which were said; the device's kept.
    [ "$status" -le 1 ]
fi
SCRIPT
    chmod 0755 "$dir/DEBIAN/preinst" "$dir/DEBIAN/postinst"
    dpkg-deb --root-owner-group --build "$dir" "$work/demo_$1_all.deb" >/dev/null
}

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/usr/local/packages/demo"
: >"$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless "$@"; }

demo 1.0 '# demo 1.0
HOST=demo.example.org
PORT=8080
TIMEOUT=10
'
demo 2.0 '# demo 2.0: TIMEOUT raised, RETRIES new
HOST=demo.example.org
PORT=8080
TIMEOUT=30
RETRIES=3
'

dpkg_root --install "$work/demo_1.0_all.deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "1.0 did not install"; }
[ "$(zupackage list --root "$root" demo)" = "HOST=demo.example.org
PORT=8080
TIMEOUT=10" ] || fail "1.0 did not put its settings in place: $(zupackage list --root "$root" demo)"

# The administrator's own change.
zupackage set --root "$root" demo PORT 9000

dpkg_root --install "$work/demo_2.0_all.deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "2.0 did not install"; }
got=$(zupackage list --root "$root" demo)
[ "$got" = "HOST=demo.example.org
PORT=9000
RETRIES=3
TIMEOUT=30" ] || fail "the upgrade lost the device's setting or missed the new ones: $got"
head -n 1 "$root/usr/local/packages/demo/package.conf" | grep -qx '# demo 2.0: TIMEOUT raised, RETRIES new' ||
    fail "the merged file is not the new version's: $(cat "$root/usr/local/packages/demo/package.conf")"
[ ! -e "$root/usr/share/demo/package.conf.installed" ] || fail "the old version's copy was left"
echo "upgrade_test: 1.0 installed, PORT changed on the device, 2.0 merged: $got" | tr '\n' ' '
echo
