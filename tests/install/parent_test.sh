#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The project as a part of another (tests/install/parent), as a recipe builds
# it, and as a newcomer configures it without GoogleTest:
#   parent_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
fail() { echo "parent_test: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"

# Inside a parent with clashing names, its own tests and CPack: it builds,
# adds no test of its own to the parent's, and packs.
cmake -S "$src/tests/install/parent" -B "$work/parent" -DZUPACKAGE_SOURCE="$src" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "the parent project does not configure"; }
cmake --build "$work/parent" -j "$(nproc)" >"$work/build.log" 2>&1 ||
    { tail -n 30 "$work/build.log" >&2; fail "the parent project does not build"; }
tests=$(ctest --test-dir "$work/parent" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[ "$tests" = parent_test ] || fail "the parent has these tests: $tests"
(cd "$work/parent" && cpack >/dev/null) || fail "the parent's CPack fails"
packed=$(tar -tzf "$work/parent"/parent-*.tar.gz | sed 's|^[^/]*/||' | grep -E 'bin/app$|libzupackage\.so\.1\.0$|zupackage\.h$' | sort)
[ "$(wc -l <<<"$packed")" = 3 ] || fail "the parent's package holds: $packed"
echo "parent project: builds, keeps its own tests ($tests), packs: $(tr '\n' ' ' <<<"$packed")"

# A recipe's options: BUILD_TESTING=OFF builds neither tests nor examples.
cmake -S "$src" -B "$work/recipe" -DBUILD_TESTING=OFF >/dev/null
for option in ZUPACKAGE_BUILD_TESTS ZUPACKAGE_BUILD_EXAMPLES; do
    grep -q "^$option:BOOL=OFF$" "$work/recipe/CMakeCache.txt" || fail "$option is not OFF with BUILD_TESTING=OFF"
done
echo "recipe: BUILD_TESTING=OFF leaves tests and examples out"

# A newcomer without GoogleTest is told what to install, or how to build
# without the tests.
if cmake -S "$src" -B "$work/no-gtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/no-gtest.log" 2>&1; then
    fail "configure without GoogleTest succeeded"
fi
message=$(tr -s ' \n' '  ' <"$work/no-gtest.log")
for words in "libgtest-dev" "-DBUILD_TESTING=OFF"; do
    [[ $message == *"$words"* ]] || { cat "$work/no-gtest.log" >&2; fail "configure without GoogleTest does not say '$words'"; }
done
echo "without GoogleTest: configure names libgtest-dev and -DBUILD_TESTING=OFF"
