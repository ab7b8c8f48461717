// SPDX-License-Identifier: MIT
// Loading the settings: the library's dlopen/dlclose cycle less the no-op
// library's, and the peers reading the same file, timed in alternation so
// that a noisy spell falls on all of them alike; and the library's cycle
// over keys that collide under g_str_hash against other keys.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "registry.h"
#include "subjects.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The time of one dlopen/dlclose of PATH.
Clock::duration load_cycle(const char *path)
{
    const auto start = Clock::now();
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr)
        dlclose(handle);
    return Clock::now() - start;
}

template <typename F> Clock::duration timed(F &&f)
{
    const auto start = Clock::now();
    f();
    return Clock::now() - start;
}

}  // namespace

void BM_Load(benchmark::State &state)
{
    const long lines = state.range(0);
    point_app_at(self_app(), conf_file(lines));
    if (!library_serves(setting_key(lines - 1), setting_value(lines - 1))) {
        state.SkipWithError("the library does not serve the settings");
        return;
    }
    const std::string plain = conf_file(lines), grouped = conf_file(lines, true);
    Clock::duration library{}, baseline{}, gkeyfile{}, inih{};
    bool lost = false;
    for (auto _ : state) {
        library += load_cycle(ZUBENCH_LIBRARY);
        baseline += load_cycle(ZUBENCH_NOOP);
        gkeyfile += timed([&] { lost |= gkeyfile_read(grouped) != lines; });
        inih += timed([&] { lost |= inih_read(plain) != lines; });
    }
    if (lost) {
        state.SkipWithError("a peer lost settings");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    const double lib = ms(library - baseline) / n, gkf = ms(gkeyfile) / n, ini = ms(inih) / n;
    state.counters["library_ms"] = lib;
    state.counters["baseline_ms"] = ms(baseline) / n;
    state.counters["gkeyfile_ms"] = gkf;
    state.counters["inih_ms"] = ini;
    state.counters["per_gkeyfile"] = lib / gkf;
    state.counters["per_inih"] = lib / ini;
}

namespace {

// The library's load of FILES' colliding keys against its ordinary ones,
// in alternation.
void time_collisions(benchmark::State &state, const Collisions &files)
{
    std::vector<double> colliding, ordinary, ratio;
    for (auto _ : state) {
        for (int round = 0; round < the_plan().collision_rounds; round++) {
            point_app_at(self_app(), files.colliding);
            if (!library_serves(files.last_colliding_key, files.last_value)) {
                state.SkipWithError("the library does not serve the colliding keys");
                return;
            }
            const double c = ms(load_cycle(ZUBENCH_LIBRARY));
            point_app_at(self_app(), files.ordinary);
            const double o = ms(load_cycle(ZUBENCH_LIBRARY));
            colliding.push_back(c);
            ordinary.push_back(o);
            ratio.push_back(c / o);
        }
    }
    state.counters["colliding_ms"] = median(colliding);
    state.counters["ordinary_ms"] = median(ordinary);
    state.counters["ratio"] = median(ratio);
}

}  // namespace

void BM_Collisions(benchmark::State &state)
{
    time_collisions(state, write_collision_files());
}

void BM_KnownKeyCollisions(benchmark::State &state)
{
    time_collisions(state, write_known_key_collision_files());
}
