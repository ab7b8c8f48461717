#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs an installed zupackage command in the sandbox on a package.conf of its
# own and checks that it reads with the library's rules:
#   installed_command.sh SOURCE_DIR ZUPACKAGE
# ZU_EMULATOR, if set, runs it (a cross build's command).
set -euo pipefail
"$1/scripts/sandbox.sh" bash -euo pipefail -c '
    mkdir /usr/local/packages/app
    printf "KEY = \"x\"\r\nA=1\n" >/usr/local/packages/app/package.conf
    # shellcheck disable=SC2086
    got=$(${ZU_EMULATOR:-} "$1" get app A)
    [ "$got" = 1 ] || { echo "installed_command: zupackage get printed: $got" >&2; exit 1; }
    # shellcheck disable=SC2086
    got=$(${ZU_EMULATOR:-} "$1" list app)
    [ "$got" = "A=1
KEY\\x20=\\x20\"x\"\\r" ] || { echo "installed_command: zupackage list printed: $got" >&2; exit 1; }
    echo "zupackage get app A: 1; list app: $(tr "\n" " " <<<"$got")"
' installed_command "$2"
