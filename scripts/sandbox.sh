#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a private mount namespace whose /usr/local/packages is an
# empty directory of its own, so that package directories can be made freely
# and nothing on the machine is touched.  Works as root and unprivileged
# (through a user namespace).  The same strategy as sandbox/sandbox.cpp:
# /usr/local becomes a tmpfs with each of its old entries but packages bound
# back in, so that whatever is installed there still works.
#   scripts/sandbox.sh COMMAND [ARG...]
set -euo pipefail

if [ "${ZU_SANDBOX_INSIDE:-}" != 1 ]; then
    ns=(unshare --mount)
    [ "$(id -u)" -eq 0 ] || ns=(unshare --map-root-user --mount)
    ZU_SANDBOX_INSIDE=1 exec "${ns[@]}" "$0" "$@"
fi
unset ZU_SANDBOX_INSIDE

mount --make-rprivate /
exec {old}</usr/local
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /usr/local
for entry in /proc/self/fd/"$old"/* /proc/self/fd/"$old"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    [ "$name" != packages ] || continue
    if [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "/usr/local/$name"
    else
        if [ -d "$entry" ]; then mkdir "/usr/local/$name"; else touch "/usr/local/$name"; fi
        mount --no-canonicalize --rbind "$entry" "/usr/local/$name"
    fi
done
exec {old}<&-
mkdir /usr/local/packages
exec "$@"
