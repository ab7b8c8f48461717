// SPDX-License-Identifier: MIT
// End to end: zupackage run, which starts a program with settings of the
// caller's choosing in a mount namespace of its own, as root and as a user
// without root, and leaves the device and the caller's mounts as they were.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
    bool root;
};
const Caller kCallers[] = {{"root", true}, {"a user", false}};

// Root keeps Launch's own identity settings. A user gets uid and group 4242, plus a user namespace
// when the tests themselves lack root. The fixed locale matters because tests look for English
// messages such as "No such file".
sandbox::Launch launch_for(const Caller &caller)
{
    sandbox::Launch launch;
    if (!caller.root) {
        launch.uid = 4242;
        launch.groups = {4242};
        launch.own_user_ns = !machine_root();
    }
    // Shorter than the 30 seconds for which the sleeping programs below ask, so a program that
    // outlives its signal is not simply waited for until its sleep ends.
    launch.timeout_s = 20;
    launch.env.emplace_back("LC_ALL=C.UTF-8");
    return launch;
}

class Run : public testing::Test {
protected:
    // GoogleTest calls this before each test. Tests may therefore leave the packages as they like,
    // but anything they change between their own cases they must reset themselves.
    void SetUp() override
    {
        SKIP_UNDER_EMULATION("the emulator runs a thread of its own, and a threaded process cannot enter a "
                             "user namespace");
        sandbox::reset_packages();
        sandbox::make_dirs(kBin);
        // Both names lead to the same probe binary, which finds its settings by the name it is
        // started under. That is why "cam A" and "other A" can print different values from one
        // program.
        for (const char *app : {"cam", "other"}) {
            const std::string link = kBin + "/" + app;
            // The link may be left from the test before, and symlink fails when the name exists.
            // The result is ignored because on the first test there is nothing to remove.
            unlink(link.c_str());
            if (symlink(programs().probe.c_str(), link.c_str()) != 0)
                sandbox::die("symlink " + link);
        }
    }

    // zupackage run ARGS, run by CALLER (and LAUNCH's other settings).
    static sandbox::Result run(const std::vector<std::string> &args, const Caller &caller,
                               sandbox::Launch launch = {})
    {
        // Input, faults and without_packages are the fields taken over from the launch given. A
        // test that sets another one, such as cwd, gets no effect from it here and has to call
        // sandbox::run itself.
        sandbox::Launch by = launch_for(caller);
        by.input = launch.input;
        by.faults = launch.faults;
        by.without_packages = launch.without_packages;
        // The subcommand comes first and the test's arguments follow unchanged, so a test lists
        // its options first, then the program and that program's own arguments.
        std::vector<std::string> all = {"run"};
        all.insert(all.end(), args.begin(), args.end());
        return zupackage(all, by);
    }

    // Bash running SCRIPT as CALLER, with the command as $1.
    static sandbox::Result script(const std::string &text, const Caller &caller, sandbox::Launch launch = {})
    {
        // The word after the text of bash -c becomes $0, so "script" fills that place and the
        // command's path lands in $1. Of the launch given, without_packages alone is carried over:
        // input or faults set there would be lost.
        sandbox::Launch by = launch_for(caller);
        by.without_packages = launch.without_packages;
        by.exe = "/bin/bash";
        by.argv = {"bash", "-c", text, "script", programs().command};
        return sandbox::run(by);
    }
};

