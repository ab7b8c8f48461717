#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that a job needs and that are not installed yet.
#   scripts/install-deps.sh build     compiler, CMake, pkg-config, GLib's development files
#   scripts/install-deps.sh test      the above, GoogleTest, valgrind, Ansible, and the tools the packaging,
#                                     ABI, manual page, completion and crash tests use (the packaging
#                                     test builds arm64 packages too)
#   scripts/install-deps.sh arm64     the arm64 cross toolchain and libraries (multiarch), qemu-user
#   scripts/install-deps.sh fuzz      clang with libFuzzer and the sanitizer runtimes
#   scripts/install-deps.sh lint      clang-format, clang-tidy and cppcheck
#   scripts/install-deps.sh bench     Google Benchmark, inih, gnuplot, valgrind, strace and procps (ps)
# Needs root, or sudo, only when something is missing.
set -euo pipefail

arm64=0
packages=(g++ cmake make pkg-config libglib2.0-dev util-linux)
for group in "$@"; do
    case "$group" in
        build) ;;
        test)
            arm64=1
            packages+=(libgtest-dev libjson-glib-dev dpkg-dev file man-db mandoc valgrind strace tmux bash-completion debhelper
                ansible-core
                lintian abigail-tools crossbuild-essential-arm64 libglib2.0-dev:arm64 libgtest-dev:arm64 pkgconf:arm64
                qemu-user)
            ;;
        arm64)
            arm64=1
            packages+=(g++-aarch64-linux-gnu libglib2.0-dev:arm64 libgtest-dev:arm64 pkgconf:arm64 libstdc++6:arm64 qemu-user)
            ;;
        fuzz) packages+=(clang libclang-rt-14-dev) ;;
        lint) packages+=(clang-format clang-tidy cppcheck) ;;
        bench) packages+=(libbenchmark-dev libinih-dev gnuplot-nox valgrind strace procps) ;;
        *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
    esac
done

# A package named without an architecture is the native one: with arm64
# multiarch, "libglib2.0-dev" alone would match both architectures' copies.
native=$(dpkg --print-architecture)
missing=()
for p in "${packages[@]}"; do
    query=$p
    [[ $p == *:* ]] || query="$p:$native"
    status=$(dpkg-query -W -f '${db:Status-Status}' "$query" 2>/dev/null ||
        dpkg-query -W -f '${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if [ "$arm64" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo[@]}" dpkg --add-architecture arm64
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
