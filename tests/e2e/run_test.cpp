// SPDX-License-Identifier: MIT
// End to end: zupackage run, which starts a program with settings of the
// caller's choosing in a mount namespace of its own, as root and as a user
// without root, and leaves the device and the caller's mounts as they were.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "sandbox.h"

namespace {

using namespace e2e;

// Where the test applications are linked in under their names, beside the
// packages directory (which a run may find missing) rather than in it.
const std::string kBin = "/usr/local/zupackage-run-bin";

// Who runs zupackage run: root, or a user who is not (user 4242: given by
// setuid as root, by a user namespace of its own without root).
struct Caller {
    const char *what;
    // Chooses the identity in launch_for, and in several tests the expected status or message as
    // well.
    bool root;
};
// Root must stay first: AScriptIsWarnedOfUnlessItsNameIsGiven takes kCallers[0] as root.
const Caller kCallers[] = {{"root", true}, {"a user", false}};

sandbox::Launch launch_for(const Caller &caller)
{
    sandbox::Launch launch;
    if (!caller.root) {
        launch.uid = 4242;
        launch.groups = {4242};
        launch.own_user_ns = !machine_root();
    }
    // Shorter than the 30 seconds that the sleeping programs below ask for, so a test cannot pass
    // by waiting for one of them to end by itself.
    launch.timeout_s = 20;
    // Fixes the language of system messages, since the tests look for English text such as "No
    // such file".
    launch.env.emplace_back("LC_ALL=C.UTF-8");
    return launch;
}

class Run : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNDER_EMULATION("the emulator runs a thread of its own, and a threaded process cannot enter a "
                             "user namespace");
        sandbox::reset_packages();
        sandbox::make_dirs(kBin);
        // Both links lead to the same probe binary, so what cam and other read can differ only by
        // the name each is started under.
        for (const char *app : {"cam", "other"}) {
            const std::string link = kBin + "/" + app;
            // symlink fails on a name that exists, and an earlier test may have left the link. The
            // result is ignored because the link may just as well not be there.
            unlink(link.c_str());
            if (symlink(programs().probe.c_str(), link.c_str()) != 0)
                sandbox::die("symlink " + link);
        }
    }

    // zupackage run ARGS, run by CALLER (and LAUNCH's other settings).
    static sandbox::Result run(const std::vector<std::string> &args, const Caller &caller,
                               sandbox::Launch launch = {})
    {
        // Starts from the caller's identity and takes only input, faults and without_packages from
        // LAUNCH. Another field set there, such as a uid, has no effect until it is copied here
        // too.
        sandbox::Launch by = launch_for(caller);
        by.input = launch.input;
        by.faults = launch.faults;
        by.without_packages = launch.without_packages;
        std::vector<std::string> all = {"run"};
        all.insert(all.end(), args.begin(), args.end());
        return zupackage(all, by);
    }

    // Bash running SCRIPT as CALLER, with the command as $1.
    static sandbox::Result script(const std::string &text, const Caller &caller, sandbox::Launch launch = {})
    {
        // Only without_packages is taken from LAUNCH here; input and faults are not. Bash gives
        // the word after the -c text to $0, so "script" fills that place and the command's path
        // becomes $1.
        sandbox::Launch by = launch_for(caller);
        by.without_packages = launch.without_packages;
        by.exe = "/bin/bash";
        by.argv = {"bash", "-c", text, "script", programs().command};
        return sandbox::run(by);
    }
};

