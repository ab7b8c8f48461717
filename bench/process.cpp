// SPDX-License-Identifier: MIT
// Whole processes: started, timed and counted from outside.
#include "process.h"

#include <glib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "registry.h"
#include "sandbox.h"
#include "subjects.h"

extern char **environ;

namespace {

const char kFreshApp[] = "zubench-fresh";

struct FreshLoad {
    bool ok = false;
    double ns = 0;
    long kib_before = 0;
    long kib_after = 0;
};

// Runs fresh_load as APP on LIBRARY (after FIRST, if any) with ENV added.
FreshLoad fresh_load(const char *library, const char *first, const std::vector<std::string> &env = {})
{
    sandbox::Launch launch;
    launch.exe = ZUBENCH_FRESH_LOAD;
    launch.argv = {kFreshApp, library};
    if (first != nullptr)
        launch.argv.emplace_back(first);
    launch.env = env;
    const sandbox::Result r = sandbox::run(launch);
    FreshLoad f;
    long long ns = 0;
    f.ok =
        r.exit_code == 0 && std::sscanf(r.out.c_str(), "%lld %ld %ld", &ns, &f.kib_before, &f.kib_after) == 3;
    f.ns = static_cast<double>(ns);
    if (!f.ok)
        std::fprintf(stderr, "fresh_load %s: exit %d, signal %d: %s%s\n", library, r.exit_code, r.signal,
                     r.out.c_str(), r.err.c_str());
    return f;
}

long long callgrind_instructions(const char *exe, bool must_succeed)
{
    sandbox::Launch launch;
    launch.exe = exe;
    launch.argv = {exe};
    launch.tool = {ZUBENCH_VALGRIND, "--tool=callgrind", "--callgrind-out-file=/dev/null"};
    launch.timeout_s = 300;
    const sandbox::Result r = sandbox::run(launch);
    if (r.signal != 0 || (must_succeed && r.exit_code != 0))
        return -1;
    const size_t at = r.err.find("Collected : ");
    return at == std::string::npos ? -1 : std::atoll(r.err.c_str() + at + std::strlen("Collected : "));
}

// Points the application named like EXE at the file of 20 lines.
void give_settings(const char *exe)
{
    g_autofree char *app = g_path_get_basename(exe);
    point_app_at(app, 20);
}

double seconds(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Starts EXE N times, one after the other; adds the CPU time (µs) and page
// faults per start to the vectors.  False if a start failed.
bool time_starts(const char *exe, int n, std::vector<double> &cpu_us, std::vector<double> &faults)
{
    rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    for (int i = 0; i < n; i++) {
        char *argv[] = {const_cast<char *>(exe), nullptr};
        pid_t pid;
        int status;
        if (posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid
            || !WIFEXITED(status))
            return false;
    }
    getrusage(RUSAGE_CHILDREN, &after);
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime)
                       - seconds(before.ru_stime);
    cpu_us.push_back(cpu * 1e6 / n);
    faults.push_back(
        static_cast<double>(after.ru_minflt + after.ru_majflt - before.ru_minflt - before.ru_majflt) / n);
    return true;
}

}  // namespace

void BM_FirstLoad(benchmark::State &state, bool library)
{
    point_app_at(kFreshApp, 20);
    for (auto _ : state) {
        const FreshLoad f = fresh_load(library ? ZUBENCH_LIBRARY : ZUBENCH_NOOP, nullptr);
        if (!f.ok) {
            state.SkipWithError("fresh_load failed");
            return;
        }
        state.SetIterationTime(f.ns / 1e9);
    }
}

Memory measure_memory(const Plan &plan)
{
    Memory m;
    m.entries = plan.memory_entries;
    point_app_at(kFreshApp, m.entries);
    const FreshLoad lib = fresh_load(ZUBENCH_LIBRARY, ZUBENCH_NOOP);
    const FreshLoad ref =
        fresh_load(ZUBENCH_REFERENCE, ZUBENCH_NOOP, {"ZUBENCH_FILE=" + conf_file(m.entries)});
    m.ok = lib.ok && ref.ok;
    auto bytes_per_entry = [&m](const FreshLoad &f) {
        return 1024.0 * static_cast<double>(f.kib_after - f.kib_before) / static_cast<double>(m.entries);
    };
    m.library_bytes = bytes_per_entry(lib);
    m.reference_bytes = bytes_per_entry(ref);
    return m;
}

Instructions count_start_instructions()
{
    Instructions s;
    if (std::strlen(ZUBENCH_VALGRIND) == 0)
        return s;
    give_settings(ZUBENCH_START_LIBRARY);
    give_settings(ZUBENCH_START_FLOOR);
    s.library = callgrind_instructions(ZUBENCH_START_LIBRARY, true);
    s.baseline = callgrind_instructions(ZUBENCH_START_FLOOR, false);
    s.ok = s.library > 0 && s.baseline > 0;
    return s;
}

Starts measure_starts(const Plan &plan)
{
    const char *const exes[kPrograms] = {ZUBENCH_START_BARE, ZUBENCH_START_FLOOR, ZUBENCH_START_LIBRARY,
                                         ZUBENCH_START_GIO, ZUBENCH_START_GIO_LIBRARY};
    for (const char *exe : exes)
        give_settings(exe);
    Starts s;
    s.ok = true;
    for (int round = 0; round < plan.start_rounds && s.ok; round++)
        // Each round starts with another program, so none always goes first.
        for (int k = 0; k < kPrograms && s.ok; k++) {
            const int p = (round + k) % kPrograms;
            s.ok = time_starts(exes[p], plan.starts_per_round, s.cpu_us[p], s.faults[p]);
        }
    return s;
}