// Each case is run for both callers with a shell as the program under --name cam. The shell starts
// the probe as cam twice, prints a neighbouring file of the package, and starts the probe as
// other, whose settings must be untouched.
TEST_F(Run, TheProgramGetsTheSettingsItWasGivenAndAChildOfItTheSame)
{
    // What the device holds, how run is asked, and what the application
    // then reads of A, B and C; a child it starts reads the same.
    struct Case {
        const char *what;
        // The word "link" is special too: package.conf is then a symbolic link to real.conf beside
        // it, which holds A=linked. Any other text is the contents of the file.
        const char *device;  // cam's package.conf (nullptr: none, "dir": not even its directory)
        std::vector<std::string> args;
        const char *input;
        // What one probe prints. The shell starts two, so the check below expects this text twice
        // in a row.
        const char *expect;
    };
    // Written once, before the loop, and needed after every reset_packages in it, so it lies
    // beside the probe links and not among the packages. The quotes around A's value do not belong
    // to the value: the probe prints A=from the file.
    const std::string file = kBin + "/given.conf";
    sandbox::write_file(file, "A=\"from the file\"\nC=3\n");
    // Changes apply from left to right on top of a base. The base is the device's file, or what
    // --file or --empty puts in its place. So with A=1 on the device and B=in on standard input, A
    // is absent; and --set B=b followed by --unset B leaves B absent, while --unset C followed by
    // --set C=c gives C=c.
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
        {"standard input's, by its name",
         "A=1\n",
         {"--file", "/dev/stdin"},
         "B=in\n",
         "A absent\nB=in\nC absent\n"},
        {"the last change of a key winning",
         "A=1\nB=2\nC=3\n",
         {"--set", "A=x", "--set", "A=y", "--set", "B=b", "--unset", "B", "--unset", "C", "--set", "C=c"},
         "",
         "A=y\nB absent\nC=c\n"},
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
            // SetUp ran once for the whole test, so each turn clears what the last case laid out.
            // Otherwise the case without a directory would find the one made before it.
            sandbox::reset_packages();
            // A second package with its own A, read at the end of each run, shows that the
            // replacement reaches cam's settings and no other package's.
            sandbox::write_file(kPackages + "/other/package.conf", "A=other's\n");
            // The directory exists with a file in it but no package.conf. The file must still be
            // readable while the program has its settings.
            if (c.device == nullptr) {
                sandbox::make_dirs(kPackages + "/cam");
                sandbox::write_file(kPackages + "/cam/data", "kept\n");
            } else if (std::string(c.device) == "link") {
                sandbox::write_file(kPackages + "/cam/real.conf", "A=linked\n");
                // The target is relative, so it is resolved from the link's own directory, the
                // package's.
                ASSERT_EQ(symlink("real.conf", conf_path("cam").c_str()), 0);
                sandbox::write_file(kPackages + "/cam/data", "kept\n");
            } else if (std::string(c.device) != "dir") {
                // For "dir" none of the branches is taken, and cam has no directory at all on the
                // device.
                sandbox::write_file(conf_path("cam"), c.device);
                sandbox::write_file(kPackages + "/cam/data", "kept\n");
            }
            std::vector<std::string> args = c.args;
            // With sh -c the words after the text become $0 and $1, here the probe as cam and the
            // probe as other. The cat may fail where there is no data file; its message is
            // dropped, and the status that counts is that of the last command, the probe as other.
            args.insert(args.end(),
                        {"--name", "cam", "/bin/sh", "-c",
                         "\"$0\" A B C; \"$0\" A B C; cat /usr/local/packages/cam/data 2>/dev/null; "
                         "\"$1\" A",
                         kBin + "/cam", kBin + "/other"});
            sandbox::Launch launch;
            launch.input = c.input;
            const sandbox::Result r = run(args, caller, launch);
            const bool has_data = c.device == nullptr || std::string(c.device) != "dir";
            // For the case of a link, standard output is A=linked, B absent, C=c, the same three
            // lines again, then kept and A=other's.
            EXPECT_EQ(outcome(r), "status 0\n" + std::string(c.expect) + c.expect + (has_data ? "kept\n" : "")
                                      + "A=other's\n");
        }
}

