// SPDX-License-Identifier: MIT
// Keys of shapes that a weak hash would crowd together, against ordinary
// keys of the same length and number: their lookups and loads, long keys
// against std::unordered_map, the families of keys made to collide, and
// memory when a few keys are set again and again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry.h"
#include "subjects.h"

namespace {

using Clock = std::chrono::steady_clock;

double ns_of(Clock::duration d)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The time of one dlopen/dlclose of the library, in ms.
double load_cycle_ms()
{
    const auto start = Clock::now();
    Loaded l = load_library();
    unload(l);
    return ns_of(Clock::now() - start) / 1e6;
}

// Random keys of LEN bytes of letters and digits, N of them, all distinct.
std::vector<std::string> random_keys(size_t n, size_t len, unsigned seed)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
    std::vector<std::string> keys;
    for (size_t i = 0; keys.size() < n; i++) {
        std::string k;
        for (size_t j = 0; j < len; j++)
            k += kChars[pick(random)];
        k.replace(0, std::min(len, size_t{8}), std::to_string(i).substr(0, std::min(len, size_t{8})));
        keys.push_back(k);
    }
    return keys;
}

// Keys of one shape, as devices number things: the same length, the same
// first and last eight bytes and more, only a few digits between apart.
std::vector<std::string> shaped_keys(size_t n)
{
    std::vector<std::string> keys;
    char buf[64];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(buf, sizeof buf, "DISPLAY_OUTPUT_%06zu_BRIGHTNESS", i);
        keys.push_back(buf);
    }
    return keys;
}

// A file setting each of KEYS, named NAME; the value of key I is "value I".
std::string write_keys(const std::string &name, const std::vector<std::string> &keys)
{
    std::string body;
    for (size_t i = 0; i < keys.size(); i++)
        body += keys[i] + "=value " + std::to_string(i) + "\n";
    return write_bench_file(name, body);
}

// Nanoseconds per lookup of KEYS through the loaded library GET, the
// median of ROUNDS batches.
double library_lookup_ns(GetFn get, const std::vector<std::string> &keys, int rounds)
{
    std::vector<double> per;
    for (int r = 0; r < rounds; r++) {
        const auto start = Clock::now();
        for (const std::string &k : keys) {
            char *value;
            benchmark::DoNotOptimize(get(k.c_str(), &value));
            benchmark::DoNotOptimize(value);
        }
        per.push_back(ns_of(Clock::now() - start) / static_cast<double>(keys.size()));
    }
    return median(per);
}

// For a file of KEYS: its load time and its lookups of 1024 of its keys at
// random, as one round; empty when the library does not serve it.
struct Round {
    double load_ms = 0;
    double lookup_ns = 0;
    bool ok = false;
};

Round round_of(const std::string &file, const std::vector<std::string> &keys)
{
    point_app_at(self_app(), file);
    Round r;
    r.load_ms = load_cycle_ms();
    Loaded l = load_library();
    if (l.get == nullptr)
        return r;
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
    std::vector<std::string> looked;
    for (int i = 0; i < 1024; i++)
        looked.push_back(keys[pick(random)]);
    char *value;
    r.ok = l.get(keys.back().c_str(), &value)
           && std::string("value ") + std::to_string(keys.size() - 1) == value;
    r.lookup_ns = library_lookup_ns(l.get, looked, 20);
    unload(l);
    return r;
}

}  // namespace

void BM_ShapedKeys(benchmark::State &state)
{
    for (auto _ : state) {
        for (const size_t n : {size_t{32}, size_t{100000}}) {
            const std::vector<std::string> shaped = shaped_keys(n);
            const std::vector<std::string> ordinary = random_keys(n, shaped[0].size(), 11);
            const std::string shaped_file = write_keys("shaped-" + std::to_string(n) + ".conf", shaped);
            const std::string ordinary_file = write_keys("ordinary-" + std::to_string(n) + ".conf", ordinary);
            std::vector<double> lookup, load;
            for (int i = 0; i < the_plan().collision_rounds; i++) {
                const Round s = round_of(shaped_file, shaped);
                const Round o = round_of(ordinary_file, ordinary);
                if (!s.ok || !o.ok) {
                    state.SkipWithError("the library does not serve the keys");
                    return;
                }
                lookup.push_back(s.lookup_ns / o.lookup_ns);
                load.push_back(s.load_ms / o.load_ms);
            }
            const std::string at = n == 32 ? "32" : "100k";
            state.counters["lookup_" + at] = median(lookup);
            state.counters["load_" + at] = median(load);
        }
    }
}

