// SPDX-License-Identifier: MIT
// The sizes and counts of a short and of a full run.
#include "plan.h"

namespace {

// Until make_plan runs, the size lists are empty, and benchmarks that take back() of them need an
// entry.
Plan g_plan;

}  // namespace

Plan make_plan(bool short_run)
{
    Plan p;
    p.short_run = short_run;
    if (short_run) {
        p.load_sizes = {20, 1000, 10000};
        p.lookup_sizes = {20, 1000};
        p.threads = {1, 2};
        p.repetitions = 1;
        p.fresh_runs = 2;
        p.start_rounds = 2;
        p.starts_per_round = 5;
        p.collision_rounds = 2;
        p.lookup_processes = 5;
        p.survey_processes = 50;
        p.survey_rounds = 3;
    } else {
        // Keep 10000 here, as BM_Load compares larger files' time per line with it, and the
        // largest last, as BM_Memory loads back().
        p.load_sizes = {20, 1000, 10000, 100000, 1000000};
        p.lookup_sizes = {20, 100000};
        p.threads = {1, 2, 4, 8};
        p.repetitions = 5;
        p.fresh_runs = 30;
        p.start_rounds = 15;
        p.starts_per_round = 40;
        p.collision_rounds = 15;
        p.lookup_processes = 60;
        p.survey_processes = 1000;
        p.survey_rounds = 21;
    }
    g_plan = p;
    return p;
}

// Refers to the shared plan itself, so a later make_plan changes what callers see through it.
const Plan &the_plan()
{
    return g_plan;
}
