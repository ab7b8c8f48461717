// SPDX-License-Identifier: MIT
// The one table of benchmarks that a run registers with Google Benchmark
// and that the report reads its figures from.
#ifndef ZUBENCH_REGISTRY_H
#define ZUBENCH_REGISTRY_H

#include <benchmark/benchmark.h>

#include <vector>

#include "plan.h"

enum class Measure {
    LoadLibrary,       /* dlopen/dlclose of the library; arg: lines */
    LoadBaseline,      /* the same of the baseline library */
    GKeyFile,          /* GKeyFile into a table of copies; arg: lines */
    Inih,              /* inih into a table of copies; arg: lines */
    FirstLoadLibrary,  /* the library's first load in a fresh process */
    FirstLoadBaseline, /* the baseline's */
    LookupHit,         /* lookups of present keys; arg: entries */
    LookupMiss,        /* lookups of absent keys; arg: entries */
};

// One registered benchmark.  Google Benchmark reports it under NAME, with
// ARG (if not negative) and THREADS as the run's own fields.
struct Registered {
    Measure measure;
    const char *name;
    long arg;
    int threads;
};

// Every benchmark of a run of PLAN.
std::vector<Registered> registered_benchmarks(const Plan &plan);

// Registers each of them with Google Benchmark.
void register_benchmarks(const Plan &plan);

// The benchmark functions, by role (load.cpp, process.cpp, lookups.cpp).
void BM_LoadLibrary(benchmark::State &state);
void BM_LoadBaseline(benchmark::State &state);
void BM_GKeyFile(benchmark::State &state);
void BM_Inih(benchmark::State &state);
void BM_FirstLoad(benchmark::State &state, bool library);
void BM_Lookup(benchmark::State &state, bool hit);
void lookup_setup(const benchmark::State &state);
void lookup_teardown(const benchmark::State &state);

#endif
