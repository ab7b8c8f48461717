#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds and installs the library into build/demo/stage,
# builds the example application against that installed copy with pkg-config, and
# runs it as an installed application: /usr/local/packages/show-settings/show-settings
# with examples/package.conf beside it, inside scripts/sandbox.sh, so nothing on the
# machine is touched; it works as root and unprivileged.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

scripts/install-deps.sh build
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)" >/dev/null
stage=$src/build/demo/stage
rm -rf "$stage"
cmake --install build/demo >/dev/null

pc_dir=$(dirname "$(find "$stage" -name zupackage.pc)")
export PKG_CONFIG_PATH=$pc_dir
app=$src/build/demo/show-settings
cc -Wall -Wextra -o "$app" examples/show-settings.c \
    $(pkg-config --cflags --libs zupackage) -Wl,-rpath,"$(pkg-config --variable=libdir zupackage)"

scripts/sandbox.sh bash -euo pipefail -c '
    dir=/usr/local/packages/show-settings
    mkdir "$dir"
    cp "$1" "$dir/show-settings"
    cp examples/package.conf "$dir/package.conf"

    echo "\$ cat $dir/package.conf"
    cat "$dir/package.conf"
    echo "\$ $dir/show-settings TITLE RESOLUTION GREETING PORT"
    "$dir/show-settings" TITLE RESOLUTION GREETING PORT || [ $? -eq 1 ]
' demo "$app"
