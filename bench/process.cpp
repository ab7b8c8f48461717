// SPDX-License-Identifier: MIT
// Whole processes, started, timed and counted from outside: the first load
// in a fresh process, the memory that loading adds, and what one
// application start costs in instructions, system calls, heap, CPU time and
// page faults.
#include <glib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "registry.h"
#include "sandbox.h"
#include "subjects.h"

extern char **environ;

namespace {

const char kFreshApp[] = "zubench-fresh";

// The applications whose starts are measured, each a plain C program
// (bench/startup.c) built as zubench-start-NAME; counters carry NAME.
enum Program { Bare, Glib, Floor, Library, Gio, GioLibrary, kNumPrograms };
const char *const kPrograms[kNumPrograms] = {
    "bare",        /* links nothing but libc */
    "glib",        /* links GLib alone */
    "floor",       /* links the no-op library that needs GLib alone */
    "library",     /* links the library and makes one lookup */
    "gio",         /* uses GIO, without the library */
    "gio_library", /* uses GIO and links the library */
};

std::string program_path(const std::string &name)
{
    std::string exe = "zubench-start-" + name;
    std::replace(exe.begin(), exe.end(), '_', '-');
    return std::string(ZUBENCH_START_DIR) + "/" + exe;
}

// Points the application named like the program at the file of 20 lines.
void give_settings(const std::string &exe)
{
    g_autofree char *app = g_path_get_basename(exe.c_str());
    point_app_at(app, conf_file(20));
}

struct FreshLoad {
    bool ok = false;
    double ns = 0;
    long kib_before = 0;
    long kib_after = 0;
    unsigned long long allocated = 0; /* bytes left allocated */
};

// Runs fresh_load as the fresh application on LIBRARY (after FIRST, if
// any) with ENV added.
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
    f.ok = r.exit_code == 0
           && std::sscanf(r.out.c_str(), "%lld %ld %ld %llu", &ns, &f.kib_before, &f.kib_after, &f.allocated)
                  == 4;
    f.ns = static_cast<double>(ns);
    if (!f.ok)
        std::fprintf(stderr, "fresh_load %s: exit %d, signal %d: %s%s\n", library, r.exit_code, r.signal,
                     r.out.c_str(), r.err.c_str());
    return f;
}

// Runs EXE under TOOL...; stores what it wrote on stderr in *ERR.  False
// if it did not run to its end (or, with MUST_SUCCEED, did not succeed).
bool run_under(const std::vector<std::string> &tool, const std::string &exe, bool must_succeed,
               std::string *err)
{
    sandbox::Launch launch;
    launch.exe = exe;
    launch.argv = {exe};
    launch.tool = tool;
    launch.timeout_s = 300;
    const sandbox::Result r = sandbox::run(launch);
    *err = r.err;
    return r.signal == 0 && r.exit_code < 126 && (!must_succeed || r.exit_code == 0);
}

// The number after MARK in TEXT, commas allowed, or -1.
long long number_after(const std::string &text, const char *mark)
{
    const size_t at = text.find(mark);
    if (at == std::string::npos)
        return -1;
    std::string digits;
    for (size_t i = at + std::strlen(mark); i < text.size() && (std::isdigit(text[i]) || text[i] == ','); i++)
        if (text[i] != ',')
            digits += text[i];
    return digits.empty() ? -1 : std::atoll(digits.c_str());
}

// Sets the counters library, floor, glib and difference of a figure of one
// start of the library's program, of the floor's (the no-op library) and
// of a program of GLib alone, which FIGURE gives (-1: it failed); and the
// shares of a GLib-only start: the no-op library's (what needing GLib and
// being a library cost), and the library's own above it.
template <typename F> void library_against_floor(benchmark::State &state, F &&figure)
{
    long long library = -1, floor = -1, glib = -1;
    for (auto _ : state) {
        for (const char *p : {"library", "floor", "glib"})
            give_settings(program_path(p));
        library = figure(program_path("library"), true);
        floor = figure(program_path("floor"), false);
        glib = figure(program_path("glib"), false);
    }
    if (library < 0 || floor < 0 || glib <= 0) {
        state.SkipWithError("a start could not be measured");
        return;
    }
    state.counters["library"] = static_cast<double>(library);
    state.counters["floor"] = static_cast<double>(floor);
    state.counters["glib"] = static_cast<double>(glib);
    state.counters["difference"] = static_cast<double>(library - floor);
    state.counters["noop_share"] = static_cast<double>(floor - glib) / static_cast<double>(glib);
    state.counters["library_share"] = static_cast<double>(library - floor) / static_cast<double>(glib);
}

