// SPDX-License-Identifier: MIT
// Loading the settings: the library's dlopen/dlclose cycle less the no-op
// library's, and the peers reading the same file, timed in alternation so
// that a noisy spell falls on all of them alike; and the library's cycle
// over keys that collide under g_str_hash against other keys.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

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

namespace {

// The least that reading a file of settings takes: read() of it into a
// buffer, and one pass each for its line feeds and its equals signs.
long read_and_scan(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    std::vector<char> bytes(static_cast<size_t>(st.st_size));
    const ssize_t n = read(fd, bytes.data(), bytes.size());
    close(fd);
    if (n != static_cast<ssize_t>(bytes.size()))
        return -1;
    long lines = 0;
    long equals = 0;
    for (const char *p = bytes.data(), *end = p + n;
         (p = static_cast<const char *>(memchr(p, '\n', end - p))); p++)
        lines++;
    for (const char *p = bytes.data(), *end = p + n; (p = static_cast<const char *>(memchr(p, '=', end - p)));
         p++)
        equals++;
    benchmark::DoNotOptimize(equals);
    return lines;
}

// The library's nanoseconds a line at 10k lines, and the floor's, for the
// larger files'.
double g_ns_per_line_10k;
double g_floor_ns_per_line_10k;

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
    Clock::duration library{}, baseline{}, gkeyfile{}, inih{}, floor{};
    bool lost = false;
    for (auto _ : state) {
        library += load_cycle(ZUBENCH_LIBRARY);
        baseline += load_cycle(ZUBENCH_NOOP);
        gkeyfile += timed([&] { lost |= gkeyfile_read(grouped) != lines; });
        inih += timed([&] { lost |= inih_read(plain) != lines; });
        floor += timed([&] { lost |= read_and_scan(plain) != lines; });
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
    state.counters["floor_ms"] = ms(floor) / n;
    state.counters["per_floor"] = lib / (ms(floor) / n);
    const double ns_per_line = lib * 1e6 / static_cast<double>(lines);
    state.counters["ns_per_line"] = ns_per_line;
    const double floor_ns_per_line = ms(floor) / n * 1e6 / static_cast<double>(lines);
    if (lines == 10000) {
        g_ns_per_line_10k = ns_per_line;
        g_floor_ns_per_line_10k = floor_ns_per_line;
    }
    if (lines > 10000 && g_ns_per_line_10k > 0) {
        state.counters["per_line_vs_10k"] = ns_per_line / g_ns_per_line_10k;
        // As the floor itself grows: a file that outgrows the caches costs
        // any reader more a line (fresh pages, memory), the library no
        // more than that.
        state.counters["per_line_vs_floors"] =
            ns_per_line / g_ns_per_line_10k / (floor_ns_per_line / g_floor_ns_per_line_10k);
    }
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

void BM_KnownKeyCollisions(benchmark::State &state)
{
    time_collisions(state, write_known_key_collision_files());
}
