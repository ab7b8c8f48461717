#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless the program in PAGE's "SRC BEGIN" block is FILE, unescaped
# from roff:  man_example.sh PAGE FILE
set -eu
sed -n '/^\.\\" SRC BEGIN/,/^\.\\" SRC END/p' "$1" | sed '1,2d;$d' | sed '$d' |
    sed 's/^\\&//; s/\\-/-/g; s/\\e/\\/g' | diff -u "$2" -