double seconds(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Starts EXE N times, one after the other; adds the CPU time (µs) and page
// faults per start to the vectors.  False if a start failed.
bool time_starts(const std::string &exe, int n, std::vector<double> &cpu_us, std::vector<double> &faults)
{
    rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    for (int i = 0; i < n; i++) {
        char *argv[] = {const_cast<char *>(exe.c_str()), nullptr};
        pid_t pid;
        int status;
        if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0
            || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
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

// Element by element, A less B (rounds of the same run).
std::vector<double> minus(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> d;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        d.push_back(a[i] - b[i]);
    return d;
}

// NUM[i] / DEN[i], round by round, so that a noisy spell falls on both
// sides, as counters NAME (the median), NAME_low and NAME_high; rounds whose
// DEN is not positive are left out.
void ratios(benchmark::State &state, const std::string &name, const std::vector<double> &num,
            const std::vector<double> &den)
{
    std::vector<double> r;
    for (size_t i = 0; i < num.size() && i < den.size(); i++)
        if (den[i] > 0)
            r.push_back(num[i] / den[i]);
    if (r.empty())
        return;
    state.counters[name] = median(r);
    state.counters[name + "_low"] = *std::min_element(r.begin(), r.end());
    state.counters[name + "_high"] = *std::max_element(r.begin(), r.end());
}

}  // namespace

void BM_FirstLoad(benchmark::State &state)
{
    point_app_at(kFreshApp, conf_file(20));
    std::vector<double> library, baseline;
    for (auto _ : state) {
        for (int i = 0; i < the_plan().fresh_runs; i++) {
            const FreshLoad lib = fresh_load(ZUBENCH_LIBRARY, nullptr);
            const FreshLoad base = fresh_load(ZUBENCH_NOOP, nullptr);
            if (!lib.ok || !base.ok) {
                state.SkipWithError("fresh_load failed");
                return;
            }
            library.push_back(lib.ns / 1e3);
            baseline.push_back(base.ns / 1e3);
        }
    }
    state.counters["library_us"] = median(library);
    state.counters["baseline_us"] = median(baseline);
    state.counters["difference_us"] = median(library) - median(baseline);
}

void BM_Memory(benchmark::State &state)
{
    const long lines = the_plan().load_sizes.back();
    point_app_at(kFreshApp, conf_file(lines));
    FreshLoad lib, ref;
    for (auto _ : state) {
        lib = fresh_load(ZUBENCH_LIBRARY, ZUBENCH_NOOP);
        ref = fresh_load(ZUBENCH_REFERENCE, ZUBENCH_NOOP, {"ZUBENCH_FILE=" + conf_file(lines)});
    }
    if (!lib.ok || !ref.ok) {
        state.SkipWithError("fresh_load failed");
        return;
    }
    auto per_setting = [lines](const FreshLoad &f) {
        return 1024.0 * static_cast<double>(f.kib_after - f.kib_before) / static_cast<double>(lines);
    };
    state.counters["library"] = per_setting(lib);
    state.counters["reference"] = per_setting(ref);
    state.counters["settings"] = settings_bytes(lines);
    state.counters["overhead"] = per_setting(lib) - settings_bytes(lines);
    // What it keeps allocated against the file itself.
    struct stat st;
    if (stat(conf_file(lines).c_str(), &st) == 0 && st.st_size > 0) {
        state.counters["file_mb"] = static_cast<double>(st.st_size) / (1 << 20);
        state.counters["allocated_mb"] = static_cast<double>(lib.allocated) / (1 << 20);
        state.counters["allocated_per_file"] =
            static_cast<double>(lib.allocated) / static_cast<double>(st.st_size);
    }
}

void BM_RepeatedKeys(benchmark::State &state)
{
    const long lines = the_plan().load_sizes.back();
    point_app_at(kFreshApp, repeated_keys_file(lines));
    FreshLoad lib;
    for (auto _ : state)
        lib = fresh_load(ZUBENCH_LIBRARY, ZUBENCH_NOOP);
    if (!lib.ok) {
        state.SkipWithError("fresh_load failed");
        return;
    }
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["mb"] = static_cast<double>(lib.kib_after - lib.kib_before) / 1024.0;
}

void BM_StartInstructions(benchmark::State &state)
{
    library_against_floor(state, [](const std::string &exe, bool library) {
        std::string err;
        if (!run_under({ZUBENCH_VALGRIND, "--tool=callgrind", "--callgrind-out-file=/dev/null"}, exe, library,
                       &err))
            return -1LL;
        return number_after(err, "Collected : ");
    });
}

void BM_StartSystemCalls(benchmark::State &state)
{
    library_against_floor(state, [](const std::string &exe, bool library) -> long long {
        g_autofree char *log = g_build_filename(g_get_tmp_dir(), "zubench-strace.XXXXXX", nullptr);
        const int fd = g_mkstemp(log);
        if (fd < 0)
            return -1;
        close(fd);
        std::string err;
        const bool ran = run_under({ZUBENCH_STRACE, "-qq", "-o", log}, exe, library, &err);
        std::ifstream in(log);
        long long calls = 0;
        for (std::string line; std::getline(in, line);)
            calls++; /* a line a system call */
        unlink(log);
        return ran && in.eof() ? calls : -1;
    });
}

void BM_StartHeap(benchmark::State &state)
{
    library_against_floor(state, [](const std::string &exe, bool library) {
        std::string err;
        if (!run_under({ZUBENCH_VALGRIND, "--tool=dhat", "--dhat-out-file=/dev/null"}, exe, library, &err))
            return -1LL;
        return number_after(err, "At t-gmax: ");
    });
}

void BM_LookupsInManyProcesses(benchmark::State &state)
{
    // Numbered keys, as many devices name things: a file of them, and
    // lookup_load in a fresh process again and again, each with its own
    // key for the table's hash.
    const long keys = the_plan().lookup_sizes.back();
    std::string file;
    for (long i = 0; i < keys; i++) {
        char line[64];
        std::snprintf(line, sizeof line, "key_%06ld=value number %ld\n", i, i);
        file += line;
    }
    point_app_at("lookup_load", write_bench_file("numbered.conf", file));
    std::vector<double> hits, misses;
    for (auto _ : state) {
        for (int i = 0; i < the_plan().lookup_processes; i++) {
            sandbox::Launch launch;
            launch.exe = ZUBENCH_LOOKUP_LOAD;
            launch.argv = {"lookup_load", ZUBENCH_LIBRARY, std::to_string(keys)};
            launch.timeout_s = 120;
            const sandbox::Result r = sandbox::run(launch);
            double hit = 0, miss = 0;
            if (r.exit_code != 0 || std::sscanf(r.out.c_str(), "%lf %lf", &hit, &miss) != 2) {
                state.SkipWithError("lookup_load failed");
                return;
            }
            hits.push_back(hit);
            misses.push_back(miss);
        }
    }
    state.counters["keys"] = static_cast<double>(keys);
    state.counters["processes"] = static_cast<double>(hits.size());
    state.counters["hit_median"] = median(hits);
    state.counters["hit_worst"] = *std::max_element(hits.begin(), hits.end());
    state.counters["miss_median"] = median(misses);
    state.counters["miss_worst"] = *std::max_element(misses.begin(), misses.end());
}

void BM_Starts(benchmark::State &state)
{
    for (const char *name : kPrograms)
        give_settings(program_path(name));
    std::vector<double> cpu_us[kNumPrograms], faults[kNumPrograms];
    for (auto _ : state) {
        for (int round = 0; round < the_plan().start_rounds; round++)
            // Each round starts with another program, so none always goes first.
            for (int k = 0; k < kNumPrograms; k++) {
                const int p = (round + k) % kNumPrograms;
                if (!time_starts(program_path(kPrograms[p]), the_plan().starts_per_round, cpu_us[p],
                                 faults[p])) {
                    state.SkipWithError("a start failed");
                    return;
                }
            }
    }
    for (int p = 0; p < kNumPrograms; p++) {
        state.counters[std::string(kPrograms[p]) + "_cpu_us"] = median(cpu_us[p]);
        state.counters[std::string(kPrograms[p]) + "_faults"] = median(faults[p]);
    }
    // The library's start-up overhead over a bare program, against the
    // floor's; and a GIO program with the library, against without.
    // Shares of a GLib-only start: the no-op library's, and the library's
    // own above it.
    ratios(state, "noop_cpu_share", minus(cpu_us[Floor], cpu_us[Glib]), cpu_us[Glib]);
    ratios(state, "library_cpu_share", minus(cpu_us[Library], cpu_us[Floor]), cpu_us[Glib]);
    ratios(state, "noop_faults_share", minus(faults[Floor], faults[Glib]), faults[Glib]);
    ratios(state, "library_faults_share", minus(faults[Library], faults[Floor]), faults[Glib]);
    ratios(state, "cpu_overhead", minus(cpu_us[Library], cpu_us[Bare]), minus(cpu_us[Floor], cpu_us[Bare]));
    ratios(state, "faults_overhead", minus(faults[Library], faults[Bare]),
           minus(faults[Floor], faults[Bare]));
    ratios(state, "gio_cpu_ratio", cpu_us[GioLibrary], cpu_us[Gio]);
    ratios(state, "gio_faults_ratio", faults[GioLibrary], faults[Gio]);
}