// The shell script prints its PID, replaces itself with run by exec, and has the program print its
// PID again. The two match only if run in turn becomes the program instead of starting it as a
// child.
TEST_F(Run, ItRunsAsTheCallerAsTheSameProcessWithNoCapabilityAndCannotWriteTheFile)
{
    sandbox::write_file(conf_path("cam"), "K=device\n");
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        // The inner script is in single quotes, so its $$ is expanded by the program's shell and
        // not by the outer bash. The append sends standard error away before it opens the file,
        // because redirections work from left to right: a refusal then leaves no message, and the
        // check for empty standard error holds.
        const sandbox::Result r = script(
            R"sh(echo "pid $$"
               exec "$1" run --set K=run --name cam /bin/sh -c '
                 echo "pid $$"; echo "uid $(id -u) gid $(id -g)"
                 grep CapEff /proc/self/status
                 echo more 2>/dev/null >>/usr/local/packages/cam/package.conf && echo written || echo refused
                 rm -f /usr/local/packages/cam/package.conf 2>/dev/null && echo removed || echo kept
                 cat /usr/local/packages/cam/package.conf')sh",
            caller);
        // Fatal, unlike the checks after it, which would only be comparing pieces of a broken
        // output.
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::istringstream out(r.out);
        std::string word, before, after;
        // The first two lines both read "pid N", so the word is read twice and thrown away, and
        // the two numbers are kept as text.
        out >> word >> before >> word >> after;
        EXPECT_EQ(before, after) << r.out;
        const std::string id = caller.root ? "uid 0 gid 0" : "uid 4242 gid 4242";
        EXPECT_NE(r.out.find("\n" + id + "\n"), std::string::npos) << r.out;
        // Whoever makes a user namespace holds every capability inside it. All zeros show that
        // none of them is left to the program. For root the line is not checked.
        if (!caller.root) {
            EXPECT_NE(r.out.find("CapEff:\t0000000000000000\n"), std::string::npos) << r.out;
        }
        // Found as one piece, this proves the order as well: both attempts failed, and the file
        // still read K=run after them.
        EXPECT_NE(r.out.find("\nrefused\nkept\nK=run\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // Both callers saw K=run under this very path, yet the device's own file has kept its
    // contents.
    EXPECT_EQ(file_bytes(conf_path("cam")), "K=device\n");
}

// The convention is env's: 125 for a failure of run itself, 126 for a program that was found but
// cannot be started, 127 for one that was not found, and otherwise the program's own status.
TEST_F(Run, ExitStatusesAreTheProgramsOwnOrSayWhatFailedAsEnvsDo)
{
    sandbox::write_file(conf_path("cam"), "K=1\n");
    // Without any execute bit even root gets "Permission denied" from execve, so this one file
    // serves both callers.
    sandbox::write_file(kBin + "/plain-file", "not a program\n", 0644);
    // A copy of a harmless program. The set-user-ID bit is set once the contents are in place,
    // because writing to a file can clear it.
    const std::string set_user_id = kBin + "/set-user-id";
    sandbox::write_file(set_user_id, file_bytes("/bin/true"), 0755);
    ASSERT_EQ(chmod(set_user_id.c_str(), 04755), 0);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        // The two differ in a single case, the set-user-ID program: root gets its status 0, while
        // a user is refused with 125.
        int root_status, user_status;
        const char *says;  // a part of what it says on standard error, for a failure of its own
    };
    // The last two cases look alike but differ in the error: a path that does not exist gives 127,
    // while "/bin/true/" treats a file as a directory and gives 126, since something is there.
    const Case cases[] = {
        {"the program's success", {"--name", "cam", "/bin/true"}, 0, 0, ""},
        {"the program's own status", {"--name", "cam", "/bin/sh", "-c", "exit 7"}, 7, 7, ""},
        {"a missing file", {"--file", kBin + "/missing.conf", "/bin/true"}, 125, 125, "No such file"},
        {"a value no line can hold",
         {"--set", "K=\"quoted", "--name", "cam", "/bin/true"},
         125,
         125,
         "refused"},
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
        {"a path through a file", {"/bin/true/"}, 126, 126, "Not a directory"},
    };
    for (const Caller &caller : kCallers)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(caller.what) + ", " + c.what);
            const sandbox::Result r = run(c.args, caller);
            const int expect = caller.root ? c.root_status : c.user_status;
            EXPECT_EQ(r.exit_code, expect) << r.err;
            // Below 125 the status is the program's own and run must have been silent, so the text
            // in says is not looked at. For the set-user-ID program this means a message for a
            // user and none for root.
            if (expect >= 125) {
                EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            } else {
                EXPECT_EQ(r.err, "");
            }
        }
}

