// SPDX-License-Identifier: MIT
// The figures as the report shows them: each measure of the table as one
// Markdown table of its counters, and the targets the table sets.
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

// Gathers the counters of finished runs and writes them out as Markdown. Collector receives the
// results while Google Benchmark runs and files them by measure name, argument and thread count;
// everything else reads them back through its counter(), so the texts are to be made after the
// runs. figure() adds the division by the one-thread run, and both the measure tables and the
// target verdicts go through it. A figure that is missing travels as an empty optional up to the
// point of printing, which keeps it distinct from a measured zero.
std::string fixed(double x, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

// The dash keeps a figure that was not obtained apart from one that is 0.
std::string shown(const std::optional<double> &x, int decimals)
{
    return x ? fixed(*x, decimals) : "-";
}

std::string size_label(long n)
{
    // Millions are tried first, or 1000000 would come out as "1000k". Only exact multiples are
    // shortened: 100000 gives "100k", 1500 stays "1500".
    if (n >= 1000000 && n % 1000000 == 0)
        return std::to_string(n / 1000000) + "M";
    if (n >= 1000 && n % 1000 == 0)
        return std::to_string(n / 1000) + "k";
    return std::to_string(n);
}

// Each row needs as many cells as the header, in the same order; markdown() writes what it is
// given without checking.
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
    // The first column holds labels and keeps the default alignment; the others are aligned right,
    // so that digits line up.
    for (size_t i = 0; i < t.header.size(); i++)
        out << (i == 0 ? "---|" : "---:|");
    out << "\n";
    for (const auto &row : t.rows) {
        out << "|";
        for (const std::string &cell : row)
            out << " " << cell << " |";
        out << "\n";
    }
    // The extra line feed leaves a blank line, which ends the table before the next heading.
    return out.str() + "\n";
}

// The figure COUNTER of M's run with ARG and THREADS; PER_ONE_THREAD: over
// the same figure with one thread.
std::optional<double> figure(const Collector &c, const Measure &m, long arg, int threads, const char *counter,
                             bool per_one_thread)
{
    const std::optional<double> v = c.counter(m.name, arg, threads, counter);
    // A missing figure and one that needs no division both leave here as they are.
    if (!v || !per_one_thread)
        return v;
    const std::optional<double> one = c.counter(m.name, arg, 1, counter);
    // With 40 on 8 threads and 8 on one, the result is 5. If the one-thread run is absent or its
    // figure is not above zero, there is no scaling to give, and the result is empty rather than a
    // division by zero.
    return one && *one > 0 ? std::optional<double>(*v / *one) : std::nullopt;
}

// Takes the last size of the plan, so the plan's lists have to be in ascending order and not
// empty. A measure run once gets the -1 it was registered with.
long largest(const Plan &plan, Over over)
{
    switch (over) {
    case Over::LoadSizes:
        return plan.load_sizes.back();
    case Over::LookupSizes:
        return plan.lookup_sizes.back();
    case Over::Once:
        break;
    }
    return -1;
}

std::string measure_table(const Measure &m, const std::vector<Registered> &runs, const Collector &c)
{
    Table t;
    // A measure run once has a single value per counter, so its table is turned on its side: one
    // row a counter, instead of one column a counter and one row a run.
    if (m.over == Over::Once) {
        t.header = {"", "value"};
        for (const Column &col : m.columns)
            t.rows.push_back(
                {col.header, shown(figure(c, m, -1, 1, col.counter, col.per_one_thread), col.decimals)});
        return markdown(m.title, t);
    }
    t.header = {m.over == Over::LoadSizes ? "lines" : "entries"};
    if (m.over == Over::LookupSizes)
        t.header.emplace_back("threads");
    for (const Column &col : m.columns)
        t.header.emplace_back(col.header);
    for (const Registered &r : runs) {
        // Compares addresses, which works because both pointers lead into the one static table of
        // measures().
        if (r.measure != &m)
            continue;
        std::vector<std::string> row = {size_label(r.arg)};
        if (m.over == Over::LookupSizes)
            row.push_back(std::to_string(r.threads));
        for (const Column &col : m.columns)
            row.push_back(
                shown(figure(c, m, r.arg, r.threads, col.counter, col.per_one_thread), col.decimals));
        t.rows.push_back(row);
    }
    return markdown(m.title, t);
}

// An empty value comes with met false, so a reader has to look at value first to tell a missed
// target from one not measured.
struct Verdict {
    std::string what;
    std::optional<double> value;
    int decimals;
    std::string bound;
    bool met;
};

// The decimals that M's table shows COUNTER with.
int decimals_of(const Measure &m, const char *counter)
{
    // Compares the text, since equal literals in a column and a target need not share an address.
    for (const Column &col : m.columns)
        if (std::strcmp(col.counter, counter) == 0)
            return col.decimals;
    return 2;
}

