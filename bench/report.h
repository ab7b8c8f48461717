// SPDX-License-Identifier: MIT
// The report: collects Google Benchmark's results, and writes the figures
// as Markdown tables, a plot file and the filled-in report template.
#ifndef ZUBENCH_REPORT_H
#define ZUBENCH_REPORT_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <tuple>

#include "plan.h"
#include "process.h"
#include "registry.h"

// Google Benchmark's results, kept by the registered benchmark of the
// run's table they belong to: with repetitions, a benchmark's figure is the
// median of them.
class Collector : public benchmark::ConsoleReporter {
public:
    explicit Collector(std::vector<Registered> table) : table_(std::move(table)) {}
    void ReportRuns(const std::vector<Run> &runs) override;

    // The real time per iteration in nanoseconds of the benchmark of
    // MEASURE with ARG and THREADS, or 0 when it did not run.
    double ns(Measure measure, long arg = -1, int threads = 1) const;
    // Its counter COUNTER, or 0.
    double counter(Measure measure, long arg, int threads, const std::string &counter) const;
    bool any_error() const { return any_error_; }

private:
    struct Figure {
        double ns = 0;
        std::map<std::string, double> counters;
    };
    using Key = std::tuple<std::string, std::string, long>; /* name, args, threads */
    const Figure *find(Measure measure, long arg, int threads) const;
    std::vector<Registered> table_;
    std::map<Key, Figure> figures_;
    bool any_error_ = false;
};

struct Figures {
    const Collector &benchmarks;
    const Memory &memory;
    const Instructions &instructions;
    const Starts &starts;
};

// The results as Markdown, one table a figure.
std::string results_markdown(const Plan &plan, const Figures &figures);

// "lines library gkeyfile inih" load times in ms, a line a size, for gnuplot.
std::string load_plot(const Plan &plan, const Collector &benchmarks);

// The machine and build, as a Markdown list.
std::string machine_markdown();

// TEMPLATE with @MACHINE@ and @RESULTS@ replaced.
std::string fill_template(std::string text, const std::string &machine, const std::string &results);

#endif