// Each case makes one system call fail with a chosen error and expects run to stop with 125 before
// it starts the program. The callers' messages differ because a user first needs a user namespace,
// and root does not.
TEST_F(Run, WithoutNamespacesItSaysWhyAndChangesNothing)
{
    // What a container's seccomp filter may refuse, or a limit reached, and
    // what run then says: to root and to a user, what fits each.
    sandbox::write_file(conf_path("cam"), "K=1\n");
    const struct {
        const char *what;
        // The system call that is to fail, and the error number it fails with.
        sandbox::Fault fault;
        const char *root_says;
        const char *user_says;
    } cases[] = {
        {"no namespaces",
         {SYS_unshare, EPERM},
         "cannot make a mount namespace",
         "cannot make a user namespace"},
        {"the limit of user namespaces reached",
         {SYS_unshare, ENOSPC},
         "cannot make a mount namespace",
         "the limit of user namespaces is reached (user.max_user_namespaces)"},
        {"no mounts",
         {SYS_mount, EPERM},
         "a seccomp filter or a security module refuses mounts here",
         "a security module restricts mounts in user namespaces"},
    };
    for (const auto &c : cases)
        for (const Caller &caller : kCallers) {
            SCOPED_TRACE(std::string(caller.what) + ", " + c.what);
            sandbox::Launch launch;
            launch.faults = {c.fault};
            const sandbox::Result r = run({"--set", "K=2", kBin + "/cam", "K"}, caller, launch);
            EXPECT_EQ(r.exit_code, 125) << r.err;
            // The probe would print a line for K if it were started, so empty output shows that
            // run does not go on without the namespace.
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(caller.root ? c.root_says : c.user_says), std::string::npos) << r.err;
            // Root is told nothing of user namespaces, or to use sudo.
            EXPECT_EQ(r.err.find(caller.root ? "sudo" : "no such thing"), std::string::npos) << r.err;
            // For a user the left side is false already, so this check has force for root alone:
            // root's message must not mention user namespaces.
            EXPECT_EQ(caller.root && r.err.find("user namespace") != std::string::npos, false) << r.err;
            if (!caller.root) {
                EXPECT_NE(r.err.find("sudo zupackage run"), std::string::npos) << r.err;
                // That is the C library's text for ENOSPC. Here the error means a limit was
                // reached, and a user who read it would look for a full disk.
                EXPECT_EQ(r.err.find("No space left"), std::string::npos) << r.err;
            }
        }
    EXPECT_EQ(file_bytes(conf_path("cam")), "K=1\n");
}

// What a program sees of its package directory and of its working
// directory, one line each, the settings' lines starting with "settings".
const char kView[] = R"sh(
    d=/usr/local/packages/cam
    me=$(id -u)
    owner() { [ "$(stat -c %u "$1")" = "$me" ] && echo mine || echo other; }
    echo "dir $(stat -c %a "$d") $(owner "$d")"
    for e in $(ls -A "$d" | grep -vx package.conf); do
        [ "$d/$e" -ef "$d/package.conf" ] && continue
        echo "entry $e $(stat -c %F "$d/$e") $(stat -c %a "$d/$e") $(owner "$d/$e") $(cat "$d/$e" 2>/dev/null)"
    done
    echo "pwd $(pwd)"
    [ -e ./package.conf ] && echo "settings here: $(cat ./package.conf)"
    echo "settings: $(cat "$d/package.conf" 2>/dev/null)"
    (echo written >"$d/app.log") 2>/dev/null && echo "can write" || echo "cannot write"
)sh";

// LINES without those that start with "settings".
std::string without_settings(const std::string &lines)
{
    // Both "settings: " and "settings here: " begin with the word and are dropped. This works
    // because the files used hold one line each: a second line printed by the same cat would not
    // start with the word and would stay in.
    std::istringstream in(lines);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("settings", 0) != 0)
            out += line + "\n";
    return out;
}

