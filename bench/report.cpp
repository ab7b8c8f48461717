// SPDX-License-Identifier: MIT
// The figures as the report shows them.
#include "report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <glib.h>
#include <sstream>

namespace {

std::string fixed(double x, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

std::string ratio(double a, double b)
{
    return a > 0 && b > 0 ? fixed(a / b, 2) : "-";
}

std::string lines_label(long n)
{
    if (n >= 1000000 && n % 1000000 == 0)
        return std::to_string(n / 1000000) + "M";
    if (n >= 1000 && n % 1000 == 0)
        return std::to_string(n / 1000) + "k";
    return std::to_string(n);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    return v.size() % 2 != 0 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Element by element, A less B (rounds of the same run).
std::vector<double> minus(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> d;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        d.push_back(a[i] - b[i]);
    return d;
}

// The ratios NUM[i] / DEN[i], round by round, so that a noisy spell falls
// on both sides, as "median (smallest to largest)"; rounds whose DEN is not
// positive are left out.
std::string spread(const std::vector<double> &num, const std::vector<double> &den)
{
    std::vector<double> r;
    for (size_t i = 0; i < num.size() && i < den.size(); i++)
        if (den[i] > 0)
            r.push_back(num[i] / den[i]);
    if (r.empty())
        return "-";
    const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
    return fixed(median(r), 2) + " (" + fixed(*lo, 2) + " to " + fixed(*hi, 2) + ")";
}

struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

std::string markdown(const std::string &title, const Table &t)
{
    std::ostringstream out;
    out << "### " << title << "\n\n|";
    for (const std::string &h : t.header)
        out << " " << h << " |";
    out << "\n|";
    for (size_t i = 0; i < t.header.size(); i++)
        out << (i == 0 ? "---|" : "---:|");
    out << "\n";
    for (const auto &row : t.rows) {
        out << "|";
        for (const std::string &cell : row)
            out << " " << cell << " |";
        out << "\n";
    }
    return out.str() + "\n";
}

// Load time of MEASURE at LINES in ns: the library's less the baseline's.
double load_ns(const Collector &c, Measure measure, long lines)
{
    const double ns = c.ns(measure, lines);
    if (measure != Measure::LoadLibrary || ns == 0)
        return ns;
    return ns - c.ns(Measure::LoadBaseline);
}

std::string load_tables(const Plan &plan, const Collector &c)
{
    Table load;
    load.header = {"lines",     "library (ms)",       "GKeyFile (ms)",
                   "inih (ms)", "library / GKeyFile", "library / inih"};
    for (long n : plan.load_sizes) {
        const double lib = load_ns(c, Measure::LoadLibrary, n);
        const double gkf = load_ns(c, Measure::GKeyFile, n);
        const double inih = load_ns(c, Measure::Inih, n);
        load.rows.push_back({lines_label(n), fixed(lib / 1e6, 3), fixed(gkf / 1e6, 3), fixed(inih / 1e6, 3),
                             ratio(lib, gkf), ratio(lib, inih)});
    }
    std::string out = markdown("Loading the settings (library: dlopen/dlclose less the baseline's "
                                   + fixed(c.ns(Measure::LoadBaseline) / 1e3, 1) + " µs)",
                               load);

    if (plan.load_sizes.size() >= 3) {
        // From 10k lines (or the second size) to the largest.
        const long large = plan.load_sizes.back();
        const auto &sizes = plan.load_sizes;
        const long small =
            std::find(sizes.begin(), sizes.end() - 1, 10000) != sizes.end() - 1 ? 10000 : sizes[1];
        auto growth = [&](Measure m) { return ratio(load_ns(c, m, large), load_ns(c, m, small)); };
        Table g;
        g.header = {"", "library", "GKeyFile", "inih"};
        g.rows.push_back({"time " + lines_label(large) + " / time " + lines_label(small) + " (lines x"
                              + std::to_string(large / small) + ")",
                          growth(Measure::LoadLibrary), growth(Measure::GKeyFile), growth(Measure::Inih)});
        out += markdown("Growth of load time", g);
    }
    return out;
}

std::string start_tables(const Figures &f)
{
    std::string out;
    const double first_lib = f.benchmarks.ns(Measure::FirstLoadLibrary);
    const double first_base = f.benchmarks.ns(Measure::FirstLoadBaseline);
    Table first;
    first.header = {"", "µs"};
    first.rows.push_back({"library (20 lines)", fixed(first_lib / 1e3, 1)});
    first.rows.push_back({"baseline", fixed(first_base / 1e3, 1)});
    first.rows.push_back({"difference", fixed((first_lib - first_base) / 1e3, 1)});
    out += markdown("First load in a fresh process (GLib loaded and set up by it)", first);

    if (f.starts.ok) {
        const Starts &s = f.starts;
        auto at = [](Program p) { return static_cast<int>(p); };
        static const char *const names[kPrograms] = {
            "plain C program, no library",
            "the same linked to the GLib-only no-op library (the floor)",
            "the same linked to the library, one lookup",
            "a program that uses GIO, without the library",
            "the same linked to the library, one lookup",
        };
        Table t;
        t.header = {"program", "CPU per start (µs)", "page faults per start"};
        for (int p = 0; p < kPrograms; p++)
            t.rows.push_back({names[p], fixed(median(s.cpu_us[p]), 0), fixed(median(s.faults[p]), 1)});
        out += markdown("One application start (" + std::to_string(s.cpu_us[0].size())
                            + " rounds, medians of each round's mean)",
                        t);

        // The library's start-up overhead over a bare program, against the
        // floor's; and a GIO program with the library, against without.
        using Rounds = std::vector<double>[kPrograms];
        auto overhead = [&at](const Rounds &v) {
            const std::vector<double> &bare = v[at(Program::Bare)];
            return spread(minus(v[at(Program::Library)], bare), minus(v[at(Program::Floor)], bare));
        };
        auto with_library = [&at](const Rounds &v) {
            return spread(v[at(Program::GioLibrary)], v[at(Program::Gio)]);
        };
        Table o;
        o.header = {"", "CPU time", "page faults"};
        o.rows.push_back(
            {"plain C program: the library's start-up overhead / the floor's (target for faults: "
             "at most 1.25)",
             overhead(s.cpu_us), overhead(s.faults)});
        o.rows.push_back(
            {"GIO program: with the library / without", with_library(s.cpu_us), with_library(s.faults)});
        out += markdown("Start-up overhead as ratios (median of the rounds, smallest to largest)", o);
    }

    if (f.instructions.ok) {
        Table s;
        s.header = {"", "instructions"};
        s.rows.push_back(
            {"application linked to the library, one lookup", std::to_string(f.instructions.library)});
        s.rows.push_back(
            {"the same linked to the GLib-only no-op library", std::to_string(f.instructions.baseline)});
        s.rows.push_back({"**difference** (target: at most 45000)",
                          std::to_string(f.instructions.library - f.instructions.baseline)});
        out += markdown("Start-up of a whole process, 20 lines (callgrind)", s);
    }
    return out;
}

std::string lookup_tables(const Plan &plan, const Collector &c)
{
    Table lookup;
    lookup.header = {"entries",   "hit: library (ns)",  "hit: direct (ns)",
                     "hit ratio", "miss: library (ns)", "miss: direct (ns)",
                     "miss ratio"};
    for (long n : plan.lookup_sizes) {
        const double lh = c.counter(Measure::LookupHit, n, 1, "library_ns");
        const double dh = c.counter(Measure::LookupHit, n, 1, "direct_ns");
        const double lm = c.counter(Measure::LookupMiss, n, 1, "library_ns");
        const double dm = c.counter(Measure::LookupMiss, n, 1, "direct_ns");
        lookup.rows.push_back({lines_label(n), fixed(lh, 1), fixed(dh, 1), ratio(lh, dh), fixed(lm, 1),
                               fixed(dm, 1), ratio(lm, dm)});
    }
    std::string out = markdown("Lookups against g_hash_table_lookup on an equal table", lookup);

    Table scaling;
    scaling.header = {"threads",         "library (M/s)",  "direct (M/s)",
                      "library scaling", "direct scaling", "library / direct"};
    const long n = plan.scaling_entries();
    auto rate = [&](const char *side, int t) { return c.counter(Measure::LookupHit, n, t, side); };
    for (int t : plan.threads) {
        const double l = rate("library_per_s", t), d = rate("direct_per_s", t);
        scaling.rows.push_back({std::to_string(t), fixed(l / 1e6, 1), fixed(d / 1e6, 1),
                                ratio(l, rate("library_per_s", 1)), ratio(d, rate("direct_per_s", 1)),
                                ratio(l, d)});
    }
    return out
           + markdown("Lookups per second from several threads (hits, " + lines_label(n) + " entries)",
                      scaling);
}

std::string memory_table(const Memory &memory)
{
    if (!memory.ok)
        return "";
    Table m;
    m.header = {"", "bytes per entry"};
    m.rows.push_back({"library", fixed(memory.library_bytes, 1)});
    m.rows.push_back({"hash table of copied strings", fixed(memory.reference_bytes, 1)});
    m.rows.push_back({"library / table", ratio(memory.library_bytes, memory.reference_bytes)});
    return markdown("Peak resident memory added by loading " + lines_label(memory.entries) + " lines", m);
}

double multiplier(benchmark::TimeUnit unit)
{
    switch (unit) {
    case benchmark::kSecond:
        return 1e9;
    case benchmark::kMillisecond:
        return 1e6;
    case benchmark::kMicrosecond:
        return 1e3;
    default:
        return 1;
    }
}

}  // namespace

void Collector::ReportRuns(const std::vector<Run> &runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
        any_error_ |= run.error_occurred;
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median))
            continue;
        Figure f;
        f.ns = run.GetAdjustedRealTime() * multiplier(run.time_unit);
        for (const auto &[name, counter] : run.counters)
            f.counters[name] = counter.value;
        figures_[{run.run_name.function_name, run.run_name.args, static_cast<long>(run.threads)}] = f;
    }
}

