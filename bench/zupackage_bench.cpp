// What an application pays for libzupackage, against what it would use
// instead, all in one run so that the figures can be read as ratios:
//   - loading: a dlopen/dlclose cycle of the library, less the same cycle of
//     a library that does nothing, next to GKeyFile and inih reading the same
//     settings into a hash table of copied strings and freeing it;
//   - the first load in a fresh process, GLib's one-time set-up included;
//   - lookups, from 1 to 8 threads, next to g_hash_table_lookup on an equal
//     table;
//   - peak memory per entry next to the hash table of copied strings alone;
//   - the instructions a whole application spends starting (callgrind).
// Runs in a private mount namespace whose /usr/local/packages it owns.
//
//   zupackage_bench [--short] [--markdown=FILE] [--plot=FILE] [benchmark flags]
//   --short        small files and few iterations, to check that it runs
//   --markdown     also write the summary as a Markdown table to FILE
//   --plot         write "lines library gkeyfile inih" load times (ms) to FILE
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <glib.h>
#include <ini.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

// Measures the library and its peers in three stages and prints one summary. main first enters the
// sandbox, writes the settings files and registers the benchmarks; Collector then records each
// result under a plain name while they run; last, child processes give the memory and instruction
// counts. summarise finds its figures by those names, so a name changed at registration must
// change there too, or the figure reads as 0. The load and lookup benchmarks share this process's
// package.conf link and the single copy of the library, which is why BM_LoadLibrary first releases
// what the lookups hold.
extern char **environ;

