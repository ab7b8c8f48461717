// SPDX-License-Identifier: MIT
// The table of measures, and their registration from it.
#include "registry.h"

#include <algorithm>

namespace {

// Fits BM_Lookup, which takes a second argument, to the plain function pointer that Measure::run
// holds. The "Lookup/hit" row points here, since a table row has no field in which to pass the
// flag.
void BM_LookupHit(benchmark::State &state)
{
    BM_Lookup(state, true);
}

// The counterpart for absent keys. Its row names the same lookup_setup and lookup_teardown as the
// hit row, so what those prepare has to serve both kinds of lookup.
void BM_LookupMiss(benchmark::State &state)
{
    BM_Lookup(state, false);
}

// Lookups of both kinds show and are held to the same figures.
std::vector<Column> lookup_columns()
{
    // Each counter name must match, letter for letter, a key that BM_Lookup sets in
    // state.counters; nothing checks this at compile time. The first two columns leave out the
    // decimals and so show one. The last two set per_one_thread, so they show a quotient and not a
    // rate: 40 million lookups a second with 8 threads against 10 million with one reads as 4.00.
    // That needs a run with one thread at the same table size to divide by.
    return {{"library_ns", "library (ns)"},
            {"direct_ns", "g_hash_table_lookup (ns)"},
            {"ratio", "library / direct", 2},
            {"library_per_s", "library scaling", 2, true},
            {"direct_per_s", "direct scaling", 2, true}};
}

// KIND becomes the text of both targets. Only the pointer is stored, so it has to outlive the
// table, as the string literals passed by the two lookup rows do.
std::vector<Target> lookup_targets(const char *kind)
{
    // The ratio is library over direct, so 0.75 asks that a lookup take at most three quarters of
    // the time of g_hash_table_lookup. It is held to this at the plan's largest table and at 20
    // entries, both with the default of one thread. The 20 names a run by its argument, so it
    // finds a figure only when the plan's lookup sizes include 20.
    return {{kind, "ratio", 0.75, false, kLargest}, {kind, "ratio", 0.75, false, 20}};
}

}  // namespace

