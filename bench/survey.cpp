// SPDX-License-Identifier: MIT
// zupackage ps among many running applications, against ps -e on the same
// processes: both whole processes, timed in alternation.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "registry.h"
#include "subjects.h"

// Starts a crowd of waiting applications, then times two commands that list processes while that
// crowd is alive. The benchmark does this twice, first with a different name for each application
// and then with one name for all, and stores medians as counters. A pipe tells the parent when the
// applications have done their lookup, so timing starts only after that. Each crowd is killed and
// reaped before the next one starts or the benchmark returns.
extern char **environ;

namespace {

const char kWaiter[] = ZUBENCH_START_DIR "/zubench-start-library-wait";

// The monotonic clock is not moved by changes to the system time, so differences are true
// durations. For example, 2 s and 500000 ns give 2000.5.
double now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs ARGV to its end, its output thrown away; its wall time (ms), or -1.
double timed_run(const std::vector<const char *> &argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (const char *a : argv)
        args.push_back(const_cast<char *>(a));
    args.push_back(nullptr);
    const double began = now_ms();
    pid_t pid;
    int status = 0;
    // The order matters: pid is set only if the spawn succeeded, so the wait must come second. A
    // run ended by a signal counts as failed, while any exit code gives a time.
    const bool ran = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0
                     && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    posix_spawn_file_actions_destroy(&actions);
    return ran ? now_ms() - began : -1;
}

// N applications that load the library and wait, named NAME (with the
// number of each after it, if DISTINCT), each with its package.conf; their
// PIDs, once every one has read its settings.
std::vector<pid_t> start_applications(int n, bool distinct)
{
    std::vector<pid_t> pids;
    int ready[2];
    if (pipe(ready) != 0)
        return pids;
    const std::string settings = conf_file(20);
    for (int i = 0; i < n; i++) {
        const std::string name = distinct ? "zubench-app-" + std::to_string(i) : "zubench-app";
        // With a shared name, one link serves every process, so it is made only in the first pass.
        if (distinct || i == 0)
            point_app_at(name, settings);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The waiter writes its single byte to descriptor 3 after its lookup.
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        char *argv[] = {const_cast<char *>(name.c_str()), nullptr};
        pid_t pid;
        if (posix_spawn(&pid, kWaiter, &actions, nullptr, argv, environ) == 0)
            pids.push_back(pid);
        posix_spawn_file_actions_destroy(&actions);
    }
    // The parent must drop its own write end, or the read below could never see end of file if
    // applications died without writing.
    close(ready[1]);
    char byte;
    for (size_t i = 0; i < pids.size() && read(ready[0], &byte, 1) == 1; i++) {
    }
    close(ready[0]);
    return pids;
}

// The applications pause forever, so they have to be killed. Signalling all before waiting lets
// them exit side by side, and reaping them keeps zombies out of the next process listing.
void stop(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids)
        kill(pid, SIGKILL);
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
}

}  // namespace

void BM_Survey(benchmark::State &state)
{
    const Plan &plan = the_plan();
    if (ZUBENCH_COMMAND[0] == '\0') {
        state.SkipWithError("built without the zupackage command");
        return;
    }
    for (auto _ : state) {
        for (const bool distinct : {true, false}) {
            const std::vector<pid_t> pids = start_applications(plan.survey_processes, distinct);
            if (static_cast<int>(pids.size()) != plan.survey_processes) {
                stop(pids);
                state.SkipWithError("the applications did not start");
                return;
            }
            std::vector<double> survey, ps, ratio;
            for (int round = 0; round < plan.survey_rounds; round++) {
                // Each goes first in every other round.
                double a, b;
                if (round % 2 == 0) {
                    a = timed_run({ZUBENCH_COMMAND, "ps"});
                    b = timed_run({"ps", "-e"});
                } else {
                    b = timed_run({"ps", "-e"});
                    a = timed_run({ZUBENCH_COMMAND, "ps"});
                }
                // A failed run is -1; b must also not be zero, because it is the divisor below.
                if (a < 0 || b <= 0) {
                    stop(pids);
                    state.SkipWithError("zupackage ps or ps -e failed");
                    return;
                }
                survey.push_back(a);
                ps.push_back(b);
                // Dividing within a round compares runs made close together: 6 ms against 4 ms
                // gives 1.5.
                ratio.push_back(a / b);
            }
            stop(pids);
            const std::string which = distinct ? "distinct" : "one";
            state.counters[which + "_ms"] = median(survey);
            state.counters[which + "_ps_ms"] = median(ps);
            state.counters[which + "_ratio"] = median(ratio);
        }
    }
    state.counters["processes"] = plan.survey_processes;
}
