// SPDX-License-Identifier: MIT
// What an application pays for libzupackage, against what it would use
// instead, all in one run so that the figures can be read as ratios: the
// arguments and the order of the run.  Runs in a private mount namespace
// whose /usr/local/packages it owns.
//
//   zupackage_bench [--short] [--template=IN --report=OUT] [--plot=FILE] [benchmark flags]
//   --short     small files and few iterations, to check that it runs
//   --template  the report's text, with @MACHINE@ and @RESULTS@ to fill in
//   --report    where the filled-in report goes
//   --plot      where "lines library gkeyfile inih floor" load times (ms) go
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plan.h"
#include "registry.h"
#include "report.h"
#include "sandbox.h"
#include "subjects.h"

namespace {

bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    out.close();
    if (!out)
        std::fprintf(stderr, "zupackage_bench: cannot write %s\n", path.c_str());
    return bool(out);
}

}  // namespace

int main(int argc, char **argv)
{
    bool short_run = false;
    std::string template_path, report_path, plot_path;
    std::vector<char *> args = {argv[0]};
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&a](const char *option) { return a.substr(std::strlen(option)); };
        if (a == "--short")
            short_run = true;
        else if (a.rfind("--template=", 0) == 0)
            template_path = value("--template=");
        else if (a.rfind("--report=", 0) == 0)
            report_path = value("--report=");
        else if (a.rfind("--plot=", 0) == 0)
            plot_path = value("--plot=");
        else
            args.push_back(argv[i]);
    }
    std::string report_template;
    if (!report_path.empty()) {
        std::ifstream in(template_path);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in) {
            std::fprintf(stderr, "zupackage_bench: --report needs a readable --template\n");
            return 2;
        }
        report_template = text.str();
    }
    const Plan plan = make_plan(short_run);

    // Short: just enough to see that every measurement works.  Full: the
    // repetitions of all benchmarks run in random order, so that a noisy
    // spell on a shared machine does not land on one side of a ratio.
    static char min_time[] = "--benchmark_min_time=0.01";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, plan.short_run ? min_time : interleave);

    const std::string why = sandbox::enter();
    if (!why.empty()) {
        std::fprintf(stderr, "zupackage_bench: no private mount namespace: %s\n", why.c_str());
        return 1;
    }
    std::vector<long> sizes = plan.load_sizes;
    sizes.insert(sizes.end(), plan.lookup_sizes.begin(), plan.lookup_sizes.end());
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    for (long n : sizes)
        write_conf_files(n);

    const std::vector<Registered> runs = register_benchmarks(plan);
    int bench_argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&bench_argc, args.data());
    if (benchmark::ReportUnrecognizedArguments(bench_argc, args.data()))
        return 2;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const std::string results = results_markdown(plan, runs, collector);
    std::printf("\n%s", results.c_str());

    bool failed = collector.any_error();
    if (!report_path.empty())
        failed |= !write_text(report_path, fill_template(report_template, machine_markdown(), results));
    if (!plot_path.empty())
        failed |= !write_text(plot_path, load_plot(plan, collector));
    return failed ? 1 : 0;
}