namespace {

using GetFn = int (*)(const char *, char **);

const std::string kPackages = "/usr/local/packages";
// Built from kPackages, so it must stay below it: constants of one file are initialised in the
// order they are defined.
const std::string kFiles = kPackages + "/.bench-files";

bool g_short = false;
// Set by main before the benchmarks run; point_app_at needs it to place the link that this
// process's own loads go by.
std::string g_self_app; /* this program's application name */
// In ascending order, as summarise and measure_memory take the last one as the largest.
std::vector<long> g_load_sizes;
// Also ascending: the table of several threads uses the last size only.
std::vector<long> g_lookup_sizes;

// ---------------------------------------------------------------------------
// Settings files.

// The I-th generated setting.
std::string setting_key(long i)
{
    // Indexes start at 0, so a file of 20 lines ends with KEY_19.
    return "KEY_" + std::to_string(i);
}

std::string setting_value(long i)
{
    return "value number " + std::to_string(i) + " with some text";
}

std::string conf_file(long lines, bool with_group = false)
{
    // For 1000 lines this gives 1000.conf, or 1000-group.ini with the group header.
    return kFiles + "/" + std::to_string(lines) + (with_group ? "-group.ini" : ".conf");
}

void write_conf_files(long lines)
{
    std::string body;
    // A line takes 36 bytes plus the digits of its index twice. KEY_0 gives 38 and a six-digit
    // index 48, so the reserve covers files of up to a million lines without regrowing.
    body.reserve(static_cast<size_t>(lines) * 48);
    for (long i = 0; i < lines; i++)
        body += setting_key(i) + "=\"" + setting_value(i) + "\"\n";
    sandbox::write_file(conf_file(lines), body);
    // GKeyFile rejects a key that stands before any group, so its copy of the settings opens with
    // one. The settings themselves are the same bytes in both files.
    sandbox::write_file(conf_file(lines, true), "[package]\n" + body);
}

// Makes APP's package.conf the file of LINES lines.
void point_app_at(const std::string &app, long lines)
{
    std::string dir = kPackages + "/" + app;
    sandbox::make_dirs(dir);
    std::string link = dir + "/package.conf";
    // symlink does not overwrite, so the link of an earlier size is removed first. On the first
    // call there is none and the failed unlink does not matter.
    unlink(link.c_str());
    if (symlink(conf_file(lines).c_str(), link.c_str()) != 0)
        perror(link.c_str());
}

// ---------------------------------------------------------------------------
// The library under test and the baseline, loaded at run time.

struct Loaded {
    void *handle = nullptr;
    // Null when the library did not open or has no such symbol.
    GetFn get = nullptr;
};

// RTLD_NOW binds all symbols during dlopen, so that cost falls within the load and not on the
// first lookup. RTLD_LOCAL keeps the library's symbols from resolving references in libraries
// loaded later.
Loaded load(const char *path, const char *symbol)
{
    Loaded l;
    l.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (l.handle != nullptr)
        l.get = reinterpret_cast<GetFn>(dlsym(l.handle, symbol));
    return l;
}

// Whether the library, loaded now, serves the file of LINES lines.
bool library_serves(long lines)
{
    Loaded l = load(ZUBENCH_LIBRARY, "zu_package_get");
    if (l.handle == nullptr)
        return false;
    // Asks for the last line, for instance KEY_999 of 1000, since a link still set to a smaller
    // file would not hold that key.
    const std::string key = setting_key(lines - 1);
    const std::string want = setting_value(lines - 1);
    char *value = nullptr;
    // The comparison comes before dlclose, as the value may point into memory that goes away with
    // the library.
    bool ok = l.get != nullptr && l.get(key.c_str(), &value) && want == value;
    dlclose(l.handle);
    return ok;
}

// Declared here because BM_LoadLibrary needs it ahead of the lookup code that defines it.
void release_lookups();

// Times whole dlopen/dlclose cycles. dlopen counts references, so if any other handle were open, a
// cycle would only move the count up and down and no loading would be timed.
void BM_LoadLibrary(benchmark::State &state)
{
    // The lookup benchmarks keep the library loaded; it must really load here.
    release_lookups();
    const long lines = state.range(0);
    point_app_at(g_self_app, lines);
    // Checked once and outside the timed loop: a library that opened but found no settings would
    // otherwise show up as a very fast load.
    if (!library_serves(lines)) {
        state.SkipWithError("the library does not serve the settings");
        return;
    }
    for (auto _ : state) {
        void *handle = dlopen(ZUBENCH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        dlclose(handle);
    }
    // Turns the rate into settings per second, so that sizes can be compared with each other.
    state.SetItemsProcessed(state.iterations() * lines);
}

// The cost of dlopen and dlclose themselves. It has no size argument, and summarise subtracts this
// one figure from the library's time at each size.
void BM_LoadBaseline(benchmark::State &state)
{
    for (auto _ : state) {
        void *handle = dlopen(ZUBENCH_NOOP, RTLD_NOW | RTLD_LOCAL);
        dlclose(handle);
    }
}

// ---------------------------------------------------------------------------
// The peers: the same settings into a hash table of copied strings.

GHashTable *copied_strings_table()
{
    // The table frees keys and values with g_free, so whatever is put in must be a GLib allocation
    // that the table then owns.
    return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
}

// The key file, the table and the list of keys are released at the end of each iteration, so
// freeing them is part of the time.
void BM_GKeyFile(benchmark::State &state)
{
    const long lines = state.range(0);
    const std::string path = conf_file(lines, true);
    for (auto _ : state) {
        g_autoptr(GKeyFile) file = g_key_file_new();
        g_autoptr(GHashTable) table = copied_strings_table();
        if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
            state.SkipWithError("GKeyFile failed");
            return;
        }
        gsize n_keys = 0;
        g_auto(GStrv) keys = g_key_file_get_keys(file, "package", &n_keys, nullptr);
        // g_key_file_get_value returns a new string, which goes to the table as it is; the key
        // belongs to the list and needs a copy.
        for (gsize i = 0; i < n_keys; i++)
            g_hash_table_replace(table, g_strdup(keys[i]),
                                 g_key_file_get_value(file, "package", keys[i], nullptr));
        // The generated keys are all different, so a complete read leaves exactly as many entries
        // as there are lines.
        if (g_hash_table_size(table) != static_cast<guint>(lines)) {
            state.SkipWithError("GKeyFile lost settings");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * lines);
}

// The section name is ignored. The strings are copied because inih reuses its buffers between
// calls, and a result of 0 would report an error to it.
int inih_store(void *user, const char *, const char *name, const char *value)
{
    g_hash_table_replace(static_cast<GHashTable *>(user), g_strdup(name), g_strdup(value));
    return 1;
}

// Reads the file without a group, since inih accepts settings ahead of any section. As with
// GKeyFile, filling and freeing the table are both timed.
void BM_Inih(benchmark::State &state)
{
    const long lines = state.range(0);
    const std::string path = conf_file(lines);
    for (auto _ : state) {
        g_autoptr(GHashTable) table = copied_strings_table();
        if (ini_parse(path.c_str(), inih_store, table) != 0
            || g_hash_table_size(table) != static_cast<guint>(lines)) {
            state.SkipWithError("inih failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * lines);
}

// ---------------------------------------------------------------------------
// A fresh process: the first load, and the memory it adds.

struct FreshLoad {
    // The other members mean something only when this is true.
    bool ok = false;
    double ns = 0;
    long kib_before = 0;
    // Less kib_before, this is the memory that the load added, in KiB.
    long kib_after = 0;
};

// Runs fresh_load as APP on LIBRARY (after FIRST, if any) with ENV added.
FreshLoad fresh_load(const std::string &app, const char *library, const char *first,
                     const std::vector<std::string> &env = {})
{
    sandbox::Launch launch;
    launch.exe = ZUBENCH_FRESH_LOAD;
    // The child's argv[0] is APP and not the path of the program, so that it goes by the name
    // whose package.conf the caller has linked.
    launch.argv = {app, library};
    if (first != nullptr)
        launch.argv.emplace_back(first);
    launch.env = env;
    sandbox::Result r = sandbox::run(launch);
    FreshLoad f;
    long long ns = 0;
    // A clean exit is not enough: all three numbers must be there. Output cut off after the first
    // would leave the memory fields at 0 and look like a load that took no memory.
    f.ok =
        r.exit_code == 0 && std::sscanf(r.out.c_str(), "%lld %ld %ld", &ns, &f.kib_before, &f.kib_after) == 3;
    f.ns = static_cast<double>(ns);
    if (!f.ok)
        std::fprintf(stderr, "fresh_load %s: exit %d, signal %d: %s%s\n", library, r.exit_code, r.signal,
                     r.out.c_str(), r.err.c_str());
    return f;
}

// A name apart from g_self_app, so that relinking it for the children leaves this process's own
// link alone.
const char kFreshApp[] = "zubench-fresh";

// Each iteration starts a new process and reports the time that the child measured, so the cost of
// starting it stays out of the figure.
void BM_FirstLoad(benchmark::State &state, const char *library)
{
    point_app_at(kFreshApp, 20);
    for (auto _ : state) {
        FreshLoad f = fresh_load(kFreshApp, library, nullptr);
        if (!f.ok) {
            state.SkipWithError("fresh_load failed");
            return;
        }
        // The library expects seconds: 250000 ns becomes 0.00025.
        state.SetIterationTime(f.ns / 1e9);
    }
}

// ---------------------------------------------------------------------------
// Lookups.

struct LookupSet {
    // 0 marks the empty set. lookups takes an equal size to mean that the set is ready, so it must
    // be asked for a size above 0.
    long entries = 0;
    Loaded library;
    GHashTable *direct = nullptr;
    // These strings must outlive the benchmark's loop, which works with pointers into them.
    std::vector<std::string> hits;
    std::vector<std::string> misses;
};

constexpr size_t kKeysPerSet = 1024; /* keys per batch of lookups */

// Held while the set is built or dropped, but not during the lookups, which would otherwise queue
// on it and spoil the scaling figures. No thread may drop the set while another is in its loop.
std::mutex g_lookup_mutex;
LookupSet g_lookups;

// Unloads the library and frees the table; the caller holds the mutex.
void drop_lookups_locked()
{
    if (g_lookups.library.handle != nullptr)
        dlclose(g_lookups.library.handle);
    if (g_lookups.direct != nullptr)
        g_hash_table_destroy(g_lookups.direct);
    // Clears the pointers just released and puts entries back to 0, so that the next call to
    // lookups builds a new set.
    g_lookups = LookupSet();
}

void release_lookups()
{
    std::lock_guard<std::mutex> lock(g_lookup_mutex);
    drop_lookups_locked();
}

// The library loaded with ENTRIES settings and an equal table, kept across
// benchmarks of the same size; every thread calls this before its loop.
const LookupSet &lookups(long entries)
{
    std::lock_guard<std::mutex> lock(g_lookup_mutex);
    // The first thread to get the mutex builds the set; the others wait and then return here. A
    // failed load also records its size, so it is not tried again by each thread, and BM_Lookup
    // finds get null.
    if (g_lookups.entries == entries)
        return g_lookups;
    drop_lookups_locked();

    // The link has to be in place before the library is loaded, or it would load the settings of
    // the size before.
    point_app_at(g_self_app, entries);
    g_lookups.entries = entries;
    g_lookups.library = load(ZUBENCH_LIBRARY, "zu_package_get");
    g_lookups.direct = copied_strings_table();
    // Uses the same generators as the settings file, which makes the table equal to what the
    // library was given.
    for (long i = 0; i < entries; i++)
        g_hash_table_replace(g_lookups.direct, g_strdup(setting_key(i).c_str()),
                             g_strdup(setting_value(i).c_str()));

    // A fixed seed makes every run look up the same keys.
    std::mt19937 random(42);
    // Both ends are included, hence entries - 1. Keys may repeat, and with 20 entries the 1024
    // picks must.
    std::uniform_int_distribution<long> pick(0, entries - 1);
    for (size_t i = 0; i < kKeysPerSet; i++) {
        long n = pick(random);
        g_lookups.hits.push_back(setting_key(n));
        // As long as the matching hit and different only in the third letter, so no such key is in
        // the settings while hashing it costs about the same.
        g_lookups.misses.push_back("KEX_" + std::to_string(n));
    }
    return g_lookups;
}

// A batch of lookups of every key through the library, or straight from
// the equal table; returns how many were found.
long library_batch(const LookupSet &set, const std::vector<const char *> &keys)
{
    // Adds up what the lookup returns, so the check in BM_Lookup relies on 1 for a hit and 0 for a
    // miss.
    long found = 0;
    for (const char *key : keys) {
        char *value;
        found += set.library.get(key, &value);
        // Makes the compiler treat the value as used, so that it cannot drop the work of the
        // lookup.
        benchmark::DoNotOptimize(value);
    }
    return found;
}

long direct_batch(const LookupSet &set, const std::vector<const char *> &keys)
{
    long found = 0;
    for (const char *key : keys) {
        gpointer value = g_hash_table_lookup(set.direct, key);
        // Counts 1 for a key found; the table holds no null values, so null means a miss.
        found += value != nullptr;
        benchmark::DoNotOptimize(value);
    }
    return found;
}

// Library and direct lookups timed in alternating batches within the same
// loop, so that both sides of the ratio meet the same machine: a noisy
// spell falls on both.  Counters: nanoseconds per lookup on each side (the
// threads' mean) and lookups per second on each side (all threads).
template <bool hit> void BM_Lookup(benchmark::State &state)
{
    // Outside the timed loop, so building the set is not counted. Threads of one run pass the same
    // size and so share one set.
    const LookupSet &set = lookups(state.range(0));
    if (set.library.get == nullptr) {
        state.SkipWithError("the library did not load");
        return;
    }
    // Collected ahead of time so that the loop handles plain C strings on both sides.
    std::vector<const char *> keys;
    for (const std::string &k : hit ? set.hits : set.misses)
        keys.push_back(k.c_str());
    // Each thread walks the keys from its own starting point.
    std::rotate(keys.begin(), keys.begin() + (state.thread_index() * 97) % keys.size(), keys.end());

    using Clock = std::chrono::steady_clock;
    Clock::duration library_time{}, direct_time{};
    long found = 0;
    bool library_first = true;
    for (auto _ : state) {
        // Three clock readings bound two batches. Each covers 1024 lookups, which spreads the cost
        // of reading the clock thinly.
        const auto t0 = Clock::now();
        found += library_first ? library_batch(set, keys) : direct_batch(set, keys);
        const auto t1 = Clock::now();
        found += library_first ? direct_batch(set, keys) : library_batch(set, keys);
        const auto t2 = Clock::now();
        library_time += library_first ? t1 - t0 : t2 - t1;
        direct_time += library_first ? t2 - t1 : t1 - t0;
        // Whichever side runs second finds the keys already in the cache; swapping the order each
        // time shares that gain between them.
        library_first = !library_first;
    }
    // Lookups on one side by this thread: 10 iterations make 10240.
    const double lookups = static_cast<double>(state.iterations()) * static_cast<double>(keys.size());
    // Both sides add to found, hence the factor of 2: after 10240 lookups a side, hits must give
    // 20480 and misses 0.
    if (found != (hit ? static_cast<long>(2 * lookups) : 0))
        state.SkipWithError("a lookup gave the wrong answer");
    const double library_ns = static_cast<double>(std::chrono::nanoseconds(library_time).count());
    const double direct_ns = static_cast<double>(std::chrono::nanoseconds(direct_time).count());
    using benchmark::Counter;
    // Google Benchmark adds up counters over the threads, and kAvgThreads then divides by their
    // number, leaving the time of a lookup as one thread sees it.
    state.counters["library_ns"] = Counter(library_ns / lookups, Counter::kAvgThreads);
    state.counters["direct_ns"] = Counter(direct_ns / lookups, Counter::kAvgThreads);
    // A plain counter stays a sum over the threads. One thread with 10240 lookups in 102400 ns
    // gives 100 million per second, and two such threads give 200 million.
    state.counters["library_per_s"] = Counter(lookups / library_ns * 1e9);
    state.counters["direct_per_s"] = Counter(lookups / direct_ns * 1e9);
}

// ---------------------------------------------------------------------------
// Figures outside Google Benchmark.

struct Memory {
    bool ok = false;
    long entries = 0;
    double library_bytes = 0;   /* per entry */
    double reference_bytes = 0; /* per entry */
};

// Loads the same settings in two fresh processes, one with the library and one with the reference.
// Both get the no-op library as FIRST, so that what it brings in is common to the two sides.
Memory measure_memory(long entries)
{
    Memory m;
    m.entries = entries;
    point_app_at(kFreshApp, entries);
    FreshLoad lib = fresh_load(kFreshApp, ZUBENCH_LIBRARY, ZUBENCH_NOOP);
    FreshLoad ref =
        fresh_load(kFreshApp, ZUBENCH_REFERENCE, ZUBENCH_NOOP, {"ZUBENCH_FILE=" + conf_file(entries)});
    m.ok = lib.ok && ref.ok;
    auto bytes_per_entry = [entries](const FreshLoad &f) {
        // 1000 KiB more for 10000 entries makes 1024 * 1000 / 10000 = 102.4 bytes each.
        return 1024.0 * static_cast<double>(f.kib_after - f.kib_before) / static_cast<double>(entries);
    };
    m.library_bytes = bytes_per_entry(lib);
    m.reference_bytes = bytes_per_entry(ref);
    return m;
}

struct Startup {
    // Also false when no valgrind was configured, in which case nothing was run.
    bool ok = false;
    long long library = 0;
    long long baseline = 0;
};

// Runs EXE under callgrind and returns its instruction count, or -1 if it died of a signal, failed
// when it had to succeed, or printed no total.
long long callgrind_instructions(const char *exe, bool must_succeed)
{
    sandbox::Launch launch;
    launch.exe = exe;
    launch.argv = {exe};
    // Only the total on standard error is wanted, so the profile itself is discarded.
    launch.tool = {ZUBENCH_VALGRIND, "--tool=callgrind", "--callgrind-out-file=/dev/null"};
    launch.timeout_s = 300;
    sandbox::Result r = sandbox::run(launch);
    // The baseline may exit with a failure, as its status is whatever the no-op lookup returns;
    // its instructions count all the same.
    if (r.signal != 0 || (must_succeed && r.exit_code != 0))
        return -1;
    size_t at = r.err.find("Collected : ");
    // atoll stops at the first character that is not a digit, so the rest of the output after the
    // total does no harm.
    return at == std::string::npos ? -1 : std::atoll(r.err.c_str() + at + std::strlen("Collected : "));
}

Startup measure_startup()
{
    Startup s;
    if (std::strlen(ZUBENCH_VALGRIND) == 0)
        return s;
    // Each program runs under its own file name, so each needs its own package.conf link, made
    // before the run.
    g_autofree char *app = g_path_get_basename(ZUBENCH_STARTUP);
    g_autofree char *baseline_app = g_path_get_basename(ZUBENCH_STARTUP_BASELINE);
    point_app_at(app, 20);
    point_app_at(baseline_app, 20);
    s.library = callgrind_instructions(ZUBENCH_STARTUP, true);
    s.baseline = callgrind_instructions(ZUBENCH_STARTUP_BASELINE, false);
    // A count of -1 from either run clears this, so no difference is taken from half a
    // measurement.
    s.ok = s.library > 0 && s.baseline > 0;
    return s;
}

// ---------------------------------------------------------------------------
// Collecting results for the summary.

struct Figure {
    double ns = 0; /* real time per iteration */
    std::map<std::string, double> counters;
};

// Prints results as the console reporter does and also keeps them by name, so that summarise can
// combine figures of different benchmarks once all have run.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Figure> figures;
    bool any_error = false;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Stays set once any run has failed, and makes main return 1.
            any_error |= run.error_occurred;
            // With repetitions, a benchmark's figure is the median of them.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Failed runs are left out, so their figure reads as 0. Of the aggregates only the
            // median is kept; the mean and deviation would overwrite it under the same name.
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median))
                continue;
            Figure f;
            // The time comes in the unit the benchmark was registered with, so 250 at microseconds
            // is stored as 250000 ns.
            f.ns = run.GetAdjustedRealTime() * multiplier(run.time_unit);
            for (const auto &[name, counter] : run.counters)
                f.counters[name] = counter.value;
            figures[plain_name(run.run_name.str())] = f;
        }
    }