const Collector::Figure *Collector::find(Measure measure, long arg, int threads) const
{
    for (const Registered &r : table_) {
        if (r.measure != measure || r.arg != arg || r.threads != threads)
            continue;
        const auto it = figures_.find({r.name, r.arg >= 0 ? std::to_string(r.arg) : "", r.threads});
        return it == figures_.end() ? nullptr : &it->second;
    }
    return nullptr;
}

double Collector::ns(Measure measure, long arg, int threads) const
{
    const Figure *f = find(measure, arg, threads);
    return f != nullptr ? f->ns : 0;
}

double Collector::counter(Measure measure, long arg, int threads, const std::string &counter) const
{
    const Figure *f = find(measure, arg, threads);
    if (f == nullptr)
        return 0;
    const auto it = f->counters.find(counter);
    return it == f->counters.end() ? 0 : it->second;
}

std::string results_markdown(const Plan &plan, const Figures &figures)
{
    return load_tables(plan, figures.benchmarks) + start_tables(figures)
           + lookup_tables(plan, figures.benchmarks) + memory_table(figures.memory);
}

std::string load_plot(const Plan &plan, const Collector &c)
{
    std::ostringstream plot;
    for (long n : plan.load_sizes)
        plot << n << " " << load_ns(c, Measure::LoadLibrary, n) / 1e6 << " "
             << load_ns(c, Measure::GKeyFile, n) / 1e6 << " " << load_ns(c, Measure::Inih, n) / 1e6 << "\n";
    return plot.str();
}

#ifdef __clang__
static const char kCompiler[] = ""; /* clang's version string names it */
#else
static const char kCompiler[] = "GCC ";
#endif

std::string machine_markdown()
{
    std::ostringstream out;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string model;
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0 || line.rfind("CPU part", 0) == 0) {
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
    out << "- GLib " << glib_major_version << "." << glib_minor_version << "." << glib_micro_version
        << "; built with " << kCompiler << __VERSION__ << ", " << ZUBENCH_BUILD_TYPE << "\n";
    return out.str();
}

std::string fill_template(std::string text, const std::string &machine, const std::string &results)
{
    for (auto [mark, with] :
         {std::pair{std::string("@MACHINE@"), machine}, {std::string("@RESULTS@"), results}}) {
        // The template spaces its own paragraphs.
        with.erase(with.find_last_not_of('\n') + 1);
        const size_t at = text.find(mark);
        if (at != std::string::npos)
            text.replace(at, mark.size(), with);
    }
    return text;
}