// Every layout is built twice from nothing. The first time the viewing script is started directly,
// the second time through run, and the two outputs must agree in modes, owners, entries, working
// directory and whether writing works.
TEST_F(Run, TheProgramSeesTheDeviceAsItIsButForItsPackageConf)
{
    // Device layouts, each seen by the program started directly and by
    // run: the same but for the settings, and what it writes in its
    // directory where the device keeps it.
    struct Layout {
        const char *what;
        const char *conf;  // "file", "link", "elsewhere" or "none"
        unsigned mode;     // of the package directory
        bool users;        // the package directory and all in it belong to user 4242
        bool inside;       // the working directory is the package directory
        // False for the layouts without a package.conf: there the program can write, but its file
        // must not turn up on the device.
        bool kept;         // what the program writes there is on the device afterwards
    };
    const Layout layouts[] = {
        {"a file", "file", 0755, false, false, true},
        {"a link to a file beside it", "link", 0755, false, false, true},
        {"a link to a file elsewhere", "elsewhere", 0755, false, false, true},
        {"none", "none", 0755, false, false, false},
        {"none, in a 0700 directory of its user", "none", 0700, true, false, false},
        {"none, the working directory inside it", "none", 0755, false, true, false},
        {"a file, the working directory inside", "file", 0755, false, true, true},
    };
    const std::string dir = kPackages + "/cam";
    for (const Caller &caller : kCallers)
        for (const Layout &l : layouts) {
            SCOPED_TRACE(std::string(caller.what) + ", " + l.what);
            // A user runs its own package: its directory is its own.
            const bool users = l.users || !caller.root;
            // With caller.root true, users can only come from the layout itself, so this skips
            // just the 0700 layout, and only when the tests run without root.
            if (users && !machine_root() && caller.root)
                continue; /* files of another user need root to make */
            std::string seen[2];
            for (int with_run = 0; with_run < 2; with_run++) {
                // Needed before the second view as well: the first one left app.log on the device,
                // which would show up as an extra entry.
                sandbox::reset_packages();
                sandbox::make_dirs(dir + "/cache");
                sandbox::write_file(dir + "/data", "kept\n");
                const std::string conf = conf_path("cam");
                if (std::string(l.conf) == "file")
                    sandbox::write_file(conf, "K=device\n");
                if (std::string(l.conf) == "link") {
                    // The script leaves real.conf out of its list, because -ef follows the link
                    // and finds it to be the same file as package.conf. Its contents may differ
                    // under run, so listing it would break the comparison.
                    sandbox::write_file(dir + "/real.conf", "K=device\n");
                    ASSERT_EQ(symlink("real.conf", conf.c_str()), 0);
                }
                if (std::string(l.conf) == "elsewhere") {
                    sandbox::write_file(kPackages + "/.shared/cam.conf", "K=device\n");
                    ASSERT_EQ(symlink("../.shared/cam.conf", conf.c_str()), 0);
                }
                // Without root there is nothing to do: the files already belong to the account
                // that the user's namespace shows as 4242. lchown changes a link itself and not
                // its target. The list names files that some layouts lack, so failures are
                // ignored.
                if (users && machine_root())
                    for (const std::string &p :
                         {dir, dir + "/cache", dir + "/data", dir + "/real.conf", conf})
                        (void)!lchown(p.c_str(), 4242, 4242);
                ASSERT_EQ(chmod(dir.c_str(), l.mode), 0);
                sandbox::Launch launch = launch_for(caller);
                if (l.inside)
                    launch.cwd = dir;
                // Root runs the program of a 0700 directory as its user, as a service would.
                std::vector<std::string> program = {"/bin/sh", "-c", kView};
                if (caller.root && l.users)
                    program.insert(program.begin(),
                                   {"setpriv", "--reuid", "4242", "--regid", "4242", "--clear-groups"});
                // The words of run go in front of the whole program, setpriv included. Run is
                // therefore still started as root, and the change to user 4242 happens after it,
                // inside the view it made.
                if (with_run != 0) {
                    std::vector<std::string> args = {"run", "--set", "K=run", "--name", "cam"};
                    args.insert(args.end(), program.begin(), program.end());
                    program = {programs().command};
                    program.insert(program.end(), args.begin(), args.end());
                }
                launch.exe = program[0];
                launch.argv = program;
                const sandbox::Result r = sandbox::run(launch);
                ASSERT_EQ(r.exit_code, 0) << r.err;
                seen[with_run] = r.out;
                const std::string log = dir + "/app.log";
                if (with_run != 0) {
                    EXPECT_NE(r.out.find("settings: K=run\n"), std::string::npos) << r.out;
                    // A working directory refers to a directory, not to a path, so a mount made
                    // over that path later does not move a process that is already in it. The
                    // relative ./package.conf shows whether the program stands in the directory it
                    // also sees by its full path.
                    if (l.inside) {
                        EXPECT_NE(r.out.find("settings here: K=run\n"), std::string::npos) << r.out;
                    }
                    const bool wrote = r.out.find("can write") != std::string::npos;
                    // With "a file" and a successful write, app.log must be on the device; with
                    // "none" it must not be, although the program was told its write worked. A
                    // program that could not write must leave no file either.
                    EXPECT_EQ(access(log.c_str(), F_OK) == 0, wrote && l.kept) << r.out;
                }
            }
            EXPECT_EQ(without_settings(seen[1]), without_settings(seen[0]));
        }
}

