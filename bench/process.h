// SPDX-License-Identifier: MIT
// Figures of whole processes: the first load in a fresh process, the
// memory that loading adds, and what one application start costs.
#ifndef ZUBENCH_PROCESS_H
#define ZUBENCH_PROCESS_H

#include <vector>

#include "plan.h"

// Peak resident memory per entry that loading adds, for the library and for
// a library that keeps a plain hash table of copied strings.
struct Memory {
    bool ok = false;
    long entries = 0;
    double library_bytes = 0;
    double reference_bytes = 0;
};
Memory measure_memory(const Plan &plan);

// Instructions (callgrind) of a whole application that makes one lookup,
// linked to the library and linked to the GLib-only no-op library.
struct Instructions {
    bool ok = false;
    long long library = 0;
    long long baseline = 0;
};
Instructions count_start_instructions();

// The applications whose starts are timed, each a plain C program.
enum class Program {
    Bare,       /* links nothing but libc */
    Floor,      /* links the no-op library that needs GLib alone */
    Library,    /* links the library and makes one lookup */
    Gio,        /* uses GIO, without the library */
    GioLibrary, /* uses GIO and links the library */
};
constexpr int kPrograms = 5;

// CPU time (µs) and page faults per start of each program, one value a
// round; in each round every program starts the same number of times.
struct Starts {
    bool ok = false;
    std::vector<double> cpu_us[kPrograms];
    std::vector<double> faults[kPrograms];
};
Starts measure_starts(const Plan &plan);

#endif