TEST_F(Run, TheProgramGetsTheSettingsItWasGivenAndAChildOfItTheSame)
{
    // What the device holds, how run is asked, and what the application
    // then reads of A, B and C; a child it starts reads the same.
    struct Case {
        const char *what;
        // "link" is a third special value: package.conf is then a symbolic link to real.conf
        // beside it. Other strings are the file's contents.
        const char *device;  // cam's package.conf (nullptr: none, "dir": not even its directory)
        std::vector<std::string> args;
        // Standard input of the run, which matters to the case that passes "--file -".
        const char *input;
        // What one start of the probe prints for A, B and C; the whole output holds it twice.
        const char *expect;
    };
    // Kept in kBin rather than under the packages directory, because it is written once here and
    // has to outlast the reset made for each case.
    const std::string file = kBin + "/given.conf";
    sandbox::write_file(file, "A=\"from the file\"\nC=3\n");
    // In the first case the device has A=1, B=2 and C=3. Setting B, removing C and adding D leaves
    // A=1, B=two and no C; D is set but never asked for, so it does not show in the output.
    const Case cases[] = {
        {"the device's file, changed",
         "A=1\nB=2\nC=3\n",
         {"--set", "B=two", "--unset", "C", "--set", "D=4"},
         "",
         "A=1\nB=two\nC absent\n"},
        {"a key removed, another set",
         "A=1\nB=2\n",
         {"--unset", "A", "--set", "B=3"},
         "",
         "A absent\nB=3\nC absent\n"},
        {"FILE's settings",
         "A=1\nB=2\n",
         {"--file", file, "--set", "B=b"},
         "",
         "A=from the file\nB=b\nC=3\n"},
        {"standard input's", "A=1\n", {"--file", "-"}, "B=in\n", "A absent\nB=in\nC absent\n"},
        {"nothing but the changes",
         "A=1\nB=2\n",
         {"--empty", "--set", "C=c"},
         "",
         "A absent\nB absent\nC=c\n"},
        {"no file on the device", nullptr, {"--set", "A=new"}, "", "A=new\nB absent\nC absent\n"},
        {"not even a directory", "dir", {"--set", "B=new"}, "", "A absent\nB=new\nC absent\n"},
        {"a link where the file is", "link", {"--set", "C=c"}, "", "A=linked\nB absent\nC=c\n"},
    };
    for (const Caller &caller : kCallers)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(caller.what) + ", " + c.what);
            // Each case needs its own state of the device, and a file or link left by the case
            // before would change what the run starts from.
            sandbox::reset_packages();
            // Settings for a second application, read at the end of the run to show that changing
            // cam's leaves them alone.
            sandbox::write_file(kPackages + "/other/package.conf", "A=other's\n");
            // The null test has to come first, as the branches after it build a std::string from
            // the pointer, which must not be null.
            if (c.device == nullptr) {
                sandbox::make_dirs(kPackages + "/cam");
                sandbox::write_file(kPackages + "/cam/data", "kept\n");
            } else if (std::string(c.device) == "link") {
                sandbox::write_file(kPackages + "/cam/real.conf", "A=linked\n");
                // The target is relative, so it is looked up in cam's own directory.
                ASSERT_EQ(symlink("real.conf", conf_path("cam").c_str()), 0);
                sandbox::write_file(kPackages + "/cam/data", "kept\n");
            } else if (std::string(c.device) != "dir") {
                sandbox::write_file(conf_path("cam"), c.device);
                sandbox::write_file(kPackages + "/cam/data", "kept\n");
            }
            std::vector<std::string> args = c.args;
            // The options come from the case and the program follows them. With sh -c the first
            // word after the text is $0, here cam, and the next is $1, here other. The shell
            // starts cam twice, then shows that the neighbouring data file can still be read, then
            // asks other for its A.
            args.insert(args.end(),
                        {"--name", "cam", "/bin/sh", "-c",
                         "\"$0\" A B C; \"$0\" A B C; cat /usr/local/packages/cam/data 2>/dev/null; "
                         "\"$1\" A",
                         kBin + "/cam", kBin + "/other"});
            sandbox::Launch launch;
            launch.input = c.input;
            const sandbox::Result r = run(args, caller, launch);
            // The data file is written in every case but "dir", the null one included, so only
            // there does cat print nothing.
            const bool has_data = c.device == nullptr || std::string(c.device) != "dir";
            EXPECT_EQ(outcome(r), "status 0\n" + std::string(c.expect) + c.expect + (has_data ? "kept\n" : "")
                                      + "A=other's\n");
        }
}