// The probe is started as other but told it is cam. Both packages have a K on the device, so a
// name that was not applied would show as K=other's, and settings that were not applied as
// K=device.
TEST_F(Run, ANativeProgramOfAnotherNameIsStartedUnderTheNameGiven)
{
    sandbox::write_file(conf_path("cam"), "K=device\n");
    sandbox::write_file(conf_path("other"), "K=other's\n");
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        EXPECT_EQ(outcome(run({"--name", "cam", "--set", "K=given", kBin + "/other", "K"}, caller)),
                  "status 0\nK=given\n");
        // Three ways to name the program: by a relative path, by a bare name that PATH does not
        // hold, and by the same name with PATH set to this directory for that one command. The
        // middle one must fail although the file is in the working directory.
        const sandbox::Result r = script(R"sh(cd /usr/local/zupackage-run-bin
            "$1" run --name cam --set K=given ./other K
            "$1" run --name cam --set K=given other K 2>&1 | head -1
            PATH=$PWD "$1" run --name cam --set K=given other K)sh",
                                         caller);
        EXPECT_EQ(r.out, "K=given\nzupackage: other: command not found\nK=given\n") << r.err;
    }
}

// These files exist only as open descriptors of the caller, so run has to read them as the process
// that holds them. A setting that got lost would show as K=device.
TEST_F(Run, SettingsComeFromTheCallersOwnPipeOrDescriptor)
{
    sandbox::write_file(conf_path("cam"), "K=device\n");
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        // Bash passes <(...) as a path under /dev/fd to a pipe, which gives its contents once. The
        // $$ keeps the two callers' temporary files apart. The script's status is that of the
        // closing rm, so a run that fails shows as a missing line, not in the status.
        const sandbox::Result r = script(R"sh(cam=/usr/local/zupackage-run-bin/cam
            "$1" run --file <(printf 'K=from a pipe\n') "$cam" K
            printf 'K=from descriptor 3\n' >/tmp/run-settings.$$
            "$1" run --file /dev/fd/3 "$cam" K 3</tmp/run-settings.$$
            "$1" run --file /proc/self/fd/3 "$cam" K 3< <(printf 'K=again\n')
            rm /tmp/run-settings.$$)sh",
                                         caller);
        EXPECT_EQ(outcome(r), "status 0\nK=from a pipe\nK=from descriptor 3\nK=again\n");
    }
}

// A process of user 4242 that exchanges the names A and B, again and
// again, until it is killed: its PID.
pid_t exchanging(const std::string &a, const std::string &b)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the user ID is no longer root's, the process may not change
        // its group. The child leaves with _exit, so it does not run the exit handlers or flush
        // the buffers it shares by copy with the test.
        if (setresgid(4242, 4242, 4242) != 0 || setresuid(4242, 4242, 4242) != 0)
            _exit(1);
        // RENAME_EXCHANGE swaps two existing names in one step, so there is no moment at which
        // either is missing. A failed swap is simply tried again. The loop has no end of its own,
        // so the caller must hand the PID to stop.
        for (;;)
            (void)syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
    return pid;
}

void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    // Waiting makes sure the process is gone, not just signalled, so the names hold still for
    // whatever the test does next.
    waitpid(pid, nullptr, 0);
}

