// SPDX-License-Identifier: MIT
// What the end-to-end tests share: the programs they run (which a cross
// build replaces with its own), the emulator that runs them, and helpers.
#ifndef ZUPACKAGE_TESTS_E2E_H
#define ZUPACKAGE_TESTS_E2E_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sandbox.h"

namespace e2e {

extern const std::string kPackages; /* /usr/local/packages */

// The programs under test: built in, or given on the harness's command line
// (a cross build's); set once, before any test runs.
struct Programs {
    std::string probe;        /* the test application linked against the library */
    std::string probe_dlopen; /* the one that loads it at run time */
    std::string library;
    std::string command; /* zupackage */
};
const Programs &programs();

// The emulator's command line, ending in the option that sets argv[0], or
// nothing for native programs.
const std::vector<std::string> &emulator();

extern const std::string kSanitizers; /* "address,undefined", "thread", or "" */
extern const bool kAddressSanitizer;

// Skips a test whose subject an emulator changes.
#define SKIP_UNDER_EMULATION(why)                                                                            \
    do {                                                                                                     \
        if (!e2e::emulator().empty())                                                                        \
            GTEST_SKIP() << "not under emulation: " << (why);                                                \
    } while (0)

// Whether this process is root of the machine, not only of a user
// namespace of its own: what a test needs to give files to other users,
// run programs as them or make set-user-ID ones.
bool machine_root();

// /usr/local/packages/APP/package.conf
std::string conf_path(const std::string &app);

// Runs EXE as ARGV0 with ARGS, through the emulator if there is one, with
// LAUNCH's other settings.
sandbox::Result run_as(const std::string &exe, const std::string &argv0, const std::vector<std::string> &args,
                       sandbox::Launch launch = {});

// A file in this namespace that says it is regular but blocks on read
// (tracefs's trace_pipe, mounted here), or "" where the kernel offers none.
std::string blocking_regular_file();

// Makes PATH (in a directory that exists) a FIFO whose writer waits for a
// reader, runs RUN, then makes PATH a link to a device (a devpts's ptmx of
// its own, whose open makes a terminal) and runs RUN again: a test failure
// for each that was opened, even for a moment (what an open does to a FIFO
// or a device happens then).  False, after the FIFO alone, where the kernel
// refuses a devpts of its own: the caller skips the rest.
bool fifo_and_device_never_opened(const std::string &path, const std::function<void()> &run);

// A copy of PROGRAM named NAME in DIR, set-user-ID root, on a tmpfs of its
// own mounted there that honours the bit (the packages tmpfs does not), as
// such a program would be installed: its path, or "" where this is not root.
std::string set_user_id_copy(const std::string &program, const std::string &dir, const std::string &name);

// The bytes of the file PATH; "" and a test failure when it cannot be read.
std::string file_bytes(const std::string &path);

// The case files of the line rules (tests/cases): NAME.conf, a file, and
// NAME.expect, its settings as "zupackage list" shows them.
struct CaseFile {
    std::string name;
    std::string conf;
    std::string expect;
};
std::vector<CaseFile> case_files();

// A value or key as list shows it, unescaped: \\, \t, \r, \n, \e, \xNN
// and \uXXXX back to bytes.
std::string unescaped(const std::string &shown);

// Bytes as the probe prints them: outside printable ASCII and '\' as \xNN.
std::string probe_escaped(const std::string &bytes);

// Runs the zupackage command with ARGS, and LAUNCH's other settings.
sandbox::Result zupackage(const std::vector<std::string> &args, sandbox::Launch launch = {});

// What a run printed and ended with, as one comparable value.
std::string outcome(const sandbox::Result &r);

// Runs SCRIPT in bash with the probe as $1 and the command as $2, and
// LAUNCH's other settings; its output (a test failure for a status not 0).
std::string run_script(const std::string &script, sandbox::Launch launch = {});

// Shell functions for a script of running applications, which expect the
// probe in $1 and the command in $2, as run_script gives them:
//   start NAME ARGS...  starts the probe as NAME with ARGS (at most $FDS
//                       descriptors, if set) in the background and returns
//                       once it has said what it read, its PID in $pid
//                       (so ARGS name a key at least);
//   as_user CMD...      runs CMD as an ordinary user: nobody where this
//                       is root of the machine, else this user;
// and PROBE and ZU, the probe and the command.
extern const char kAppFunctions[];

// run_script for a SCRIPT that uses them; and the same run whole.
std::string apps_script(const std::string &script, sandbox::Launch launch = {});
sandbox::Result run_apps(const std::string &script, sandbox::Launch launch = {});

// The output of a run that must succeed without a word on stderr.
std::string clean_output(const sandbox::Result &r);

}  // namespace e2e

#endif
