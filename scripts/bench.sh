#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the benchmark program, which writes docs/benchmarks.md from
# docs/benchmarks.md.in, then draws its chart docs/benchmarks-load.png.
#   scripts/bench.sh           the full run (a few minutes)
#   scripts/bench.sh --short   small files and few iterations; writes nothing
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test bench
cmake --preset bench
cmake --build --preset bench -j "$(nproc)"
bench=build/bench/bench/zupackage_bench

if [ "${1:-}" = --short ]; then
    exec "$bench" --short
fi

out=build/bench/report
mkdir -p "$out"
"$bench" --template=docs/benchmarks.md.in --report=docs/benchmarks.md --plot="$out/load.dat" \
    --benchmark_out="$out/benchmarks.json" --benchmark_out_format=json

gnuplot <<PLOT
set terminal pngcairo size 800,500 font "sans,10"
set output "docs/benchmarks-load.png"
set title "Loading package settings: time against file size"
set xlabel "lines in the file"
set ylabel "time (ms)"
set logscale xy
set format x "10^{%L}"
set key top left
set grid
plot "$out/load.dat" using 1:2 with linespoints lw 2 title "libzupackage (load less baseline)", \
     "" using 1:3 with linespoints lw 2 title "GKeyFile + copies", \
     "" using 1:4 with linespoints lw 2 title "inih + copies", \
     "" using 1:5 with linespoints lw 2 dt 2 title "floor: read() and two memchr passes"
PLOT
echo "bench.sh: wrote docs/benchmarks.md and docs/benchmarks-load.png"
