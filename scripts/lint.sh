#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Static analysis and format: clang-format, clang-tidy and cppcheck over the
# library's code.  Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build lint

sources=(src/*.cpp tools/*.cpp tools/*/*.cpp)
headers=(src/*.h tools/*.h tools/*/*.h)

echo "== clang-format"
clang-format --dry-run --Werror "${sources[@]}" "${headers[@]}" \
    tests/*/*.cpp tests/*/*.c tests/*/*.h sandbox/*.cpp sandbox/*.h fuzz/*.cpp bench/*.cpp bench/*.h bench/*.c examples/*.c

echo "== clang-tidy"
# The compile commands come from the default configuration, less the GCC
# flags that clang does not know.
cmake --preset default >/dev/null
mkdir -p build/lint
sed 's/ -fno-tree-loop-distribute-patterns//g' build/default/compile_commands.json >build/lint/compile_commands.json
# A file at a time, side by side, each named as it is done; any finding
# fails the file, and so the run.
tidy_one() {
    local out status=0
    out=$(clang-tidy -p build/lint --quiet "$1" 2>&1) || status=$?
    [ -z "$out" ] || grep -v ' warnings generated\.$' <<<"$out" || true
    echo "   $1"
    return "$status"
}
export -f tidy_one
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} bash -c 'tidy_one "$1"' bash {}

echo "== cppcheck"
cppcheck --library=gtk -D'G_GNUC_PRINTF(f,a)=' --enable=warning,style,performance,portability --std=c++17 \
    --inline-suppr --error-exitcode=1 --quiet -I build/default/include -I src -I tools src build/default/include tools

echo "lint: no findings"