// Rows are filled by position, in the order of Measure's fields: name, function, arguments, title,
// columns, targets, then the optional setup and teardown. A new field in Measure, Column or Target
// therefore belongs at the end with a default, or the rows here must change with it.
const std::vector<Measure> &measures()
{
    // Built once, at the first call, and constant from then on, so the address of a row stays
    // valid until exit; register_benchmarks hands out such addresses. In a target, the values
    // after the bound are at_least, the argument and the thread count. A row run once can stop at
    // the bound, because the argument defaults to -1. A row run over sizes must name one: per_inih
    // with 0.2, false, kLargest means at most 0.2 at the largest file.
    static const std::vector<Measure> all = {
        {"Load",
         BM_Load,
         Over::LoadSizes,
         "Loading the settings (library: its dlopen/dlclose less the no-op library's; GKeyFile and inih: "
         "reading the file into a table of copies; the floor: read() of the file and a memchr pass each for "
         "its line feeds and its equals signs), in alternation",
         {{"library_ms", "library (ms)", 3},
          {"gkeyfile_ms", "GKeyFile (ms)", 3},
          {"inih_ms", "inih (ms)", 3},
          {"floor_ms", "floor (ms)", 3},
          {"per_gkeyfile", "library / GKeyFile", 2},
          {"per_inih", "library / inih", 2},
          {"per_floor", "library / floor", 2},
          {"ns_per_line", "library, ns a line", 1},
          {"per_line_vs_10k", "ns a line / at 10k", 2},
          {"per_line_vs_floors", "the same / the floor's", 2}},
         {{"load time of the largest file against inih's", "per_inih", 0.2, false, kLargest},
          {"load time of the largest file against GKeyFile's", "per_gkeyfile", 0.45, false, kLargest},
          {"load time against the read-and-scan floor", "per_floor", 1.5, false, 100000},
          {"nanoseconds a line against those at 10k lines, as the floor's grow", "per_line_vs_floors", 1.3,
           false, kLargest}}},
        {"CraftedKeys",
         BM_CraftedKeys,
         Over::Once,
         "Loading 65,536 keys of a family made to collide under a weak hash, against as many random keys of "
         "the "
         "same length, in alternation (load time, crafted / random)",
         {{"g_str_hash", "keys of one g_str_hash value", 2},
          {"shared_ends", "keys that share their first and last 16 bytes", 2},
          {"one_differing_block", "keys that differ in one 8-byte block", 2},
          {"high_bits_only", "keys that differ in bit 7 of some bytes only", 2}},
         {{"keys colliding under g_str_hash, against random keys", "g_str_hash", 2},
          {"keys sharing their ends, against random keys", "shared_ends", 2},
          {"keys differing in one block, against random keys", "one_differing_block", 2},
          {"keys differing in high bits only, against random keys", "high_bits_only", 2}}},
        {"KnownKeyCollisions",
         BM_KnownKeyCollisions,
         Over::Once,
         "Loading 4,096 keys that would share one home place of the table's index were its fast hash keyed "
         "with "
         "a key known in advance, against as many other keys of the same length, in alternation",
         {{"colliding_ms", "keys made to collide under a known key (ms)", 2},
          {"ordinary_ms", "other keys (ms)", 2},
          {"ratio", "colliding / other", 2}},
         {{"load time of keys colliding under a known key against other keys", "ratio", 2}}},
        {"ShapedKeys",
         BM_ShapedKeys,
         Over::Once,
         "Keys of one shape (DISPLAY_OUTPUT_000123_BRIGHTNESS: one length, the same ends), against as many "
         "random keys of that length: lookups and loads, shaped / random",
         {{"lookup_32", "lookups, 32 keys", 2},
          {"load_32", "load, 32 keys", 2},
          {"lookup_100k", "lookups, 100k keys", 2},
          {"load_100k", "load, 100k keys", 2}},
         {{"lookups of 32 keys of one shape against random keys", "lookup_32", 1.5},
          {"load of 32 keys of one shape against random keys", "load_32", 1.3},
          {"lookups of 100k keys of one shape against random keys", "lookup_100k", 1.5},
          {"load of 100k keys of one shape against random keys", "load_100k", 1.3}}},
        {"LongKeys",
         BM_LongKeys,
         Over::Once,
         "Lookups of 20 keys of 200 bytes, against std::unordered_map<std::string_view, const char *>, in "
         "alternating batches",
         {{"library_ns", "library (ns)", 1},
          {"map_ns", "unordered_map (ns)", 1},
          {"ratio", "library / map", 2}},
         {{"lookups of 200-byte keys against std::unordered_map", "ratio", 1.0}}},
        {"FirstLoad",
         BM_FirstLoad,
         Over::Once,
         "First load in a fresh process (GLib loaded and set up by it), medians",
         {{"library_us", "library, 20 lines (µs)"},
          {"baseline_us", "the no-op library (µs)"},
          {"difference_us", "difference (µs)"}},
         {}},
        {"Starts",
         BM_Starts,
         Over::Once,
         "One application start (medians of the rounds' means; overheads are ratios taken round by round)",
         {{"bare_cpu_us", "plain C program, no library: CPU per start (µs)", 0},
          {"glib_cpu_us", "the same linked to GLib alone: CPU (µs)", 0},
          {"floor_cpu_us", "the same linked to the GLib-only no-op library (the floor): CPU (µs)", 0},
          {"library_cpu_us", "the same linked to the library, one lookup: CPU (µs)", 0},
          {"gio_cpu_us", "a program that uses GIO: CPU (µs)", 0},
          {"gio_library_cpu_us", "the same linked to the library: CPU (µs)", 0},
          {"bare_faults", "plain C program: page faults per start"},
          {"glib_faults", "GLib alone: page faults"},
          {"floor_faults", "the floor: page faults"},
          {"library_faults", "the library: page faults"},
          {"gio_faults", "GIO program: page faults"},
          {"gio_library_faults", "GIO program with the library: page faults"},
          {"noop_cpu_share", "the no-op library's share of a GLib-only start: CPU", 3},
          {"noop_cpu_share_low", "  lowest round", 3},
          {"noop_cpu_share_high", "  highest round", 3},
          {"library_cpu_share",
           "the library's own share of a GLib-only start (above the no-op library's): CPU", 3},
          {"library_cpu_share_low", "  lowest round", 3},
          {"library_cpu_share_high", "  highest round", 3},
          {"noop_faults_share", "the no-op library's share of a GLib-only start: page faults", 3},
          {"library_faults_share", "the library's own share of a GLib-only start: page faults", 3},
          {"cpu_overhead", "the library's start-up overhead / the floor's: CPU", 2},
          {"cpu_overhead_low", "  lowest round", 2},
          {"cpu_overhead_high", "  highest round", 2},
          {"faults_overhead", "the library's start-up overhead / the floor's: page faults", 2},
          {"faults_overhead_low", "  lowest round", 2},
          {"faults_overhead_high", "  highest round", 2},
          {"gio_cpu_ratio", "GIO program with the library / without: CPU", 2},
          {"gio_faults_ratio", "GIO program with the library / without: page faults", 2}},
         {{"page faults of a start above a plain program's, against the floor's", "faults_overhead", 1.08},
          {"the library's own share of a GLib-only start, CPU", "library_cpu_share", 0.05}}},
        {"StartInstructions",
         BM_StartInstructions,
         Over::Once,
         "Start-up of a whole process, 20 lines (instructions, callgrind)",
         {{"library", "application linked to the library, one lookup", 0},
          {"floor", "the same linked to the GLib-only no-op library", 0},
          {"glib", "the same linked to GLib alone", 0},
          {"difference", "difference (library less no-op library)", 0},
          {"noop_share", "the no-op library's share of a GLib-only start", 3},
          {"library_share", "the library's own share of a GLib-only start", 3}},
         {{"start-up instructions above the floor", "difference", 7000},
          {"the library's own share of a GLib-only start, instructions", "library_share", 0.05}}},
        {"StartSystemCalls",
         BM_StartSystemCalls,
         Over::Once,
         "Start-up of a whole process, 20 lines (system calls, strace)",
         {{"library", "application linked to the library, one lookup", 0},
          {"floor", "the same linked to the GLib-only no-op library", 0},
          {"glib", "the same linked to GLib alone", 0},
          {"difference", "difference (library less no-op library)", 0},
          {"noop_share", "the no-op library's share of a GLib-only start", 3},
          {"library_share", "the library's own share of a GLib-only start", 3}},
         {{"start-up system calls above the floor", "difference", 10}}},
        {"StartHeap",
         BM_StartHeap,
         Over::Once,
         "Start-up of a whole process, 20 lines (peak heap in bytes, valgrind's DHAT)",
         {{"library", "application linked to the library, one lookup", 0},
          {"floor", "the same linked to the GLib-only no-op library", 0},
          {"glib", "the same linked to GLib alone", 0},
          {"difference", "difference (library less no-op library)", 0}},
         {{"peak heap above the floor (bytes)", "difference", 1536}}},
        {"Lookup/hit", BM_LookupHit, Over::LookupSizes,
         "Lookups of keys that are there, against g_hash_table_lookup on an equal table, in alternating "
         "batches; scaling: lookups per second against one thread's",
         lookup_columns(),
         [] {
             // Called on the spot to build this row's targets, because hits are held to one bound
             // more than misses. The added target is a lower bound on a quotient of two scalings:
             // if the library's 8 threads do 6.3 times the work of one and GLib's do 7.0 times,
             // the figure is 6.3 / 7.0 = 0.9, which just meets it. It rests on runs with both 1
             // and 8 threads at the largest size.
             auto t = lookup_targets("lookups of keys that are there against g_hash_table_lookup");
             // Threads scale as GLib's own table does, on the same machine in
             // the same run.
             t.push_back({"8 threads' scaling against g_hash_table_lookup's", "library_per_s", 0.9, true,
                          kLargest, 8, true, "direct_per_s"});
             // Three targets by now: two upper bounds on the ratio with one thread, and the lower
             // bound on scaling.
             return t;
         }(),
         lookup_setup, lookup_teardown},
        {"Lookup/miss", BM_LookupMiss, Over::LookupSizes,
         "Lookups of keys that are not there, against g_hash_table_lookup on an equal table",
         lookup_columns(), lookup_targets("lookups of keys that are not there against g_hash_table_lookup"),
         lookup_setup, lookup_teardown},
        {"Survey",
         BM_Survey,
         Over::Once,
         "zupackage ps among running applications that have the library loaded, against ps -e (medians of "
         "runs in alternation; the ratio taken run by run)",
         {{"processes", "applications", 0},
          {"distinct_ms", "each of its own name: zupackage ps (ms)", 1},
          {"distinct_ps_ms", "ps -e (ms)", 1},
          {"distinct_ratio", "zupackage ps / ps -e", 2},
          {"one_ms", "all of one name: zupackage ps (ms)", 1},
          {"one_ps_ms", "ps -e (ms)", 1},
          {"one_ratio", "zupackage ps / ps -e", 2}},
         {{"zupackage ps against ps -e, applications of distinct names", "distinct_ratio", 1.5},
          {"zupackage ps against ps -e, applications of one name", "one_ratio", 1.5}}},
        {"LookupsInManyProcesses",
         BM_LookupsInManyProcesses,
         Over::Once,
         "Lookups of numbered keys (key_000000 ...) in many fresh processes, each with its own key for the "
         "table's hash, against an equal GLib hash table in the same process (library / GLib)",
         {{"keys", "keys", 0},
          {"processes", "processes", 0},
          {"hit_median", "keys that are there: median", 2},
          {"hit_worst", "keys that are there: the worst process", 2},
          {"miss_median", "keys that are not there: median", 2},
          {"miss_worst", "keys that are not there: the worst process", 2}},
         {{"the worst process's lookups of numbered keys that are there, against GLib's", "hit_worst", 0.5},
          {"the worst process's lookups of numbered keys that are not there, against GLib's", "miss_worst",
           0.5}}},
        {"Memory",
         BM_Memory,
         Over::Once,
         "Peak resident memory added by loading the largest file, per setting (bytes), and what the library "
         "keeps allocated against the file's size",
         {{"library", "library"},
          {"reference", "a GLib hash table of copied strings"},
          {"settings", "the key and value bytes themselves"},
          {"overhead", "library less the key and value bytes"},
          {"file_mb", "the file (MiB)", 1},
          {"allocated_mb", "the library's memory left allocated (MiB)", 1},
          {"allocated_per_file", "allocated / the file", 2}},
         {{"memory per setting (44 bytes of key and value)", "library", 56},
          {"memory allocated against the file's size", "allocated_per_file", 1.2}}},
        {"RepeatedKeys",
         BM_RepeatedKeys,
         Over::Once,
         "Peak resident memory added by loading as many lines as the largest file that set 33 keys again and "
         "again",
         {{"lines", "lines", 0}, {"mb", "memory (MB)", 2}},
         {{"memory of 33 keys set again and again (MB)", "mb", 4}}},
    };
    // Callers get a reference to the table itself, not a copy, so pointers to its rows from
    // different calls agree.
    return all;
}

