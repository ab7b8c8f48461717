// SPDX-License-Identifier: MIT
// The table of benchmarks, and their registration from it.
#include "registry.h"

namespace {

const char *name_of(Measure m)
{
    switch (m) {
    case Measure::LoadLibrary:
        return "LoadLibrary";
    case Measure::LoadBaseline:
        return "LoadBaseline";
    case Measure::GKeyFile:
        return "GKeyFile";
    case Measure::Inih:
        return "Inih";
    case Measure::FirstLoadLibrary:
        return "FirstLoad/library";
    case Measure::FirstLoadBaseline:
        return "FirstLoad/baseline";
    case Measure::LookupHit:
        return "Lookup/hit";
    case Measure::LookupMiss:
        return "Lookup/miss";
    }
    return "";
}

}  // namespace

std::vector<Registered> registered_benchmarks(const Plan &plan)
{
    std::vector<Registered> all;
    auto add = [&all](Measure m, long arg, int threads = 1) { all.push_back({m, name_of(m), arg, threads}); };
    add(Measure::LoadBaseline, -1);
    for (long n : plan.load_sizes)
        for (Measure m : {Measure::LoadLibrary, Measure::GKeyFile, Measure::Inih})
            add(m, n);
    add(Measure::FirstLoadLibrary, -1);
    add(Measure::FirstLoadBaseline, -1);
    for (long n : plan.lookup_sizes)
        for (Measure m : {Measure::LookupHit, Measure::LookupMiss})
            for (int t : plan.threads)
                add(m, n, t);
    return all;
}

void register_benchmarks(const Plan &plan)
{
    using benchmark::RegisterBenchmark;
    for (const Registered &r : registered_benchmarks(plan)) {
        benchmark::internal::Benchmark *b = nullptr;
        switch (r.measure) {
        case Measure::LoadLibrary:
            b = RegisterBenchmark(r.name, BM_LoadLibrary);
            break;
        case Measure::LoadBaseline:
            b = RegisterBenchmark(r.name, BM_LoadBaseline);
            break;
        case Measure::GKeyFile:
            b = RegisterBenchmark(r.name, BM_GKeyFile);
            break;
        case Measure::Inih:
            b = RegisterBenchmark(r.name, BM_Inih);
            break;
        case Measure::FirstLoadLibrary:
        case Measure::FirstLoadBaseline:
            // Each iteration is a process of its own: timed by that process.
            RegisterBenchmark(r.name, BM_FirstLoad, r.measure == Measure::FirstLoadLibrary)
                ->UseManualTime()
                ->Iterations(plan.fresh_runs)
                ->Unit(benchmark::kMicrosecond);
            continue;
        case Measure::LookupHit:
        case Measure::LookupMiss:
            b = RegisterBenchmark(r.name, BM_Lookup, r.measure == Measure::LookupHit)
                    ->Setup(lookup_setup)
                    ->Teardown(lookup_teardown)
                    ->Threads(r.threads);
            break;
        }
        if (r.arg >= 0)
            b->Arg(r.arg);
        b->Unit(r.arg >= 100000 && r.measure != Measure::LookupHit && r.measure != Measure::LookupMiss
                    ? benchmark::kMillisecond
                    : benchmark::kMicrosecond);
        // Medians of repeated runs steady the figures on a shared machine.
        b->Repetitions(plan.repetitions)->ReportAggregatesOnly(plan.repetitions > 1);
    }
}