// Bash prints its pid and then execs the command, which keeps that pid. The inner script is in
// single quotes, so its $$ is expanded by the started sh and matches only if run became the
// program rather than forking it.
TEST_F(Run, ItRunsAsTheCallerAsTheSameProcessWithNoCapabilityAndCannotWriteTheFile)
{
    sandbox::write_file(conf_path("cam"), "K=device\n");
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        // In the append, 2>/dev/null stands before >> because redirections are made from left to
        // right: the shell's complaint about opening the file is then hidden, and standard error
        // can be required to be empty.
        const sandbox::Result r = script(
            R"sh(echo "pid $$"
               exec "$1" run --set K=run --name cam /bin/sh -c '
                 echo "pid $$"; echo "uid $(id -u) gid $(id -g)"
                 grep CapEff /proc/self/status
                 echo more 2>/dev/null >>/usr/local/packages/cam/package.conf && echo written || echo refused
                 rm -f /usr/local/packages/cam/package.conf 2>/dev/null && echo removed || echo kept
                 cat /usr/local/packages/cam/package.conf')sh",
            caller);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::istringstream out(r.out);
        std::string word, before, after;
        // The output begins "pid N", "pid M", so four words read in turn give both numbers.
        out >> word >> before >> word >> after;
        EXPECT_EQ(before, after) << r.out;
        const std::string id = caller.root ? "uid 0 gid 0" : "uid 4242 gid 4242";
        EXPECT_NE(r.out.find("\n" + id + "\n"), std::string::npos) << r.out;
        // Only the user's effective set is required to be empty; root's is printed but not
        // compared.
        if (!caller.root) {
            EXPECT_NE(r.out.find("CapEff:\t0000000000000000\n"), std::string::npos) << r.out;
        }
        // One search for three lines in a row: the append failed, the removal failed, and the file
        // still reads as the run's own settings. This holds for root too.
        EXPECT_NE(r.out.find("\nrefused\nkept\nK=run\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // Read from outside the run, the device's file still has its own value, not the K=run that the
    // program saw.
    EXPECT_EQ(file_bytes(conf_path("cam")), "K=device\n");
}

// Statuses below 125 are the program's own. 125 means run itself failed before starting it, 126
// that the program was found but could not be executed, and 127 that it was not found.
TEST_F(Run, ExitStatusesAreTheProgramsOwnOrSayWhatFailedAsEnvsDo)
{
    sandbox::write_file(conf_path("cam"), "K=1\n");
    // Without an execute bit even root is refused by exec, so both callers get 126.
    sandbox::write_file(kBin + "/plain-file", "not a program\n", 0644);
    // A copy of true carries the set-user-ID bit, so the system's own file is not altered. This is
    // the one case where the callers differ: 0 for root, 125 for the user.
    const std::string set_user_id = kBin + "/set-user-id";
    sandbox::write_file(set_user_id, file_bytes("/bin/true"), 0755);
    ASSERT_EQ(chmod(set_user_id.c_str(), 04755), 0);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int root_status, user_status;
        const char *says;  // a part of what it says on standard error, for a failure of its own
    };
    const Case cases[] = {
        {"the program's success", {"--name", "cam", "/bin/true"}, 0, 0, ""},
        {"the program's own status", {"--name", "cam", "/bin/sh", "-c", "exit 7"}, 7, 7, ""},
        {"a missing file", {"--file", kBin + "/missing.conf", "/bin/true"}, 125, 125, "No such file"},
        {"a value no line can hold",
         {"--set", "K=\"quoted", "--name", "cam", "/bin/true"},
         125,
         125,
         "refused"},
        {"a key given twice",
         {"--set", "K=1", "--unset", "K", "--name", "cam", "/bin/true"},
         125,
         125,
         "given twice"},
        {"--set without a value", {"--set", "K", "/bin/true"}, 125, 125, "KEY=VALUE"},
        {"a name the library would not use",
         {"--name", "..", "/bin/true"},
         125,
         125,
         "not an application name"},
        {"--file and --empty", {"--empty", "--file", "-", "/bin/true"}, 125, 125, "do not go together"},
        {"an unknown option", {"--no-such-option", "/bin/true"}, 125, 125, "no-such-option"},
        {"no program", {"--empty"}, 125, 125, "too few"},
        {"a set-user-ID program, for a user", {set_user_id}, 0, 125, "set-user-ID"},
        {"a file that cannot be run", {kBin + "/plain-file"}, 126, 126, "Permission denied"},
        {"a program that is not there", {"no-such-program-anywhere"}, 127, 127, "not found"},
        {"a path that is not there", {kBin + "/missing"}, 127, 127, "No such file"},
    };
    for (const Caller &caller : kCallers)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(caller.what) + ", " + c.what);
            const sandbox::Result r = run(c.args, caller);
            const int expect = caller.root ? c.root_status : c.user_status;
            EXPECT_EQ(r.exit_code, expect) << r.err;
            // A new case whose program itself exits with 125 or more would land in this branch and
            // be searched for a message.
            if (expect >= 125) {
                EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            } else {
                EXPECT_EQ(r.err, "");
            }
        }
}

