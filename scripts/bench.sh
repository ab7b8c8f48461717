#!/usr/bin/env bash
# Builds and runs the benchmark program, then writes docs/benchmarks.md and
# its chart docs/benchmarks-load.png.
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
mkdir -p "$out" docs
"$bench" --markdown="$out/tables.md" --plot="$out/load.dat" --benchmark_out="$out/benchmarks.json" \
    --benchmark_out_format=json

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
     "" using 1:4 with linespoints lw 2 title "inih + copies"
PLOT

{
    cat <<'HEAD'
# Benchmarks

Written by `bash scripts/bench.sh` from one run of `bench/zupackage_bench`
(Google Benchmark). The machines are shared and noisy, so every figure is set
beside a baseline measured in the same run, and each timed figure is the
median of five repetitions.

- **Library load**: a `dlopen`/`dlclose` cycle of `libzupackage.so.1` in a
  process whose `argv[0]` names an application with a `package.conf` of that
  many lines (`KEY_i="value number i with some text"`), less the same cycle of
  a library that does nothing and needs the same GLib libraries.
- **GKeyFile**, **inih**: the same lines (GKeyFile's with a group line
  prepended) read from the same tmpfs into a GLib hash table of copied keys
  and values, which is then freed: what an application would otherwise write.
- **Lookups**: `zu_package_get` against `g_hash_table_lookup` on an equal
  table built by the benchmark, over 1024 keys picked at random, timed in
  alternating batches.
- **Memory**: the growth of the peak resident set (`VmHWM`) when a fresh
  process, GLib already loaded, loads the library; against a library that
  reads the same file into a hash table of copied strings and keeps it.
- **Start-up**: instructions counted by `valgrind --tool=callgrind` for a
  whole process that links the library and makes one lookup, against the
  same process linked to the do-nothing library.

## Machine

HEAD
    cat "$out/tables.md"
    cat <<'TAIL'

## Load time against file size

![Load time against file size](benchmarks-load.png)

## Reading the figures

- At 20 lines the library's figure is its fixed cost of being loaded: the
  dynamic loader binding its imports, reading `/proc/self/cmdline`, opening
  and checking the file. GKeyFile and inih are called from code that is
  already loaded and are told the path, so they pay none of it. What every
  application pays at start-up is the callgrind figure.
- From 1k lines on, reading dominates: the library reads in 64 KiB blocks,
  cuts lines itself and makes one allocation per setting, where the peers
  copy lines through their own buffers and make two.
- Lookups: `zu_package_get` is a dozen instructions of its own around one
  call to `g_hash_table_lookup`, with nothing allocated and no lock. Library
  and direct lookups are timed in alternating batches within one loop, so the
  ratio is not at the mercy of a noisy spell; what remains is the cost of the
  extra function call, a nanosecond or two, which shows most on misses, the
  cheapest lookups GLib makes. Threads share nothing but the read-only
  table, so the library scales as the bare table does.
- Memory: at a million lines the library keeps no line buffer and nothing per
  line beyond the table; each entry is one block holding key and value.
- Google Benchmark's warning that the library "was built as DEBUG" is about
  Debian's build of Google Benchmark itself, not about the code measured,
  which is built as the `default` preset builds it (RelWithDebInfo: `-O2 -g`).
TAIL
} >docs/benchmarks.md
echo "bench.sh: wrote docs/benchmarks.md and docs/benchmarks-load.png"