TEST_F(Run, AsRootAPackageOwnersSwapsNeverReachRootsFiles)
{
    if (!machine_root())
        GTEST_SKIP() << "needs root, to give a package to another user";
    // A package of user 4242's, with a link beside its file to a file of
    // root's, or beside a directory of its own to a directory of root's,
    // which it exchanges with them while root runs the program again and
    // again: what root's program sees at root's places is root's own, and
    // a working directory of root's in the package stays the one it was.
    const std::string dir = kPackages + "/cam", root_dir = kPackages + "/.root";
    const struct {
        const char *what;
        // The names real and decoy are the two exchanged, and decoy is a link to target. The text
        // in check is pasted between single quotes below, so it must not contain one itself.
        std::string real, decoy, target, check;
        // Where never is nullptr there is no such text to look for, and that check is left out.
        const char *seen, *never; /* what the program must show, and besides root's secret must not */
        bool from_real;           /* root's working directory the real one */
    } races[] = {
        {"the file exchanged with a link to root's file", conf_path("cam"), dir + "/decoy",
         root_dir + "/secret", "cat /usr/local/packages/.root/secret", "ROOT=1", nullptr, false},
        {"a directory where there is no file, exchanged with a link to root's directory", dir + "/cache",
         dir + "/decoy", root_dir,
         "c=/usr/local/packages/cam/cache; [ -d $c ] && [ ! -L $c ] && ls $c; cat "
         "/usr/local/packages/.root/secret",
         "ROOT=1", nullptr, false},
        {"root's working directory, exchanged with a link to root's directory", dir + "/work", dir + "/decoy",
         root_dir, "cat secret; ls", "users-own", "ROOT=1", true},
    };
    for (const auto &race : races) {
        SCOPED_TRACE(race.what);
        sandbox::reset_packages();
        sandbox::write_file(root_dir + "/secret", "ROOT=1\n");
        // For the two directory races a file named users-own marks the real directory, so that a
        // listing tells it from root's, which holds secret.
        if (race.real == conf_path("cam"))
            sandbox::write_file(race.real, "K=user\n");
        else
            sandbox::write_file(race.real + "/users-own", "");
        ASSERT_EQ(symlink(race.target.c_str(), race.decoy.c_str()), 0);
        // User 4242 must own the package directory to rename within it. With chown in place of
        // lchown, the decoy would be followed and root's own file or directory given away.
        for (const std::string &p : {dir, race.real, race.decoy})
            ASSERT_EQ(lchown(p.c_str(), 4242, 4242), 0) << p;
        const pid_t swapper = exchanging(race.real, race.decoy);
        // Into the real directory, whatever its name is when the shell
        // looks: the shell stays in it, under either name.
        const std::string enter =
            race.from_real ? "until cd " + race.real + " 2>/dev/null && [ -e users-own ]; do cd /; done\n"
                           : "";
        // The moment at which a swap hits run is left to chance, hence 300 runs. Sorting and
        // counting folds their output into one line for each distinct answer. Standard error is
        // dropped because a run may fail during a swap, and because messages would contain the
        // names looked for below.
        const sandbox::Result r = script(enter + R"sh(for i in $(seq 300); do
                "$1" run --set EVIL=1 --name cam /bin/sh -c ')sh"
                                             + race.check + R"sh(' 2>/dev/null
            done | sort | uniq -c)sh",
                                         kCallers[0]);
        stop(swapper);
        // EVIL=1 is the setting every run is given. Seeing it in the output would mean that the
        // settings had been placed over root's secret.
        EXPECT_EQ(r.out.find("EVIL"), std::string::npos) << r.out;
        // The name itself can come only from a listing, so it would mean that root's directory had
        // appeared in place of the user's.
        EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
        if (race.never != nullptr) {
            EXPECT_EQ(r.out.find(race.never), std::string::npos) << r.out;
        }
        // Without this the test would pass if all 300 runs failed and printed nothing.
        EXPECT_NE(r.out.find(race.seen), std::string::npos) << r.out;
        EXPECT_EQ(file_bytes(root_dir + "/secret"), "ROOT=1\n");
    }
}

// Works because run and the program share one process: the PID that bash keeps for run is the one
// to signal, and its wait status is the program's.
TEST_F(Run, ASignalToItsProcessEndsTheProgram)
{
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        // The signal must come after run has become the program, so the script waits until the
        // process's name is sleep. It gives up after about 2000 turns of 5 ms, some 10 seconds,
        // well inside the launch's limit. The status expected is 128 plus 15, the number of
        // SIGTERM.
        const sandbox::Result r = script(R"sh("$1" run --empty --name cam /bin/sleep 30 & p=$!
                                            until [ "$(cat /proc/$p/comm)" = sleep ] || [ $((n += 1)) -gt 2000 ]; do sleep 0.005; done
                                            kill -TERM $p; wait $p; echo "status $?")sh",
                                         caller);
        EXPECT_EQ(r.out, "status 143\n") << r.err;
    }
}

