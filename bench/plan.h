// SPDX-License-Identifier: MIT
// The plan of a run: every size, thread count and repetition it uses, as
// one value made from --short.
#ifndef ZUBENCH_PLAN_H
#define ZUBENCH_PLAN_H

#include <vector>

struct Plan {
    bool short_run = false;
    std::vector<long> load_sizes;   /* lines in the files loaded */
    std::vector<long> lookup_sizes; /* entries in the tables looked up in */
    std::vector<int> threads;       /* thread counts for lookups */
    int repetitions = 1;            /* of each timed benchmark; the median is reported */
    int fresh_runs = 1;             /* first loads in fresh processes, of each library */
    int start_rounds = 1;           /* rounds of process starts, each subject in turn */
    int starts_per_round = 1;       /* starts of each subject in a round */
    int collision_rounds = 1;       /* loads of each file of keys, colliding and not */
    int lookup_processes = 1;       /* fresh processes that each time lookups of numbered keys */
    int survey_processes = 1;       /* applications running while ps is timed */
    int survey_rounds = 1;          /* runs of zupackage ps and of ps -e, in turn */
};

// Short: just enough to see that every measurement works.  Full: what the
// report is written from.
Plan make_plan(bool short_run);

// The plan of this run, which make_plan made last.
const Plan &the_plan();

#endif
