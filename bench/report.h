// SPDX-License-Identifier: MIT
// The report: collects Google Benchmark's results, and writes each measure
// of the table as a Markdown table, the targets met or missed, a plot file
// and the filled-in report template.
#ifndef ZUBENCH_REPORT_H
#define ZUBENCH_REPORT_H

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "plan.h"
#include "registry.h"

// Google Benchmark's results, by the run they belong to: with repetitions,
// a figure is the median of them.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override;

    // The counter COUNTER of the run of MEASURE with ARG (-1: none) and
    // THREADS, if it ran.
    std::optional<double> counter(const std::string &measure, long arg, int threads,
                                  const std::string &counter) const;
    bool any_error() const { return any_error_; }

private:
    using Key = std::tuple<std::string, std::string, long>; /* name, args, threads */
    std::map<Key, std::map<std::string, double>> figures_;
    bool any_error_ = false;
};

// Every measure's figures as Markdown, one table each, then the targets.
std::string results_markdown(const Plan &plan, const std::vector<Registered> &runs, const Collector &c);

// "lines library gkeyfile inih" load times in ms, a line a size, for gnuplot.
std::string load_plot(const Plan &plan, const Collector &c);

// The machine and build, as a Markdown list.
std::string machine_markdown();

// TEMPLATE with @MACHINE@ and @RESULTS@ replaced.
std::string fill_template(std::string text, const std::string &machine, const std::string &results);

#endif