// Every entry below DIR, as "path mode size bytes" lines.
void list_tree(const std::string &dir, std::ostringstream &out)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    for (const dirent *e; (e = readdir(d)) != nullptr;)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.emplace_back(e->d_name);
    closedir(d);
    // readdir promises no order, and two lists of the same tree are compared as text, so the names
    // are sorted first.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat describes a link itself, so a link is listed but not followed, and the descent
        // below cannot leave the tree or go round in circles.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        // The modification time is listed too, in whole seconds. It can give away a file that was
        // made and removed again, through the time of its directory. The switch back to decimal is
        // needed because std::oct stays in force on the stream.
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
    // This is the test process's own table, so it shows whether a mount made by run came back into
    // the caller's namespace. It also records which mounts are shared.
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
    // Taken after the mounts were made shared, since that too changes the table and would
    // otherwise count as a difference.
    const std::string before = tree_and_mounts();
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        // A file bound over, a directory made, and the program making a
        // file of its own where it may.
        EXPECT_EQ(run({"--set", "K=2", kBin + "/cam", "K"}, caller).out, "K=2\n");
        // This package has a directory but no package.conf, and the next one, new, has not even a
        // directory. Inside the run new appears in the listing; on the device it must not, which
        // the second caller's turn and the final comparison would show.
        EXPECT_EQ(run({"--set", "K=3", kBin + "/other", "K"}, caller).out, "K=3\n");
        EXPECT_EQ(
            run({"--set", "K=4", "--name", "new", "/bin/sh", "-c", "ls /usr/local/packages"}, caller).out,
            "cam\nnew\nother\n");
    }
    EXPECT_EQ(tree_and_mounts(), before);
    // Must follow the comparison, because it changes the mount table again. The checks in the loop
    // are not fatal, so a failed one still gets here and the sharing does not last into later
    // tests.
    ASSERT_EQ(mount(nullptr, "/usr/local", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
}

// The script first shows that the packages directory is really missing, then lists it from inside
// the run, where it must hold cam and nothing else.
TEST_F(Run, WhereThereIsNoPackagesDirectoryOnlyTheApplicationsIsMade)
{
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        sandbox::Launch launch;
        launch.without_packages = true;
        const sandbox::Result r = script(R"sh(ls -d /usr/local/packages 2>/dev/null || echo "no packages"
                                            exec "$1" run --set K=V --name cam /bin/sh -c '
                                              ls /usr/local/packages; /usr/local/zupackage-run-bin/cam K')sh",
                                         caller, launch);
        EXPECT_EQ(outcome(r), "status 0\nno packages\ncam\nK=V\n");
    }
}

// The kernel starts a script by starting its interpreter, so the name given to the script file is
// not the one its settings are looked up by. Run warns of this but still runs the script, hence
// status 0.
TEST_F(Run, AScriptIsWarnedOfUnlessItsNameIsGiven)
{
    const std::string script_path = kBin + "/cam.sh";
    sandbox::write_file(script_path, "#!/bin/sh\nexit 0\n", 0755);
    // Here the first line names env, which in turn starts sh with -e. The warning must name sh,
    // the program that ends up running, and not env.
    const std::string env_script = kBin + "/tool.py";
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

// The device has A=1 while the process was given A=2. Compared with the device's file it would
// look out of date; ps must compare it with the file run gave it and call it fresh.
TEST_F(Run, PsJudgesARunProcessAgainstTheFileItWasGiven)
{
    sandbox::write_file(conf_path("cam"), "A=1\n");
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        // The probe prints A and then sleeps, so a file that is no longer empty means it has
        // started and read its settings. Removing the file does no harm, as the probe keeps it
        // open. The kill comes last, so the status 0 checked below also shows that the process was
        // still there when ps looked.
        const sandbox::Result r = script(
            R"sh(out=$(mktemp); chmod 666 "$out"
                      "$1" run --set A=2 /usr/local/zupackage-run-bin/cam --sleep 30 A >"$out" 2>&1 & p=$!
                      until [ -s "$out" ] || [ $((n += 1)) -gt 2000 ]; do sleep 0.005; done; rm "$out"
                      echo "pid $p"; "$1" ps; kill $p)sh",
            caller);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::istringstream lines(r.out);
        std::string word, pid, line;
        lines >> word >> pid;
        // The tab after the PID keeps 12 from matching 123. Without a matching line the string
        // stays empty, and the comparison below fails.
        for (std::string l; std::getline(lines, l);)
            if (l.rfind(pid + "\t", 0) == 0)
                line = l;
        EXPECT_EQ(line, pid + "\tcam\tfresh\t-\t-") << r.out << r.err;
    }
}

}  // namespace