    // NAME's time in nanoseconds, or 0 when it did not run.
    double ns(const std::string &name) const
    {
        auto it = figures.find(name);
        return it == figures.end() ? 0 : it->second.ns;
    }

    // Counter COUNTER of NAME, or 0.
    double counter(const std::string &name, const std::string &counter) const
    {
        // A name that did not run gives 0, which ratio then shows as a dash.
        auto it = figures.find(name);
        if (it == figures.end())
            return 0;
        auto c = it->second.counters.find(counter);
        return c == it->second.counters.end() ? 0 : c->second;
    }

private:
    // The name without the "repeats:N" and "iterations:N" parts.
    static std::string plain_name(const std::string &name)
    {
        // Splits at slashes and rejoins the rest: "Lookup/hit/20/repeats:5/threads:1" becomes
        // "Lookup/hit/20/threads:1". The thread count stays, as it tells apart the runs that the
        // scaling table compares.
        std::string plain;
        std::istringstream parts(name);
        for (std::string part; std::getline(parts, part, '/');) {
            if (part.rfind("repeats:", 0) == 0 || part.rfind("iterations:", 0) == 0)
                continue;
            plain += (plain.empty() ? "" : "/") + part;
        }
        return plain;
    }

    static double multiplier(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        // Nanoseconds need no change.
        default:
            return 1;
        }
    }
};