void BM_LongKeys(benchmark::State &state)
{
    // 20 keys of 200 bytes, as a path or a certificate's name makes them.
    const std::vector<std::string> keys = random_keys(20, 200, 13);
    const std::string file = write_keys("long-keys.conf", keys);
    point_app_at(self_app(), file);
    Loaded l = load_library();
    if (l.get == nullptr) {
        state.SkipWithError("the library did not load");
        return;
    }
    std::unordered_map<std::string_view, const char *> map;
    std::vector<std::string> values;
    values.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
        values.push_back("value " + std::to_string(i));
        map[keys[i]] = values.back().c_str();
    }
    std::vector<const char *> looked;
    std::mt19937 random(3);
    std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
    for (int i = 0; i < 1024; i++)
        looked.push_back(keys[pick(random)].c_str());
    Clock::duration library{}, direct{};
    bool first = true;
    for (auto _ : state) {
        for (int round = 0; round < 200; round++, first = !first) {
            const auto by_library = [&] {
                for (const char *k : looked) {
                    char *value;
                    benchmark::DoNotOptimize(l.get(k, &value));
                    benchmark::DoNotOptimize(value);
                }
            };
            const auto by_map = [&] {
                for (const char *k : looked)
                    benchmark::DoNotOptimize(map.find(std::string_view(k))->second);
            };
            const auto t0 = Clock::now();
            first ? by_library() : by_map();
            const auto t1 = Clock::now();
            first ? by_map() : by_library();
            const auto t2 = Clock::now();
            library += first ? t1 - t0 : t2 - t1;
            direct += first ? t2 - t1 : t1 - t0;
        }
    }
    unload(l);
    state.counters["library_ns"] = ns_of(library) / (200.0 * 1024 * static_cast<double>(state.iterations()));
    state.counters["map_ns"] = ns_of(direct) / (200.0 * 1024 * static_cast<double>(state.iterations()));
    state.counters["ratio"] = ns_of(library) / ns_of(direct);
}

namespace {

// The families of keys that a hash that is not keyed, or not whole, would
// let a file make collide: each 65,536 keys of one length.
std::vector<std::string> family(const std::string &name)
{
    std::vector<std::string> keys;
    for (unsigned i = 0; i < 65536; i++) {
        std::string k;
        if (name == "g_str_hash") {
            // "AB" and "B!" add the same to g_str_hash (h * 33 + c).
            for (int b = 15; b >= 0; b--)
                k += (i >> b) & 1 ? "B!" : "AB";
        } else if (name == "shared ends") {
            char mid[16];
            std::snprintf(mid, sizeof mid, "%08x", i * 2654435761U);
            k = std::string("SHAREDBEGINNING_") + mid + "_SHAREDENDING";
        } else if (name == "one differing block") {
            k = std::string(48, 'Z');
            for (int b = 0; b < 8; b++)
                k[24 + b] = static_cast<char>('A' + ((i >> (2 * b)) & 3));
        } else { /* high bits only: keys that differ in bit 7 of some bytes */
            k = std::string(32, 'q');
            for (int b = 0; b < 16; b++)
                if ((i >> b) & 1)
                    k[static_cast<size_t>(b) * 2] = static_cast<char>('q' | 0x80);
        }
        keys.push_back(k);
    }
    return keys;
}

const char *const kFamilies[] = {"g_str_hash", "shared ends", "one differing block", "high bits only"};

}  // namespace

void BM_CraftedKeys(benchmark::State &state)
{
    for (auto _ : state) {
        for (const char *name : kFamilies) {
            const std::vector<std::string> crafted = family(name);
            const std::vector<std::string> ordinary = random_keys(crafted.size(), crafted[0].size(), 17);
            std::string id = name;
            std::replace(id.begin(), id.end(), ' ', '_');
            const std::string crafted_file = write_keys("crafted-" + id + ".conf", crafted);
            const std::string ordinary_file = write_keys("ordinary-" + id + ".conf", ordinary);
            std::vector<double> ratio;
            for (int i = 0; i < the_plan().collision_rounds; i++) {
                const Round c = round_of(crafted_file, crafted);
                const Round o = round_of(ordinary_file, ordinary);
                if (!c.ok || !o.ok) {
                    state.SkipWithError("the library does not serve the keys");
                    return;
                }
                ratio.push_back(c.load_ms / o.load_ms);
            }
            state.counters[id] = median(ratio);
        }
    }
}