std::vector<Verdict> verdicts(const Plan &plan, const Collector &c)
{
    std::vector<Verdict> all;
    for (const Measure &m : measures())
        for (const Target &t : m.targets) {
            // kLargest is resolved here, before the lookup, because no run is filed under -2.
            const long arg = t.arg == kLargest ? largest(plan, m.over) : t.arg;
            std::string what = t.what;
            // Adds the size actually used, as in " (100k lines)" or " (1M entries, 8 threads)".
            // Measures run once have arg -1 and keep the bare text.
            if (arg >= 0)
                what += std::string(" (") + size_label(arg)
                        + (m.over == Over::LoadSizes ? " lines" : " entries")
                        + (t.threads > 1 ? ", " + std::to_string(t.threads) + " threads" : "") + ")";
            std::optional<double> v = figure(c, m, arg, t.threads, t.counter, t.per_one_thread);
            if (v && t.against != nullptr) {
                // The base gets the same per_one_thread treatment, so a scaling is compared with a
                // scaling. A base that is missing or zero empties the value, and the target counts
                // as not measured.
                const std::optional<double> base = figure(c, m, arg, t.threads, t.against, t.per_one_thread);
                v = base && *base > 0 ? std::optional<double>(*v / *base) : std::nullopt;
            }
            // A value equal to the bound meets it in both directions. The test is on the full
            // value, not the rounded one shown: 0.752 against a bound of 0.75 prints as 0.75 and
            // still misses.
            const bool met = v && (t.at_least ? *v >= t.bound : *v <= t.bound);
            char bound[64];
            std::snprintf(bound, sizeof bound, "%s %g", t.at_least ? "at least" : "at most", t.bound);
            all.push_back({what, v, t.per_one_thread ? 2 : decimals_of(m, t.counter), bound, met});
        }
    return all;
}

std::string targets_table(const Plan &plan, const Collector &c)
{
    Table t;
    t.header = {"figure", "measured", "target", "met"};
    for (const Verdict &v : verdicts(plan, c))
        t.rows.push_back({v.what, shown(v.value, v.decimals), v.bound,
                          !v.value ? "not measured"
                          : v.met  ? "yes"
                                   : "**no**"});
    return markdown("Targets", t);
}

}  // namespace

void Collector::ReportRuns(const std::vector<Run> &runs)
{
    // The base class prints the console output; without this call the override would silence it.
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
        // Once set, the flag stays set, whatever later runs bring.
        any_error_ |= run.error_occurred;
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        // Lets through plain runs and the median aggregate. Mean, standard deviation and the like
        // share the median's key and would overwrite its counters.
        if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median))
            continue;
        auto &counters =
            figures_[{run.run_name.function_name, run.run_name.args, static_cast<long>(run.threads)}];
        for (const auto &[name, counter] : run.counters)
            counters[name] = counter.value;
    }
}

std::optional<double> Collector::counter(const std::string &measure, long arg, int threads,
                                         const std::string &counter) const
{
    // The key has to be spelt as Google Benchmark spells its arguments: 1000 becomes "1000", and a
    // benchmark registered without Arg() has an empty string.
    const auto it = figures_.find({measure, arg >= 0 ? std::to_string(arg) : "", threads});
    if (it == figures_.end())
        return std::nullopt;
    // find() is used because indexing the map would insert a zero for an unknown counter, and is
    // not allowed in a const method.
    const auto found = it->second.find(counter);
    return found == it->second.end() ? std::nullopt : std::optional<double>(found->second);
}

std::string results_markdown(const Plan &plan, const std::vector<Registered> &runs, const Collector &c)
{
    std::string out;
    // Goes by the table and not by the runs, so a measure without results still gets its heading
    // and table.
    for (const Measure &m : measures())
        out += measure_table(m, runs, c);
    return out + targets_table(plan, c);
}

std::string load_plot(const Plan &plan, const Collector &c)
{
    std::ostringstream plot;
    for (long n : plan.load_sizes) {
        plot << n;
        // A missing time is written as 0, so that the later columns keep their places in the line.
        for (const char *counter : {"library_ms", "gkeyfile_ms", "inih_ms", "floor_ms"})
            plot << " " << c.counter("Load", n, 1, counter).value_or(0);
        plot << "\n";
    }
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
        // x86 kernels write "model name", many ARM ones only "CPU part", which is a number. The
        // entries repeat for each processor, so the first match is enough. If the file can't be
        // opened the loop does not run and the CPU is "unknown".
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
            // The value is usually quoted in that file; the quotes are dropped.
            name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
            out << "- " << name << "\n";
        }
    }
    // These lowercase GLib variables give the version of the library in use at run time, not that
    // of the headers built against.
    out << "- GLib " << glib_major_version << "." << glib_minor_version << "." << glib_micro_version
        << "; built with " << kCompiler << __VERSION__ << ", " << ZUBENCH_BUILD_TYPE << "\n";
    return out.str();
}

std::string fill_template(std::string text, const std::string &machine, const std::string &results)
{
    // The pairs are copied, so that trimming below leaves the caller's strings alone.
    for (auto [mark, with] :
         {std::pair{std::string("@MACHINE@"), machine}, {std::string("@RESULTS@"), results}}) {
        // The template spaces its own paragraphs.
        with.erase(with.find_last_not_of('\n') + 1);
        // Only the first occurrence of a mark is replaced, and a template without the mark passes
        // through unchanged.
        const size_t at = text.find(mark);
        if (at != std::string::npos)
            text.replace(at, mark.size(), with);
    }
    return text;
}