TEST_F(Run, WithoutNamespacesItSaysWhyAndChangesNothing)
{
    // A seccomp filter that refuses unshare, as a container's may.
    sandbox::write_file(conf_path("cam"), "K=1\n");
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        sandbox::Launch launch;
        // The call fails with EPERM for both callers, but at different steps: root asks for a
        // mount namespace at once, while a user needs a user namespace first, hence the two
        // messages below.
        launch.faults = {{SYS_unshare, EPERM}};
        const sandbox::Result r = run({"--set", "K=2", kBin + "/cam", "K"}, caller, launch);
        EXPECT_EQ(r.exit_code, 125) << r.err;
        // The probe prints a line for K whenever it starts, so empty output shows that the program
        // was never run.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(caller.root ? "cannot make a mount namespace" : "cannot make a user namespace"),
                  std::string::npos)
            << r.err;
        if (!caller.root) {
            EXPECT_NE(r.err.find("sudo zupackage run"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(file_bytes(conf_path("cam")), "K=1\n");
}

TEST_F(Run, ASignalToItsProcessEndsTheProgram)
{
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        // $! is the pid of run itself, and the half second gives it time to become sleep. A shell
        // reports death by a signal as 128 plus its number, so SIGTERM, 15, gives 143.
        const sandbox::Result r = script(R"sh("$1" run --empty --name cam /bin/sleep 30 & p=$!
                                            sleep 0.5; kill -TERM $p; wait $p; echo "status $?")sh",
                                         caller);
        EXPECT_EQ(r.out, "status 143\n") << r.err;
    }
}

// Every entry below DIR, as "path mode size bytes" lines.
void list_tree(const std::string &dir, std::ostringstream &out)
{
    // A directory that cannot be opened, or does not exist, adds nothing.
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    // The names are collected and the directory closed before going deeper, so the recursion holds
    // no descriptors open.
    std::vector<std::string> names;
    for (const dirent *e; (e = readdir(d)) != nullptr;)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.emplace_back(e->d_name);
    closedir(d);
    // readdir promises no order, and two listings of the same tree must come out equal as text.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat describes a link itself instead of following it, so a link to a directory is not
        // descended into.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        // The modification time is in the line too, so a file rewritten with the same bytes can
        // still show as a change. The mode is octal with its type bits: a plain 0644 file gives
        // 100644.
        out << path << " " << std::oct << st.st_mode << std::dec << " " << st.st_size << " " << st.st_mtime
            << "\n";
        if (S_ISDIR(st.st_mode))
            list_tree(path, out);
        else if (S_ISREG(st.st_mode))
            out << file_bytes(path) << "\n";
    }
}

std::string tree_and_mounts()
{
    std::ostringstream out;
    list_tree(kPackages, out);
    // Read by the test process, in the namespace the runs are started from, so a mount that came
    // back from a run would appear here.
    std::ifstream mounts("/proc/self/mountinfo");
    out << mounts.rdbuf();
    return out.str();
}

