// SPDX-License-Identifier: MIT
// The one table of measures: what each runs, over which arguments, which
// figures it gives (the counters it sets) and the targets they are held to.
// Registration with Google Benchmark and the report both read it, so a new
// measure is one row and one function.
#ifndef ZUBENCH_REGISTRY_H
#define ZUBENCH_REGISTRY_H

#include <benchmark/benchmark.h>

#include <vector>

#include "plan.h"

// The arguments a measure is run with.
enum class Over {
    Once,        /* one run, no argument: a figure of whole processes */
    LoadSizes,   /* each file size of the plan (lines) */
    LookupSizes, /* each table size of the plan (entries), and each thread count */
};

// A figure of a measure: one of its counters, as the report shows it.
struct Column {
    const char *counter;
    const char *header;
    int decimals = 1;
    /* Shown as its value over the same figure with one thread: how it scales. */
    bool per_one_thread = false;
};

// A bound on a figure.  ARG picks the run (kLargest: the plan's largest
// size; -1: a measure run once), THREADS its thread count.
constexpr long kLargest = -2;
struct Target {
    const char *what;
    const char *counter;
    double bound;
    bool at_least = false; /* a lower bound; else an upper one */
    long arg = -1;
    int threads = 1;
    bool per_one_thread = false;
    const char *against = nullptr; /* the figure is COUNTER over this counter's, taken alike */
};

struct Measure {
    const char *name; /* as Google Benchmark reports it */
    void (*run)(benchmark::State &state);
    Over over;
    const char *title; /* the heading of its table in the report */
    std::vector<Column> columns;
    std::vector<Target> targets;
    /* Runs before and after the measure, with no thread of it going. */
    void (*setup)(const benchmark::State &state) = nullptr;
    void (*teardown)(const benchmark::State &state) = nullptr;
};

// Every measure, in the order of the report.
const std::vector<Measure> &measures();

// One registered benchmark: a measure with its argument and thread count
// (ARG -1 for a measure run once).
struct Registered {
    const Measure *measure;
    long arg;
    int threads;
};

// The benchmarks of a run of PLAN, registered with Google Benchmark.
std::vector<Registered> register_benchmarks(const Plan &plan);

// The median of V, 0 for none: what the measures give of repeated rounds.
double median(std::vector<double> v);

// The measures' functions, by role (load.cpp, lookups.cpp, shapes.cpp,
// process.cpp, survey.cpp).
void BM_Load(benchmark::State &state);
void BM_CraftedKeys(benchmark::State &state);
void BM_ShapedKeys(benchmark::State &state);
void BM_LongKeys(benchmark::State &state);
void BM_RepeatedKeys(benchmark::State &state);
void BM_KnownKeyCollisions(benchmark::State &state);
void BM_Lookup(benchmark::State &state, bool hit);
void lookup_setup(const benchmark::State &state);
void lookup_teardown(const benchmark::State &state);
void BM_FirstLoad(benchmark::State &state);
void BM_Memory(benchmark::State &state);
void BM_StartInstructions(benchmark::State &state);
void BM_StartSystemCalls(benchmark::State &state);
void BM_StartHeap(benchmark::State &state);
void BM_Starts(benchmark::State &state);
void BM_LookupsInManyProcesses(benchmark::State &state);
void BM_Survey(benchmark::State &state);

#endif
