// SPDX-License-Identifier: MIT
// Lookups: zu_package_get against g_hash_table_lookup on an equal table,
// from one or more threads.  Each run owns its state: Setup loads the
// library and builds the table, Teardown unloads and frees them.
#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "registry.h"
#include "subjects.h"

namespace {

constexpr size_t kKeysPerSet = 1024; /* keys per batch of lookups */

// The state of the run in progress; written only by Setup and Teardown,
// which Google Benchmark calls with no thread of the run going.
struct LookupSet {
    Loaded library;
    GHashTable *direct = nullptr;
    std::vector<std::string> hits;
    std::vector<std::string> misses;
};
LookupSet g_set;

// A batch of lookups of every key through the library, or straight from
// the equal table; returns how many were found.
long library_batch(const std::vector<const char *> &keys)
{
    long found = 0;
    for (const char *key : keys) {
        char *value;
        found += g_set.library.get(key, &value);
        benchmark::DoNotOptimize(value);
    }
    return found;
}

long direct_batch(const std::vector<const char *> &keys)
{
    long found = 0;
    for (const char *key : keys) {
        gpointer value = g_hash_table_lookup(g_set.direct, key);
        found += value != nullptr;
        benchmark::DoNotOptimize(value);
    }
    return found;
}

}  // namespace

void lookup_setup(const benchmark::State &state)
{
    const long entries = state.range(0);
    point_app_at(self_app(), conf_file(entries));
    g_set.library = load_library();
    g_set.direct = copied_strings_table();
    for (long i = 0; i < entries; i++)
        g_hash_table_replace(g_set.direct, g_strdup(setting_key(i).c_str()),
                             g_strdup(setting_value(i).c_str()));

    std::mt19937 random(42);
    std::uniform_int_distribution<long> pick(0, entries - 1);
    for (size_t i = 0; i < kKeysPerSet; i++) {
        const long n = pick(random);
        g_set.hits.push_back(setting_key(n));
        g_set.misses.push_back("KEX_" + std::to_string(n));
    }
}

void lookup_teardown(const benchmark::State &)
{
    unload(g_set.library);
    g_clear_pointer(&g_set.direct, g_hash_table_destroy);
    g_set = LookupSet();
}

// Library and direct lookups timed in alternating batches within the same
// loop, so that both sides of the ratio meet the same machine: a noisy
// spell falls on both.  Counters: nanoseconds per lookup on each side (the
// threads' mean) and lookups per second on each side (all threads).
void BM_Lookup(benchmark::State &state, bool hit)
{
    if (g_set.library.get == nullptr) {
        state.SkipWithError("the library did not load");
        return;
    }
    std::vector<const char *> keys;
    for (const std::string &k : hit ? g_set.hits : g_set.misses)
        keys.push_back(k.c_str());
    // Each thread walks the keys from its own starting point.
    std::rotate(keys.begin(), keys.begin() + (state.thread_index() * 97) % keys.size(), keys.end());

    using Clock = std::chrono::steady_clock;
    Clock::duration library_time{}, direct_time{};
    long found = 0;
    bool library_first = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        found += library_first ? library_batch(keys) : direct_batch(keys);
        const auto t1 = Clock::now();
        found += library_first ? direct_batch(keys) : library_batch(keys);
        const auto t2 = Clock::now();
        library_time += library_first ? t1 - t0 : t2 - t1;
        direct_time += library_first ? t2 - t1 : t1 - t0;
        library_first = !library_first;
    }
    const double lookups = static_cast<double>(state.iterations()) * static_cast<double>(keys.size());
    if (found != (hit ? static_cast<long>(2 * lookups) : 0))
        state.SkipWithError("a lookup gave the wrong answer");
    const double library_ns = static_cast<double>(std::chrono::nanoseconds(library_time).count());
    const double direct_ns = static_cast<double>(std::chrono::nanoseconds(direct_time).count());
    using benchmark::Counter;
    state.counters["library_ns"] = Counter(library_ns / lookups, Counter::kAvgThreads);
    state.counters["direct_ns"] = Counter(direct_ns / lookups, Counter::kAvgThreads);
    state.counters["ratio"] = Counter(library_ns / direct_ns, Counter::kAvgThreads);
    state.counters["library_per_s"] = Counter(lookups / library_ns * 1e9);
    state.counters["direct_per_s"] = Counter(lookups / direct_ns * 1e9);
}