std::string fixed(double x, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

std::string ratio(double a, double b)
{
    // A dash stands for a figure that is missing or not above 0, which also avoids dividing by 0.
    // The latter can happen to a load time once the baseline is taken off.
    return a > 0 && b > 0 ? fixed(a / b, 2) : "-";
}

std::string lines_label(long n)
{
    // Shortens only exact multiples: 1000000 gives 1M, 100000 gives 100k, and 1500 stays 1500.
    if (n >= 1000000 && n % 1000000 == 0)
        return std::to_string(n / 1000000) + "M";
    if (n >= 1000 && n % 1000 == 0)
        return std::to_string(n / 1000) + "k";
    return std::to_string(n);
}

struct Table {
    std::vector<std::string> header;
    // Each row needs as many cells as the header; markdown writes them out without checking.
    std::vector<std::vector<std::string>> rows;
};

std::string markdown(const std::string &title, const Table &t)
{
    std::ostringstream out;
    out << "### " << title << "\n\n|";
    for (const std::string &h : t.header)
        out << " " << h << " |";
    out << "\n|";
    // The first column holds labels and keeps the default alignment; the figures after it are set
    // to the right.
    for (size_t i = 0; i < t.header.size(); i++)
        out << (i == 0 ? "---|" : "---:|");
    out << "\n";
    for (const auto &row : t.rows) {
        out << "|";
        for (const std::string &cell : row)
            out << " " << cell << " |";
        out << "\n";
    }
    return out.str();
}

int g_fresh_runs = 30;

std::string first_load_name(const char *which)
{
    // Google Benchmark adds "/manual_time" to the name of a benchmark that uses manual time, and
    // the recorded name keeps it.
    return std::string("FirstLoad/") + which + "/manual_time";
}

// Builds the tables one after the other from the recorded figures and writes the plot file along
// the way. The start-up and memory tables are left out when their measurement is not ok.
std::string summarise(const Collector &c, const Memory &memory, const Startup &startup,
                      const std::vector<long> &threads, const std::string &plot_path)
{
    std::ostringstream out;
    const double baseline = c.ns("LoadBaseline");

    Table load;
    load.header = {"lines",     "library (ms)",       "GKeyFile (ms)",
                   "inih (ms)", "library / GKeyFile", "library / inih"};
    std::ofstream plot;
    if (!plot_path.empty())
        plot.open(plot_path);
    for (long n : g_load_sizes) {
        const std::string arg = "/" + std::to_string(n);
        // The baseline is taken off only if the benchmark ran; otherwise a missing figure would
        // turn into a negative time.
        double lib = c.ns("LoadLibrary" + arg) > 0 ? c.ns("LoadLibrary" + arg) - baseline : 0;
        double gkf = c.ns("GKeyFile" + arg);
        double inih = c.ns("Inih" + arg);
        load.rows.push_back({lines_label(n), fixed(lib / 1e6, 3), fixed(gkf / 1e6, 3), fixed(inih / 1e6, 3),
                             ratio(lib, gkf), ratio(lib, inih)});
        if (plot.is_open())
            plot << n << " " << lib / 1e6 << " " << gkf / 1e6 << " " << inih / 1e6 << "\n";
    }
    out << markdown("Loading the settings (library: dlopen/dlclose less the baseline's "
                        + fixed(baseline / 1e3, 1) + " µs)",
                    load)
        << "\n";

    if (g_load_sizes.size() >= 3) {
        // From 10k lines (or the second size) to the largest.
        const long large = g_load_sizes.back();
        // The search stops short of the last size, so that a size is never compared with itself.
        // The full sizes give 10000 against 1000000, a factor of 100; the short ones end at 10000
        // and so use 1000, a factor of 10.
        const bool has_10k =
            std::find(g_load_sizes.begin(), g_load_sizes.end() - 1, 10000) != g_load_sizes.end() - 1;
        const long small = has_10k ? 10000 : g_load_sizes[1];
        // A result close to the factor in lines means that the time grows in proportion. Only the
        // library has a baseline to take off; the peers pass 0.
        auto growth = [&](const std::string &name, double minus) {
            return ratio(c.ns(name + "/" + std::to_string(large)) - minus,
                         c.ns(name + "/" + std::to_string(small)) - minus);
        };
        Table g;
        g.header = {"", "library", "GKeyFile", "inih"};
        g.rows.push_back({"time " + lines_label(large) + " / time " + lines_label(small) + " (lines x"
                              + std::to_string(large / small) + ")",
                          growth("LoadLibrary", baseline), growth("GKeyFile", 0), growth("Inih", 0)});
        out << markdown("Growth of load time", g) << "\n";
    }

    Table first;
    first.header = {"", "µs"};
    double first_lib = c.ns(first_load_name("library"));
    double first_base = c.ns(first_load_name("baseline"));
    first.rows.push_back({"library (20 lines)", fixed(first_lib / 1e3, 1)});
    first.rows.push_back({"baseline", fixed(first_base / 1e3, 1)});
    first.rows.push_back({"difference", fixed((first_lib - first_base) / 1e3, 1)});
    out << markdown("First load in a fresh process (GLib loaded and set up by it)", first) << "\n";

    if (startup.ok) {
        Table s;
        s.header = {"", "instructions"};
        s.rows.push_back({"application linked to the library, one lookup", std::to_string(startup.library)});
        s.rows.push_back({"the same linked to the baseline", std::to_string(startup.baseline)});
        s.rows.push_back(
            {"**difference** (target: at most 150000)", std::to_string(startup.library - startup.baseline)});
        out << markdown("Start-up of a whole process, 20 lines (callgrind)", s) << "\n";
    }

    Table lookup;
    lookup.header = {"entries",   "hit: library (ns)",  "hit: direct (ns)",
                     "hit ratio", "miss: library (ns)", "miss: direct (ns)",
                     "miss ratio"};
    // Must spell names as Google Benchmark does, with the size first and then the threads:
    // "Lookup/hit/100000/threads:4".
    auto lookup_name = [](const char *kind, long entries, long threads) {
        return std::string("Lookup/") + kind + "/" + std::to_string(entries)
               + "/threads:" + std::to_string(threads);
    };
    for (long n : g_lookup_sizes) {
        const std::string hit = lookup_name("hit", n, 1), miss = lookup_name("miss", n, 1);
        // The counters are used and not the benchmark's own time, because an iteration covers a
        // batch on both sides.
        double lh = c.counter(hit, "library_ns"), dh = c.counter(hit, "direct_ns");
        double lm = c.counter(miss, "library_ns"), dm = c.counter(miss, "direct_ns");
        lookup.rows.push_back({lines_label(n), fixed(lh, 1), fixed(dh, 1), ratio(lh, dh), fixed(lm, 1),
                               fixed(dm, 1), ratio(lm, dm)});
    }
    out << markdown("Lookups against g_hash_table_lookup on an equal table", lookup) << "\n";

    Table scaling;
    scaling.header = {"threads",         "library (M/s)",  "direct (M/s)",
                      "library scaling", "direct scaling", "library / direct"};
    const long n = g_lookup_sizes.back();
    auto rate = [&](const char *side, long t) { return c.counter(lookup_name("hit", n, t), side); };
    for (long t : threads) {
        double l = rate("library_per_s", t), d = rate("direct_per_s", t);
        // Scaling is the rate over the same side's rate with one thread: 380 M/s against 100 M/s
        // gives 3.80. It needs the run with one thread to be among THREADS.
        scaling.rows.push_back({std::to_string(t), fixed(l / 1e6, 1), fixed(d / 1e6, 1),
                                ratio(l, rate("library_per_s", 1)), ratio(d, rate("direct_per_s", 1)),
                                ratio(l, d)});
    }
    out << markdown("Lookups per second from several threads (hits, " + lines_label(n) + " entries)", scaling)
        << "\n";

    if (memory.ok) {
        Table m;
        m.header = {"", "bytes per entry"};
        m.rows.push_back({"library", fixed(memory.library_bytes, 1)});
        m.rows.push_back({"hash table of copied strings", fixed(memory.reference_bytes, 1)});
        m.rows.push_back({"library / table", ratio(memory.library_bytes, memory.reference_bytes)});
        out << markdown("Peak resident memory added by loading " + lines_label(memory.entries) + " lines", m);
    }
    return out.str();
}

#ifdef __clang__
const char kCompiler[] = ""; /* clang's version string names it */
#else
// GCC's version string is only a number, so the name is put in front.
const char kCompiler[] = "GCC ";
#endif

std::string machine()
{
    std::ostringstream out;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string model;
    for (std::string line; std::getline(cpuinfo, line);) {
        // x86 kernels write "model name" and ARM ones "CPU part". The first match is enough, as
        // the entry is repeated for each processor.
        if (line.rfind("model name", 0) == 0 || line.rfind("CPU part", 0) == 0) {
            // Skips the colon and the space after it.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    out << "- CPU: " << (model.empty() ? "unknown" : model) << ", " << sysconf(_SC_NPROCESSORS_ONLN)
        << " online\n";
    struct utsname system;
    if (uname(&system) == 0)
        out << "- " << system.sysname << " " << system.release << " on " << system.machine << "\n";
    std::ifstream os_release("/etc/os-release");
    for (std::string line; std::getline(os_release, line);) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            std::string name = line.substr(std::strlen("PRETTY_NAME="));
            name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
            out << "- " << name << "\n";
        }
    }
    // These variables belong to the GLib loaded at run time, which may be newer than the headers
    // used for the build.
    out << "- GLib " << glib_major_version << "." << glib_minor_version << "." << glib_micro_version
        << "; built with " << kCompiler << __VERSION__ << ", " << ZUBENCH_BUILD_TYPE << "\n";
    return out.str();
}

}  // namespace