// V is taken by value, so sorting it leaves the caller's rounds in the order they were measured.
double median(std::vector<double> v)
{
    // Without this an empty V would count as even in length and mid - 1 would wrap round below
    // zero. A plan with no collision rounds reaches this case from the measures of shaped and
    // crafted keys.
    if (v.empty())
        return 0;
    // The whole order is needed only around the middle, but the lists are short. A NaN among the
    // values would break the ordering that std::sort relies on.
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    // An odd count has one middle value: 5, 1, 3 sorts to 1, 3, 5 and gives v[1] = 3. An even
    // count takes the mean of the two: 4, 1, 3, 2 sorts to 1, 2, 3, 4, mid is 2, and the result is
    // (2 + 3) / 2 = 2.5.
    return v.size() % 2 != 0 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Turns each row into one or more pairs of argument and thread count, and registers a benchmark
// for each pair. Google Benchmark keeps its registrations for the whole process, so a second call
// would add them all again. PLAN is only read during the call, and nothing returned points into
// it.
std::vector<Registered> register_benchmarks(const Plan &plan)
{
    std::vector<Registered> all;
    // M has to be a reference: its address is stored below, and that of a copy would dangle after
    // the loop.
    for (const Measure &m : measures()) {
        // Starts empty for each measure. If the plan lists no sizes, or no thread counts for
        // lookups, it stays empty and the measure is not registered at all.
        std::vector<std::pair<long, int>> runs; /* argument, threads */
        // There is no default case, so a new value of Over needs its own case here; without one
        // its measures would get no runs.
        switch (m.over) {
        case Over::Once:
            // The -1 stands for no argument and equals the default of Target::arg, which is how
            // targets of measures run once find their run.
            runs.emplace_back(-1, 1);
            break;
        case Over::LoadSizes:
            for (long n : plan.load_sizes)
                runs.emplace_back(n, 1);
            break;
        case Over::LookupSizes:
            // Every size is paired with every thread count, sizes outermost: sizes 20 and 1000
            // with threads 1 and 8 give (20, 1), (20, 8), (1000, 1), (1000, 8).
            for (long n : plan.lookup_sizes)
                for (int t : plan.threads)
                    runs.emplace_back(n, t);
            break;
        }
        for (const auto &[arg, threads] : runs) {
            // One registration for each pair, all under the measure's name; the argument and
            // thread count tell them apart in the results. Google Benchmark owns the object, so B
            // is only configured here and never deleted.
            benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(m.name, m.run);
            // Skipped for -1, so a measure run once has no argument and its function must not ask
            // the state for one.
            if (arg >= 0)
                b->Arg(arg);
            // Only setup is tested, so a row gives both functions or neither.
            if (m.setup != nullptr)
                b->Setup(m.setup)->Teardown(m.teardown);
            // The unit affects only the times that Google Benchmark prints itself; counters such
            // as library_ms keep the unit in which their measure set them.
            b->Threads(threads)->Unit(benchmark::kMicrosecond);
            // Left to itself, Google Benchmark would raise the iterations until enough time had
            // passed, and so repeat work that already has its own rounds. The other measures do
            // get that treatment and are repeated as the plan says. Single results are hidden only
            // when there is more than one repetition, since with just one there are no aggregates
            // to show in their place.
            if (m.over == Over::Once)
                b->Iterations(1); /* it measures processes itself */
            else
                b->Repetitions(plan.repetitions)->ReportAggregatesOnly(plan.repetitions > 1);
            // Keeps the pair exactly as registered, -1 included, so that the same values can be
            // used to look up the run's counters in the Collector.
            all.push_back({&m, arg, threads});
        }
    }
    // In the order of the table, and within a measure in the order of its sizes and threads.
    return all;
}