TEST_F(Run, TheDeviceAndTheCallersMountsStayAsTheyWere)
{
    sandbox::write_file(conf_path("cam"), "K=1\n");
    sandbox::write_file(kPackages + "/other/data", "x\n");
    // Shared, as systemd makes every mount of a device: a mount made in a
    // copy of this namespace would come back here, unless run stops it.
    ASSERT_EQ(mount(nullptr, "/usr/local", nullptr, MS_REC | MS_SHARED, nullptr), 0);
    // Taken after the mount is made shared, since mountinfo also lists how each mount propagates.
    const std::string before = tree_and_mounts();
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        // A file bound over, a directory made, and the program making a
        // file of its own where it may.
        EXPECT_EQ(run({"--set", "K=2", kBin + "/cam", "K"}, caller).out, "K=2\n");
        // Here the directory exists but holds only data, with no package.conf; the run above had a
        // file to cover, and the one below has not even a directory.
        EXPECT_EQ(run({"--set", "K=3", kBin + "/other", "K"}, caller).out, "K=3\n");
        // "new" is listed inside the run only; the comparison after the loop would fail if it had
        // reached the device.
        EXPECT_EQ(
            run({"--set", "K=4", "--name", "new", "/bin/sh", "-c", "ls /usr/local/packages"}, caller).out,
            "cam\nnew\nother\n");
    }
    // Compared before the mount is made private again, which would itself change mountinfo.
    EXPECT_EQ(tree_and_mounts(), before);
    ASSERT_EQ(mount(nullptr, "/usr/local", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
}

TEST_F(Run, WhereThereIsNoPackagesDirectoryOnlyTheApplicationsIsMade)
{
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        sandbox::Launch launch;
        launch.without_packages = true;
        // The outer ls shows that the directory is missing before the run. Inside it, ls must list
        // cam alone, and the probe, started from its own directory beside packages, must read K=V.
        const sandbox::Result r = script(R"sh(ls -d /usr/local/packages 2>/dev/null || echo "no packages"
                                            exec "$1" run --set K=V --name cam /bin/sh -c '
                                              ls /usr/local/packages; /usr/local/zupackage-run-bin/cam K')sh",
                                         caller, launch);
        EXPECT_EQ(outcome(r), "status 0\nno packages\ncam\nK=V\n");
    }
}

TEST_F(Run, AScriptIsWarnedOfUnlessItsNameIsGiven)
{
    const std::string script_path = kBin + "/cam.sh";
    sandbox::write_file(script_path, "#!/bin/sh\nexit 0\n", 0755);
    const std::string env_script = kBin + "/tool.py";
    // env -S splits its argument, so the interpreter is sh with the option -e. The warning has to
    // name "sh", not "env".
    sandbox::write_file(env_script, "#!/usr/bin/env -S sh -e\nexit 0\n", 0755);
    const Caller &root = kCallers[0];
    sandbox::Result r = run({"--empty", script_path}, root);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("cam.sh is a script: the library in it takes the name of its interpreter, \"sh\", "
                         "not \"cam.sh\""),
              std::string::npos)
        << r.err;
    r = run({"--empty", env_script}, root);
    EXPECT_NE(r.err.find("\"sh\""), std::string::npos) << r.err;
    r = run({"--empty", "--name", "cam", script_path}, root);
    EXPECT_EQ(outcome(r), "status 0\n");
}

TEST_F(Run, PsJudgesARunProcessAgainstTheFileItWasGiven)
{
    sandbox::write_file(conf_path("cam"), "A=1\n");
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        // The run's own output is discarded, leaving only the pid line and what ps prints. The
        // probe looks A up and then stays, so it is still there for ps; kill comes last, so its
        // success is the script's exit status.
        const sandbox::Result r = script(
            R"sh("$1" run --set A=2 /usr/local/zupackage-run-bin/cam --sleep 30 A >/dev/null 2>&1 & p=$!
                      sleep 0.5; echo "pid $p"; "$1" ps; kill $p)sh",
            caller);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::istringstream lines(r.out);
        std::string word, pid, line;
        lines >> word >> pid;
        // The tab after the pid keeps 12 from matching a line for 123. The first getline returns
        // the empty rest of the "pid" line, which does not match.
        for (std::string l; std::getline(lines, l);)
            if (l.rfind(pid + "\t", 0) == 0)
                line = l;
        // The device's file still says A=1 while the process was given A=2, so "fresh" is right
        // only if ps compares it with the file from its own run.
        EXPECT_EQ(line, pid + "\tcam\tfresh\t-\t-") << r.out << r.err;
    }
}

}  // namespace