// Returns 0 on success, 1 if the sandbox or a measurement failed, and 2 for an argument that
// nobody knows.
int main(int argc, char **argv)
{
    std::string markdown_path, plot_path;
    // Gathers the program name and the arguments not handled here, which are left for Google
    // Benchmark to judge.
    std::vector<char *> args = {argv[0]};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--short")
            g_short = true;
        else if (a.rfind("--markdown=", 0) == 0)
            markdown_path = a.substr(std::strlen("--markdown="));
        else if (a.rfind("--plot=", 0) == 0)
            plot_path = a.substr(std::strlen("--plot="));
        else
            args.push_back(argv[i]);
    }
    // Short: just enough to see that every measurement works.  Full: the
    // repetitions of all benchmarks run in random order, so that a noisy
    // spell on a shared machine does not land on one side of a ratio.
    static char min_time[] = "--benchmark_min_time=0.01";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    // Placed right after the program name, ahead of the caller's flags, so that a flag given on
    // the command line is parsed later and wins.
    args.insert(args.begin() + 1, g_short ? min_time : interleave);

    // Has to come before any file is written, because everything below /usr/local/packages is
    // meant for the private mount and not the real directory.
    std::string why = sandbox::enter();
    if (!why.empty()) {
        std::fprintf(stderr, "zupackage_bench: no private mount namespace: %s\n", why.c_str());
        return 1;
    }
    g_autofree char *self = g_path_get_basename(argv[0]);
    g_self_app = self;

    g_load_sizes =
        g_short ? std::vector<long>{20, 1000, 10000} : std::vector<long>{20, 1000, 10000, 100000, 1000000};
    g_lookup_sizes = g_short ? std::vector<long>{20, 1000} : std::vector<long>{20, 100000};
    const std::vector<long> threads = g_short ? std::vector<long>{1, 2} : std::vector<long>{1, 2, 4, 8};
    for (long n : g_load_sizes)
        write_conf_files(n);
    // Covers a lookup size that is not a load size too. The present lists have none, but without
    // this a new one would link to a file that does not exist.
    for (long n : g_lookup_sizes)
        if (std::find(g_load_sizes.begin(), g_load_sizes.end(), n) == g_load_sizes.end())
            write_conf_files(n);

    // Medians of repeated runs steady the figures on a shared machine.
    const int repetitions = g_short ? 1 : 5;
    benchmark::RegisterBenchmark("LoadBaseline", BM_LoadBaseline)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(repetitions > 1);
    for (long n : g_load_sizes) {
        // Affects only the console output, as Collector converts everything to nanoseconds.
        const auto unit = n >= 100000 ? benchmark::kMillisecond : benchmark::kMicrosecond;
        // These names, with "/" and the size added by Arg, are the ones summarise asks for.
        for (auto [name, fn] :
             {std::pair{"LoadLibrary", BM_LoadLibrary}, {"GKeyFile", BM_GKeyFile}, {"Inih", BM_Inih}})
            benchmark::RegisterBenchmark(name, fn)
                ->Arg(n)
                ->Unit(unit)
                ->Repetitions(repetitions)
                ->ReportAggregatesOnly(repetitions > 1);
    }
    g_fresh_runs = g_short ? 2 : 30;
    // The path is bound as an extra argument of BM_FirstLoad, so one function serves both
    // libraries. The number of iterations is fixed because each one starts a process.
    for (auto [which, library] : {std::pair{"library", ZUBENCH_LIBRARY}, {"baseline", ZUBENCH_NOOP}})
        benchmark::RegisterBenchmark((std::string("FirstLoad/") + which).c_str(), BM_FirstLoad, library)
            ->UseManualTime()
            ->Iterations(g_fresh_runs)
            ->Unit(benchmark::kMicrosecond);
    for (long n : g_lookup_sizes) {
        auto add = [&](const char *name, void (*fn)(benchmark::State &)) {
            auto *b = benchmark::RegisterBenchmark(name, fn)
                          ->Arg(n)
                          ->Repetitions(repetitions)
                          ->ReportAggregatesOnly(repetitions > 1);
            // Each call adds a variant with that many threads and does not replace the one before.
            for (long t : threads)
                b->Threads(static_cast<int>(t));
        };
        add("Lookup/hit", BM_Lookup<true>);
        add("Lookup/miss", BM_Lookup<false>);
    }

    // Counted before the closing null is added, since argc leaves that out.
    int bench_argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    // Takes the flags it knows out of the list and lowers the count, so whatever remains is an
    // error.
    benchmark::Initialize(&bench_argc, args.data());
    if (benchmark::ReportUnrecognizedArguments(bench_argc, args.data()))
        return 2;

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    // The last lookup benchmark leaves its set loaded, so it is released here before the children
    // are measured.
    release_lookups();
    benchmark::Shutdown();

    // The largest size spreads fixed costs and the rounding to whole pages over the most entries.
    const Memory memory = measure_memory(g_load_sizes.back());
    const Startup startup = measure_startup();
    const std::string summary = summarise(collector, memory, startup, threads, plot_path);
    std::printf("\n%s", summary.c_str());
    if (!markdown_path.empty()) {
        std::ofstream md(markdown_path);
        md << machine() << "\n## Results\n\n" << summary;
    }
    bool failed = collector.any_error;
    // A benchmark that did not run reads as 0, so a filter that leaves out either of these two
    // also makes the program return 1.
    for (const std::string &must : {std::string("LoadBaseline"), first_load_name("library")})
        failed |= collector.ns(must) == 0;
    // Start-up counts as a failure only where valgrind was configured; without it the table is
    // simply left out.
    if (!memory.ok || (std::strlen(ZUBENCH_VALGRIND) != 0 && !startup.ok)) {
        std::fprintf(stderr, "zupackage_bench: the memory or start-up measurement failed\n");
        failed = true;
    }
    return failed ? 1 : 0;
}
