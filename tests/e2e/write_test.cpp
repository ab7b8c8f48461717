// SPDX-License-Identifier: MIT
// End to end: zupackage set and unset, which change package.conf so that
// the library reads back what was meant, atomically and durably: the lines
// they rewrite, what they refuse, what they keep of the file, and what is
// left after a kill at any point or many writers at once.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "file_states.h"
#include "sandbox.h"

namespace {

using namespace e2e;
using namespace std::string_literals;

class Write : public testing::Test {
protected:
    void SetUp() override { sandbox::reset_packages(); }
};

// The names in DIR.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    for (const dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.insert(e->d_name);
    if (d != nullptr)
        closedir(d);
    return names;
}

struct stat stat_of(const std::string &path, bool follow = true)
{
    struct stat st = {};
    EXPECT_EQ(follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st), 0) << path;
    return st;
}

// OLD with DIFF, a unified diff whose lines are escaped as the command
// escapes them, applied; "<bad diff>" where it does not apply.
std::string applied(const std::string &old, const std::string &diff)
{
    std::vector<std::string> lines;  // each with its line feed, if it has one
    for (size_t at = 0; at < old.size();) {
        const size_t lf = old.find('\n', at);
        const size_t end = lf == std::string::npos ? old.size() : lf + 1;
        lines.push_back(old.substr(at, end - at));
        at = end;
    }
    std::string out;
    size_t next = 0;  // the old line to come
    char last = ' ';
    std::istringstream in(diff);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("--- ", 0) == 0 || line.rfind("+++ ", 0) == 0)
            continue;
        if (line.rfind("@@ -", 0) == 0) {
            const size_t start = std::stoul(line.substr(4)),
                         count = std::stoul(line.substr(line.find(',') + 1));
            for (const size_t to = count == 0 ? start : start - 1; next < to && next < lines.size(); next++)
                out += lines[next];
            continue;
        }
        if (line == "\\ No newline at end of file") {
            if (last == '+' && !out.empty() && out.back() == '\n')
                out.pop_back();
            continue;
        }
        last = line.empty() ? '?' : line[0];
        const std::string text = unescaped(line.substr(1));
        if (last == '+') {
            out += text + "\n";
        } else if ((last == ' ' || last == '-') && next < lines.size()
                   && lines[next].substr(0, text.size()) == text) {
            if (last == ' ')
                out += lines[next];
            next++;
        } else {
            return "<bad diff>";
        }
    }
    for (; next < lines.size(); next++)
        out += lines[next];
    return out;
}

TEST_F(Write, SetAndUnsetRewriteOnlyTheLinesThatSetTheKey)
{
    const struct {
        const char *what;
        std::string before; /* "-": no file */
        std::vector<std::string> args;
        std::string after;
        int status;
    } cases[] = {
        {"a key set once", "# settings\nA=1\nB=2\n", {"set", "app", "A", "x"}, "# settings\nA=x\nB=2\n", 0},
        {"a key set several times: one line, where the last was",
         "A=1\nB=2\nA=3\nC=4\n",
         {"set", "app", "A", "x"},
         "B=2\nA=x\nC=4\n",
         0},
        {"a key set nowhere: a line after the last", "A=1\n", {"set", "app", "B", "x"}, "A=1\nB=x\n", 0},
        {"a last line without a line feed keeps its bytes, with one added",
         "A=1",
         {"set", "app", "B", "x"},
         "A=1\nB=x\n",
         0},
        {"a last line without a line feed, replaced", "A=1\nB=2", {"set", "app", "B", "x"}, "A=1\nB=x\n", 0},
        {"carriage returns elsewhere stay",
         "A=1\r\nB=2\r\n\r\n",
         {"set", "app", "B", "x"},
         "A=1\r\nB=x\n\r\n",
         0},
        {"comments, blank lines and lines without '=' stay",
         "# A=0 is no setting? it is: #A\n\nwords\n#A=1\nA=2\n",
         {"set", "app", "A", "x"},
         "# A=0 is no setting? it is: #A\n\nwords\n#A=1\nA=x\n",
         0},
        {"a line whose key has blanks is another key",
         " A =1\nA=2\n",
         {"set", "app", "A", "x"},
         " A =1\nA=x\n",
         0},
        {"a line cut by a NUL byte sets its key",
         "A=1\0junk\nB=2\n"s,
         {"set", "app", "A", "x"},
         "A=x\nB=2\n",
         0},
        {"a value with '=' and quotes inside",
         "",
         {"set", "app", "URL", "http://h/?a=1&b='2'&c"},
         "URL=http://h/?a=1&b='2'&c\n",
         0},
        {"the empty value", "A=1\n", {"set", "app", "A", ""}, "A=\n", 0},
        {"an empty file", "", {"set", "app", "A", "1"}, "A=1\n", 0},
        {"a file that is not there yet", "-", {"set", "app", "A", "1"}, "A=1\n", 0},
        {"unset of a key set several times", "A=1\nB=2\nA=3\n", {"unset", "app", "A"}, "B=2\n", 0},
        {"unset of a last line without a line feed", "B=2\nA=3", {"unset", "app", "A"}, "B=2\n", 0},
        {"unset of a key set nowhere", "B=2", {"unset", "app", "A"}, "B=2", 1},
        {"unset in a file that is not there", "-", {"unset", "app", "A"}, "-", 1},
        {"--file", "A=1\n", {"set", "--file", "/usr/local/packages/app/package.conf", "A", "y"}, "A=y\n", 0},
    };
    const std::string path = conf_path("app");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::reset_packages();
        sandbox::make_dirs(kPackages + "/app");
        if (c.before != "-")
            sandbox::write_file(path, c.before);
        // The dry run first: the change as a diff, with the status the
        // change ends with, and nothing made.
        std::vector<std::string> dry = c.args;
        dry.insert(dry.begin() + 1, "--dry-run");
        const std::set<std::string> names = names_in(kPackages + "/app");
        const sandbox::Result shown = zupackage(dry);
        EXPECT_EQ(shown.exit_code, c.status) << shown.err;
        EXPECT_EQ(shown.err, "");
        EXPECT_EQ(access(path.c_str(), F_OK) == 0 ? file_bytes(path) : "-", c.before);
        EXPECT_EQ(names_in(kPackages + "/app"), names);
        if (c.status == 0) {
            EXPECT_EQ(applied(c.before == "-" ? "" : c.before, shown.out), c.after) << shown.out;
        } else {
            EXPECT_EQ(shown.out, "");
        }

        const sandbox::Result r = zupackage(c.args);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(access(path.c_str(), F_OK) == 0 ? file_bytes(path) : "-", c.after);
    }
}

TEST_F(Write, ADryRunShowsAUnifiedDiffAndWhatTheChangeWouldRefuse)
{
    const std::string path = conf_path("app");
    std::string before;
    for (int i = 1; i <= 12; i++)
        before += "K" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    sandbox::write_file(path, before + "TAB=\t\n");
    // Two hunks, context of three, and a line of bytes escaped as list does.
    EXPECT_EQ(outcome(zupackage({"set", "--dry-run", "app", "K2", "two", "K11", "eleven", "NEW", "\x1b[1m"})),
              "status 0\n--- " + path + "\n+++ " + path
                  + "\n"
                    "@@ -1,5 +1,5 @@\n K1=1\n-K2=2\n+K2=two\n K3=3\n K4=4\n K5=5\n"
                    "@@ -8,6 +8,7 @@\n K8=8\n K9=9\n K10=10\n-K11=11\n+K11=eleven\n K12=12\n "
                    "TAB=\\t\n+NEW=\\e[1m\n");
    // The same bytes again: nothing to show; what the change would refuse,
    // refused.
    EXPECT_EQ(outcome(zupackage({"set", "--dry-run", "app", "K1", "1"})), "status 0\n");
    EXPECT_EQ(zupackage({"set", "--dry-run", "app", "K1", "\"x"}).exit_code, 2);
    const std::string shared = kPackages + "/shared";
    sandbox::write_file(shared + "/package.conf", "A=1\n");
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const sandbox::Result sticky = zupackage({"set", "--dry-run", "shared", "A", "2"});
    EXPECT_EQ(sticky.exit_code, 2);
    EXPECT_NE(sticky.err.find("shared directory"), std::string::npos) << sticky.err;
    EXPECT_EQ(file_bytes(path), before + "TAB=\t\n");
}

TEST_F(Write, ADryRunNamesTheProcessesThatWouldTurnStale)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    sandbox::write_file(conf_path("app"), "A=1\n");
    sandbox::write_file(conf_path("other"), "A=1\n");
    // One that reads the file, one of another application, and one that
    // found none where a new file would be.
    const std::string out = apps_script(R"sh(
        start app --sleep 30 A; app=$pid
        start other --sleep 30 A; other=$pid
        start fresh --sleep 30 A; fresh=$pid
        mkdir /usr/local/packages/fresh
        echo "app $app other $other fresh $fresh"
        "$2" set --dry-run app A 2 | grep '^# '
        "$2" set --dry-run app A 1 | grep -c '^# '
        "$2" set --dry-run fresh A 1 | grep '^# [0-9]'
        kill $app $other $fresh
    )sh");
    std::istringstream words(out);
    std::string word, app, other, fresh;
    words >> word >> app >> word >> other >> word >> fresh;
    EXPECT_EQ(out.substr(out.find('\n') + 1),
              "# would turn stale (PID, application, state, unit, user unit):\n# " + app
                  + "\tapp\tstale\t-\t-\n0\n# " + fresh + "\tfresh\tstale\t-\t-\n")
        << out;
}

TEST_F(Write, WhatCouldNotReadBackAsGivenIsRefusedAndTheFileLeftAlone)
{
    const std::string path = conf_path("app");
    const std::string before = "A=1\r\nB=2";
    sandbox::write_file(path, before);
    const timespec long_ago[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"set", "app", "", "v"}, "the key is empty"},
        {{"set", "app", "A=B", "v"}, "the key holds '='"},
        {{"set", "app", "A\nB", "v"}, "line feed"},
        {{"set", "app", "A\rB", "v"}, "carriage return"},
        {{"set", "app", " A", "v"}, "blank"},
        {{"set", "app", "A ", "v"}, "blank"},
        {{"set", "app", "\tA", "v"}, "blank"},
        {{"set", "app", "A\t", "v"}, "blank"},
        {{"set", "app", "A", "a\nb"}, "line feed"},
        {{"set", "app", "A", "a\rb"}, "carriage return"},
        {{"set", "app", "A", "\"quoted\""}, "removes every quote at both ends"},
        {{"set", "app", "A", "'x"}, "removes every quote at both ends"},
        {{"set", "app", "A", "x\""}, "removes every quote at both ends"},
        {{"set", "app", "A", "'"}, "removes every quote at both ends"},
        {{"unset", "app", "A=B"}, "the key holds '='"},
        {{"unset", "app", " A"}, "blank"},
        {{"set", "app", "A"}, "a KEY without its VALUE"},
        {{"set", "app"}, "too few arguments"},
        {{"set", "--from", "-", "app", "A", "v"}, "--from and KEY VALUE do not go together"},
        {{"set", "app", "A", "v", "w"}, "a KEY without its VALUE"},
        {{"set", "--file", path, "--root", "/", "A", "v"}, "do not go together"},
        {{"set", "..", "A", "v"}, "is not an application name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const sandbox::Result r = zupackage(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(file_bytes(path), before);
        EXPECT_EQ(stat_of(path).st_mtim.tv_sec, 1000);
    }
    EXPECT_EQ(file_bytes(path), before);
}

TEST_F(Write, TheFileKeepsItsModeOwnerAndLink)
{
    const std::string path = conf_path("app");
    sandbox::write_file(path, "A=1\n", 0640);
    const bool root = machine_root() && chown(path.c_str(), 1234, 5678) == 0;
    ASSERT_EQ(outcome(zupackage({"set", "app", "A", "2"})), "status 0\n");
    EXPECT_EQ(file_bytes(path), "A=2\n");
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0640U);
    if (root) {
        EXPECT_EQ(stat_of(path).st_uid, 1234U);
        EXPECT_EQ(stat_of(path).st_gid, 5678U);
    }

    // A new file can be read by an application of another user, whatever
    // the umask of whoever made it.
    sandbox::make_dirs(kPackages + "/new");
    sandbox::Launch strict;
    strict.umask = 077;
    ASSERT_EQ(outcome(zupackage({"set", "new", "A", "1"}, strict)), "status 0\n");
    EXPECT_EQ(stat_of(conf_path("new")).st_mode & 07777, 0644U);

    // A link stays a link; what it points at is written, beside itself.
    sandbox::write_file(kPackages + "/shared/app.conf", "A=1\nB=2\n", 0600);
    sandbox::make_dirs(kPackages + "/linked");
    ASSERT_EQ(symlink("../shared/app.conf", conf_path("linked").c_str()), 0);
    ASSERT_EQ(outcome(zupackage({"set", "linked", "B", "3"})), "status 0\n");
    EXPECT_TRUE(S_ISLNK(stat_of(conf_path("linked"), false).st_mode));
    EXPECT_EQ(file_bytes(kPackages + "/shared/app.conf"), "A=1\nB=3\n");
    EXPECT_EQ(stat_of(kPackages + "/shared/app.conf").st_mode & 07777, 0600U);
    EXPECT_EQ(outcome(zupackage({"get", "linked", "B"})), "status 0\n3\n");
}

TEST_F(Write, OnlyARegularFileOrALinkToOneIsWritten)
{
    const std::string p = conf_path("app");
    for (const FileStateCase &c : file_state_cases()) {
        SCOPED_TRACE(c.what);
        sandbox::reset_packages();
        c.make(p);
        sandbox::Launch launch;
        launch.timeout_s = 10;
        launch.drop_caps = c.drop_caps;
        const sandbox::Result r = zupackage({"set", "app", "A", "1"}, launch);
        // A file that is not there yet, in a package directory that is, is
        // made; a link to nothing is not followed to make one.
        const bool made = std::string(c.what) == "no file";
        if (c.state == State::Read || made) {
            EXPECT_EQ(outcome(r), "status 0\n");
            EXPECT_EQ(outcome(zupackage({"get", "app", "A"}, launch)), "status 0\n1\n");
            continue;
        }
        EXPECT_EQ(r.exit_code, 2) << "signal " << r.signal;
        EXPECT_EQ(r.err, "zupackage: " + p + ": " + c.errno_text + "\n");
        EXPECT_EQ(access((kPackages + "/nowhere").c_str(), F_OK), -1) << "followed the dangling link";
    }
}

TEST_F(Write, RootWritesTheImagesOwnFiles)
{
    const std::string image = kPackages + "/image";
    sandbox::write_file(image + "/etc/cam.conf", "WHO=image\n");
    sandbox::write_file(kPackages + "/etc/cam.conf", "WHO=machine\n");
    sandbox::make_dirs(image + "/usr/local/packages/cam");
    ASSERT_EQ(symlink("/etc/cam.conf", (image + "/usr/local/packages/cam/package.conf").c_str()), 0);
    ASSERT_EQ(symlink("../../../../../etc/cam.conf", (image + "/usr/local/packages/cam/climb.conf").c_str()),
              0);
    EXPECT_EQ(outcome(zupackage({"set", "--root", image, "cam", "WHO", "changed"})), "status 0\n");
    EXPECT_EQ(file_bytes(image + "/etc/cam.conf"), "WHO=changed\n");
    EXPECT_EQ(file_bytes(kPackages + "/etc/cam.conf"), "WHO=machine\n");
    // A link to nothing stays refused, however many links lead to it.
    sandbox::make_dirs(image + "/usr/local/packages/lost");
    sandbox::make_dirs(image + "/real");
    ASSERT_EQ(symlink("/real", (image + "/via").c_str()), 0);
    ASSERT_EQ(symlink("/via/nowhere.conf", (image + "/usr/local/packages/lost/package.conf").c_str()), 0);
    EXPECT_EQ(outcome(zupackage({"set", "--root", image, "lost", "A", "1"})),
              "status 2\nstderr: zupackage: " + image
                  + "/usr/local/packages/lost/package.conf: No such file or directory\n");
    EXPECT_EQ(access((image + "/real/nowhere.conf").c_str(), F_OK), -1) << "followed the link to nothing";

    EXPECT_EQ(outcome(zupackage({"unset", "--root", image, "cam", "WHO"})), "status 0\n");
    EXPECT_EQ(file_bytes(image + "/etc/cam.conf"), "");
    EXPECT_EQ(file_bytes(kPackages + "/etc/cam.conf"), "WHO=machine\n");
}

TEST_F(Write, ManyWritersAtOnceLoseNoChange)
{
    SKIP_UNDER_EMULATION("the writers are started by a shell, natively");
    // 16 writers of 16 keys started at once, again and again.
    const std::string script = "for i in $(seq 16); do \"$0\" set app KEY_$i value_$i & done; wait";
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        sandbox::write_file(conf_path("app"), "KEEP=1\n");
        sandbox::Launch launch;
        launch.exe = "/bin/sh";
        launch.argv = {"sh", "-c", script, programs().command};
        launch.timeout_s = 60;
        const sandbox::Result r = sandbox::run(launch);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string listed = clean_output(zupackage({"list", "app"}));
        EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 17) << listed;
        for (int i = 1; i <= 16; i++)
            EXPECT_NE(listed.find("KEY_" + std::to_string(i) + "=value_" + std::to_string(i) + "\n"),
                      std::string::npos)
                << listed;
    }
}

// The system calls a run makes, by name, as strace lists them: how many
// of each it makes from the first call that names a path holding MARK on
// (all of them, when MARK is empty), and how many it made before that.
struct Calls {
    std::map<std::string, int> counted, before;
};

Calls system_calls(const std::vector<std::string> &args, const std::string &mark = "")
{
    const std::string log = kPackages + "/.strace.log";
    sandbox::Launch launch;
    launch.tool = {"strace", "-f", "-qq", "-o", log};
    launch.exe = programs().command;
    launch.argv = {programs().command};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    const sandbox::Result r = sandbox::run(launch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Calls calls;
    bool marked = mark.empty();
    std::istringstream lines(file_bytes(log));
    for (std::string line; std::getline(lines, line);) {
        const size_t paren = line.find('(');
        const size_t start = line.find_first_not_of("0123456789 ");
        if (paren == std::string::npos || start == std::string::npos || start >= paren)
            continue;
        marked = marked || line.find(mark) != std::string::npos;
        (marked ? calls.counted : calls.before)[line.substr(start, paren - start)]++;
    }
    unlink(log.c_str());
    return calls;
}

// The tests that break into a set with strace: they need it, and a run of
// their own (not an emulator's, nor a sanitizer runtime's calls).
#define SKIP_WITHOUT_STRACE()                                                                                \
    do {                                                                                                     \
        SKIP_UNDER_EMULATION("strace would trace the emulator");                                             \
        if (!kSanitizers.empty())                                                                            \
            GTEST_SKIP() << "not under a sanitizer: its runtime's own calls would be hit";                   \
        if (system("command -v strace >/dev/null") != 0)                                                     \
            GTEST_SKIP() << "strace is not installed";                                                       \
    } while (0)

// The set those tests break into, and the file before and after it.
const std::string kOldFile = "# camera\nA=1\nURL=http://old\nB=2";
const std::string kNewFile = "# camera\nA=1\nURL=http://new\nB=2";
const std::vector<std::string> kUrlSet = {"set", "app", "URL", "http://new"};

// kUrlSet run under strace with the fault INJECT, from kOldFile.
sandbox::Result run_injected(const std::string &inject)
{
    sandbox::write_file(conf_path("app"), kOldFile);
    sandbox::Launch launch;
    launch.tool = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", inject};
    launch.exe = programs().command;
    launch.argv = {programs().command};
    launch.argv.insert(launch.argv.end(), kUrlSet.begin(), kUrlSet.end());
    launch.env = {"LC_ALL=C.UTF-8"};
    return sandbox::run(launch);
}

TEST_F(Write, AKillAtAnyPointLeavesTheOldFileOrTheNew)
{
    SKIP_WITHOUT_STRACE();
    const std::string path = conf_path("app");
    const std::string &old_file = kOldFile, &new_file = kNewFile;
    const std::vector<std::string> &set = kUrlSet;
    sandbox::write_file(path, old_file);
    const std::map<std::string, int> calls = system_calls(set).counted;
    ASSERT_EQ(file_bytes(path), new_file);
    ASSERT_GT(calls.count("renameat") + calls.count("renameat2") + calls.count("rename"), 0U)
        << "the write path is meant to rename";

    // The writer killed at the K-th call of each system call it makes.
    int kills = 0;
    for (const auto &[name, count] : calls) {
        for (int k = 1; k <= count; k++) {
            SCOPED_TRACE(name + " call " + std::to_string(k));
            const sandbox::Result r =
                run_injected("inject=" + name + ":signal=KILL:when=" + std::to_string(k));
            kills += r.exit_code != 0;
            // Wholly the old file or wholly the new, and read as such.
            const std::string now = file_bytes(path);
            EXPECT_TRUE(now == old_file || now == new_file) << testing::PrintToString(now);
            const std::string url = now == old_file ? "http://old" : "http://new";
            EXPECT_EQ(outcome(zupackage({"get", "app", "URL"})), "status 0\n" + url + "\n");
            // Whatever the kill left behind stands in nobody's way.
            EXPECT_EQ(outcome(zupackage(set)), "status 0\n");
            EXPECT_EQ(file_bytes(path), new_file);
        }
    }
    EXPECT_GT(kills, 20) << "the kills should have hit the writer";
}

// The names of the temporary files that writers of package.conf left in DIR.
std::vector<std::string> temporary_files(const std::string &dir)
{
    std::vector<std::string> left;
    DIR *d = opendir(dir.c_str());
    for (const dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        const std::string name = e->d_name;
        if (name.rfind(".package.conf.zupackage-", 0) == 0 && name != ".package.conf.zupackage-lock")
            left.push_back(name);
    }
    if (d != nullptr)
        closedir(d);
    return left;
}

TEST_F(Write, AFailureAtAnySystemCallLeavesTheOldFileOrTheNew)
{
    SKIP_WITHOUT_STRACE();
    const std::string path = conf_path("app");
    const std::string &old_file = kOldFile, &new_file = kNewFile;
    sandbox::write_file(path, old_file);
    // Failing the calls that start any process up (the loader's, libc's)
    // proves nothing of the writer: the calls counted are those from the
    // first that opens the root the command resolves paths from on.
    const Calls calls = system_calls(kUrlSet, "/proc/self/root");
    ASSERT_EQ(file_bytes(path), new_file);
    ASSERT_GT(calls.counted.size(), 5U) << "the writer's calls should have been found";

    // Calls whose failure must fail the set; others may fail on the side
    // (the search for leftovers, a random seed that has a fallback, a close).
    static const std::set<std::string> kWriting = {"write",  "fsync",  "renameat", "renameat2",
                                                   "fchmod", "fchown", "flock",    "lseek"};
    // The K-th call of each system call a set makes fails, with an error
    // of a disk (EIO), of a full one (ENOSPC) or of a rename across file
    // systems (EXDEV): the set fails with status 2 and the old file as it
    // was, or (a failure that does not matter) succeeds; either way no
    // temporary file is left.
    int failed = 0;
    for (const auto &[name, count] : calls.counted)
        for (int k = 1; k <= count; k++)
            for (const char *error : {"EIO", "ENOSPC", "EXDEV"}) {
                const auto earlier = calls.before.find(name);
                const int when = k + (earlier == calls.before.end() ? 0 : earlier->second);
                SCOPED_TRACE(name + " call " + std::to_string(k) + ": " + error);
                const sandbox::Result r =
                    run_injected("inject=" + name + ":error=" + error + ":when=" + std::to_string(when));
                const std::string now = file_bytes(path);
                if (r.exit_code == 0) {
                    EXPECT_EQ(kWriting.count(name), 0U) << "a failed write reported as success";
                    EXPECT_EQ(now, new_file);
                } else {
                    failed++;
                    EXPECT_EQ(r.exit_code, 2) << r.err;
                    // Only a failed sync of the directory after the rename
                    // leaves the new file, and says so.
                    if (now != old_file) {
                        EXPECT_EQ(now, new_file);
                        EXPECT_NE(r.err.find("written, but its directory could not be synced"),
                                  std::string::npos)
                            << r.err;
                    }
                }
                EXPECT_EQ(temporary_files(kPackages + "/app"), std::vector<std::string>{});
            }
    EXPECT_GT(failed, 20) << "the failures should have hit the writer";
}

}  // namespace

namespace {

using namespace e2e;

TEST_F(Write, AValueThatLooksLikeAnOptionIsStoredAsGiven)
{
    // A value from a script's variable may be anything: it is an operand.
    const std::string victim = kPackages + "/victim";
    sandbox::write_file(victim, "root:x:0:0::/root:/bin/sh\n");
    sandbox::write_file(conf_path("cam"), "");
    for (const std::string &value :
         std::vector<std::string>{"--file=" + victim, "--help", "-5", "--root=/", "--"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(outcome(zupackage({"set", "cam", "TITLE", value})), "status 0\n");
        EXPECT_EQ(outcome(zupackage({"get", "cam", "TITLE"})), "status 0\n" + value + "\n");
    }
    EXPECT_EQ(file_bytes(victim), "root:x:0:0::/root:/bin/sh\n");
    // And a key.
    EXPECT_EQ(outcome(zupackage({"set", "cam", "--file", victim})), "status 0\n");
    EXPECT_EQ(outcome(zupackage({"get", "cam", "--file"})), "status 0\n" + victim + "\n");
    EXPECT_EQ(file_bytes(victim), "root:x:0:0::/root:/bin/sh\n");
}

// Files given to their owners, below a root ("" for the machine's own):
// the trees that the trust tests lay out, with and without --root.
struct Tree {
    std::string root;

    std::string real(const std::string &path) const { return root + path; }
    // Where users' own directories are: outside the packages directory in
    // an image, and inside the private one on the machine.
    std::string home(const std::string &user) const
    {
        return (root.empty() ? kPackages + "/.users/" : "/home/") + user;
    }
    void dir(const std::string &path, uid_t owner, mode_t mode = 0755) const
    {
        sandbox::make_dirs(real(path));
        own(path, owner);
        ASSERT_EQ(chmod(real(path).c_str(), mode), 0) << path;
    }
    void file(const std::string &path, uid_t owner, mode_t mode = 0644) const
    {
        sandbox::write_file(real(path), "TITLE=old\n", mode);
        own(path, owner);
    }
    void link(const std::string &target, const std::string &path, uid_t owner) const
    {
        sandbox::make_dirs(real(path.substr(0, path.rfind('/'))));
        ASSERT_EQ(symlink(target.c_str(), real(path).c_str()), 0) << path;
        own(path, owner);
    }
    void own(const std::string &path, uid_t owner) const
    {
        ASSERT_EQ(lchown(real(path).c_str(), owner, owner), 0) << path;
    }
    // ARGS with --root in front of the operands when there is a root.
    std::vector<std::string> args(std::vector<std::string> args) const
    {
        if (!root.empty())
            args.insert(args.begin() + 1, {"--root", root});
        return args;
    }
};

constexpr uid_t kAlice = 1000, kBob = 2000;

TEST_F(Write, OneUsersLinkOrDirectoryNeverLeadsRootOntoAnotherUsersFile)
{
    if (!machine_root())
        GTEST_SKIP() << "needs root, to give files to other users";
    // Each case lays out a tree, and names the file that the library
    // would read for "cam" (or that --file names).
    const struct {
        const char *what;
        void (*make)(const Tree &t);
        const char *written;      /* the file a set writes, or NULL: refused */
        bool file_option = false; /* --file names it, below a user's directory (no --root) */
    } cases[] = {
        {"root's link to root's file",
         [](const Tree &t) {
             t.file("/usr/local/etc/cam.conf", 0);
             t.link("/usr/local/etc/cam.conf", "/usr/local/packages/cam/package.conf", 0);
         },
         "/usr/local/etc/cam.conf"},
        {"root's link, climbing, to root's file",
         [](const Tree &t) {
             t.file("/usr/local/etc/cam.conf", 0);
             t.link("../../etc/cam.conf", "/usr/local/packages/cam/package.conf", 0);
         },
         "/usr/local/etc/cam.conf"},
        {"a user's link to the user's own file beside it",
         [](const Tree &t) {
             t.dir("/usr/local/packages/cam", kAlice);
             t.file("/usr/local/packages/cam/cam.conf", kAlice);
             t.link("cam.conf", "/usr/local/packages/cam/package.conf", kAlice);
         },
         "/usr/local/packages/cam/cam.conf"},
        {"a user's link to root's file",
         [](const Tree &t) {
             t.dir("/usr/local/packages/cam", kAlice);
             t.file("/usr/local/etc/cam.conf", 0, 0600);
             t.link("/usr/local/etc/cam.conf", "/usr/local/packages/cam/package.conf", kAlice);
         },
         nullptr},
        {"a user's link climbing to root's file",
         [](const Tree &t) {
             t.dir("/usr/local/packages/cam", kAlice);
             t.file("/usr/local/etc/cam.conf", 0, 0600);
             t.link("../../etc/cam.conf", "/usr/local/packages/cam/package.conf", kAlice);
         },
         nullptr},
        {"a user's link to another user's file beside it",
         [](const Tree &t) {
             t.dir("/usr/local/packages/cam", kAlice);
             t.file("/usr/local/packages/cam/cam.conf", kBob, 0600);
             t.link("cam.conf", "/usr/local/packages/cam/package.conf", kAlice);
         },
         nullptr},
        {"a user's absolute link to the user's own file elsewhere (it goes by root's /)",
         [](const Tree &t) {
             t.dir("/usr/local/packages/cam", kAlice);
             t.dir(t.home("alice"), kAlice);
             t.file(t.home("alice") + "/cam.conf", kAlice);
             t.link(t.home("alice") + "/cam.conf", "/usr/local/packages/cam/package.conf", kAlice);
         },
         nullptr},
        {"a user's link in root's directory, to root's file",
         [](const Tree &t) {
             t.file("/usr/local/etc/cam.conf", 0, 0600);
             t.link("/usr/local/etc/cam.conf", "/usr/local/packages/cam/package.conf", kAlice);
         },
         nullptr},
        {"root's link in a user's directory, to root's file",
         [](const Tree &t) {
             t.dir("/usr/local/packages/cam", kAlice);
             t.file("/usr/local/etc/cam.conf", 0, 0600);
             t.link("/usr/local/etc/cam.conf", "/usr/local/packages/cam/package.conf", 0);
         },
         nullptr},
        // On the way to the package directory.
        {"root's link to a user's package directory, the user's file in it",
         [](const Tree &t) {
             t.dir(t.home("alice") + "/cam", kAlice);
             t.file(t.home("alice") + "/cam/package.conf", kAlice);
             t.link(t.home("alice") + "/cam", "/usr/local/packages/cam", 0);
         },
         "HOME/alice/cam/package.conf"},
        {"root's link to a user's directory, which the user made a link to another user's",
         [](const Tree &t) {
             t.dir(t.home("bob") + "/pkg", kBob);
             t.file(t.home("bob") + "/pkg/package.conf", kBob, 0600);
             t.dir(t.home("alice"), kAlice);
             t.link(t.home("bob") + "/pkg", t.home("alice") + "/cam", kAlice);
             t.link(t.home("alice") + "/cam", "/usr/local/packages/cam", 0);
         },
         nullptr},
        {"... a relative link, to another user's",
         [](const Tree &t) {
             t.dir(t.home("bob") + "/pkg", kBob);
             t.file(t.home("bob") + "/pkg/package.conf", kBob, 0600);
             t.dir(t.home("alice"), kAlice);
             t.link("../bob/pkg", t.home("alice") + "/cam", kAlice);
             t.link(t.home("alice") + "/cam", "/usr/local/packages/cam", 0);
         },
         nullptr},
        {"... a link to root's package directory",
         [](const Tree &t) {
             t.file("/usr/local/packages/door/package.conf", 0, 0600);
             t.dir(t.home("alice"), kAlice);
             t.link("/usr/local/packages/door", t.home("alice") + "/cam", kAlice);
             t.link(t.home("alice") + "/cam", "/usr/local/packages/cam", 0);
         },
         nullptr},
        // --file, from the machine's root.
        {"--file: a user's own file in the user's directory",
         [](const Tree &t) {
             t.dir(t.home("alice") + "/.config", kAlice);
             t.file(t.home("alice") + "/.config/app.conf", kAlice);
         },
         "HOME/alice/.config/app.conf", true},
        {"--file: a user's directory that the user made a link to root's",
         [](const Tree &t) {
             t.dir(t.home("alice"), kAlice);
             t.file("/usr/local/srv/victim/app.conf", 0, 0600);
             t.link("/usr/local/srv/victim", t.home("alice") + "/.config", kAlice);
         },
         nullptr, true},
    };
    for (const bool in_image : {false, true}) {
        for (const auto &c : cases) {
            if (c.file_option && in_image)
                continue;
            SCOPED_TRACE(std::string(c.what) + (in_image ? ", below --root" : ""));
            sandbox::reset_packages();
            const Tree t{in_image ? kPackages + "/image" : ""};
            t.dir("/usr/local/packages", 0);
            t.dir(t.home(""), 0);
            c.make(t);
            // Every file of the tree, as it was: a refusal touches none.
            const std::string all = kPackages + (in_image ? "/image" : "");
            const auto files_now = [&all]() {
                std::map<std::string, std::string> files;
                const std::string list = "find '" + all + "' -type f -print0 > " + kPackages + "/.files";
                EXPECT_EQ(system(list.c_str()), 0);
                std::istringstream names(file_bytes(kPackages + "/.files"));
                for (std::string name; std::getline(names, name, '\0');)
                    if (name != kPackages + "/.files")
                        files[name] = file_bytes(name);
                return files;
            };
            const auto before = files_now();
            const std::string operand = c.file_option ? t.home("alice") + "/.config/app.conf" : "cam";
            const std::vector<std::string> head =
                c.file_option ? std::vector<std::string>{"--file", operand} : std::vector<std::string>{"cam"};
            auto with = [&](const std::string &command, std::vector<std::string> rest) {
                std::vector<std::string> args = {command};
                args.insert(args.end(), head.begin(), head.end());
                args.insert(args.end(), rest.begin(), rest.end());
                return c.file_option ? args : t.args(args);
            };
            const sandbox::Result set = zupackage(with("set", {"TITLE", "door"}));
            const sandbox::Result get = zupackage(with("get", {"TITLE"}));
            const sandbox::Result list = zupackage(with("list", {}));
            if (c.written != nullptr) {
                std::string written = c.written;
                if (written.rfind("HOME/", 0) == 0)
                    written = t.home(written.substr(5, written.find('/', 5) - 5))
                              + written.substr(written.find('/', 5));
                EXPECT_EQ(outcome(set), "status 0\n");
                EXPECT_EQ(file_bytes(t.real(written)), "TITLE=door\n");
                EXPECT_EQ(outcome(get), "status 0\ndoor\n");
                EXPECT_EQ(outcome(list), "status 0\nTITLE=door\n");
                continue;
            }
            // Refused, the same way whether to write or to read, and
            // nothing touched.
            EXPECT_EQ(set.exit_code, 2);
            EXPECT_NE(set.err.find(": refused: "), std::string::npos) << set.err;
            EXPECT_NE(set.err.find("belongs to"), std::string::npos) << set.err;
            EXPECT_EQ(outcome(get), outcome(set));
            EXPECT_EQ(outcome(list), outcome(set));
            EXPECT_EQ(files_now(), before);
            if (!c.file_option) {
                const std::string apps = outcome(zupackage(t.args({"apps"})));
                EXPECT_NE(apps.find("\ncam\trefused\t-\n"), std::string::npos) << apps;
            }
        }
    }
}

TEST_F(Write, AReaderHoldingEveryLockItCanTakeDoesNotStopAWriter)
{
    if (!machine_root())
        GTEST_SKIP() << "needs root, to run a reader as another user";
    sandbox::write_file(conf_path("cam"), "TITLE=old\n");
    // The lock as a writer killed while it held it leaves it.
    sandbox::write_file(kPackages + "/cam/.package.conf.zupackage-lock", "", 0600);
    // Whatever a reader can open, it holds locked while root writes.  The
    // script's arguments: the package directory, then the command (with
    // its emulator, in a cross build).
    const std::string script = R"sh(
        dir=$1; shift
        held=$(mktemp -d); chmod 777 "$held"
        for f in "$dir" "$dir/package.conf" "$dir/.package.conf.zupackage-lock"; do
            # Each says when it holds its lock, or that it could not take it.
            { setpriv --reuid 65534 --regid 65534 --clear-groups \
                  flock -n "$f" sh -c 'touch "$0"; exec sleep 20' "$held/$(basename "$f")" 2>/dev/null ||
                  touch "$held/$(basename "$f").not"; } &
        done
        until [ "$(ls -A "$held" | wc -l)" = 3 ]; do sleep 0.005; done
        timeout 5 "$@" set cam TITLE second; echo "status $?"
        kill $(jobs -p) 2>/dev/null
        wait; rm -r "$held"
    )sh";
    sandbox::Launch launch;
    launch.exe = "/bin/bash";
    launch.argv = {"bash", "-c", script, "locks", kPackages + "/cam"};
    if (!emulator().empty()) {  // EMULATOR... ARGV0 EXE, as the sandbox runs it
        launch.argv.insert(launch.argv.end(), emulator().begin(), emulator().end());
        launch.argv.push_back(programs().command);
    }
    launch.argv.push_back(programs().command);
    const sandbox::Result r = sandbox::run(launch);
    EXPECT_EQ(r.out, "status 0\n") << r.err;
    EXPECT_EQ(file_bytes(conf_path("cam")), "TITLE=second\n");
    EXPECT_EQ(access((kPackages + "/cam/.package.conf.zupackage-lock").c_str(), F_OK), -1)
        << "a lock was left";
}

// An access ACL that lets user 4321 read, as the kernel keeps it
// (system.posix_acl_access): a version and {tag, permissions, id} entries.
std::string acl_letting_4321_read()
{
    std::string acl;
    auto put = [&acl](unsigned value, size_t size) {
        for (size_t i = 0; i < size; i++)
            acl += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    put(2, 4);  // version
    const unsigned entries[][3] = {
        {0x01, 6, ~0U}, {0x02, 4, 4321}, {0x04, 4, ~0U}, {0x10, 4, ~0U}, {0x20, 0, ~0U}};
    for (const auto &e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
    }
    return acl;
}

std::string attribute(const std::string &path, const char *name)
{
    char value[256];
    const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("(none: ") + strerror(errno) + ")"
                 : std::string(value, static_cast<size_t>(n));
}

TEST_F(Write, TheOwnerGroupAndExtendedAttributesAreKeptOrTheWriteIsRefused)
{
    if (!machine_root())
        GTEST_SKIP() << "needs root, to give files to other users";
    const std::string path = conf_path("cam");
    sandbox::write_file(path, "TITLE=old\n", 0660);
    ASSERT_EQ(chown((kPackages + "/cam").c_str(), 0, 1000), 0);
    ASSERT_EQ(chmod((kPackages + "/cam").c_str(), 0775), 0);
    ASSERT_EQ(chown(path.c_str(), 0, 1000), 0);
    // A member of the file's group, who may write it, cannot give a new
    // file root's ownership: refused, the file untouched.
    sandbox::Launch member;
    member.uid = 65534;
    member.groups = {1000};
    const sandbox::Result r = zupackage({"set", "cam", "TITLE", "new"}, member);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("refused: it belongs to root (0)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("only root can change it"), std::string::npos) << r.err;
    EXPECT_EQ(file_bytes(path), "TITLE=old\n");
    EXPECT_EQ(stat_of(path).st_uid, 0U);

    // The owner keeps the group where a member of it, and else the new file
    // has the owner's own.
    ASSERT_EQ(chown(path.c_str(), 65534, 1000), 0);
    EXPECT_EQ(outcome(zupackage({"set", "cam", "TITLE", "member"}, member)), "status 0\n");
    EXPECT_EQ(stat_of(path).st_uid, 65534U);
    EXPECT_EQ(stat_of(path).st_gid, 1000U);
    sandbox::Launch owner;
    owner.uid = 65534;
    ASSERT_EQ(chown((kPackages + "/cam").c_str(), 65534, 1000), 0);
    EXPECT_EQ(outcome(zupackage({"set", "cam", "TITLE", "owner"}, owner)), "status 0\n");
    EXPECT_EQ(stat_of(path).st_gid, 65534U);
    EXPECT_EQ(file_bytes(path), "TITLE=owner\n");

    // Root keeps every extended attribute: a label, an ACL, trusted ones.
    const std::string acl = acl_letting_4321_read();
    if (setxattr(path.c_str(), "trusted.zupackage-test", "kept", 4, 0) != 0
        || setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no extended attributes or ACLs here: " << strerror(errno);
    EXPECT_EQ(outcome(zupackage({"set", "cam", "TITLE", "root"})), "status 0\n");
    EXPECT_EQ(file_bytes(path), "TITLE=root\n");
    EXPECT_EQ(attribute(path, "trusted.zupackage-test"), "kept");
    EXPECT_EQ(attribute(path, "system.posix_acl_access"), acl);
}

TEST_F(Write, OnlyWhatAWriterLeftBehindIsCleanedUp)
{
    const std::string dir = kPackages + "/cam";
    sandbox::write_file(conf_path("cam"), "A=1\n");
    for (const char *name : {".package.conf.zupackage-0123abcd", ".package.conf.zupackage-keep",
                             ".package.conf.zupackage-0123ABCD", ".package.conf.zupackage-0123abcde",
                             ".other.conf.zupackage-0123abcd"})
        sandbox::write_file(dir + "/" + name, "mine\n");
    EXPECT_EQ(outcome(zupackage({"set", "cam", "A", "2"})), "status 0\n");
    EXPECT_EQ(access((dir + "/.package.conf.zupackage-0123abcd").c_str(), F_OK), -1);
    for (const char *name : {".package.conf.zupackage-keep", ".package.conf.zupackage-0123ABCD",
                             ".package.conf.zupackage-0123abcde", ".other.conf.zupackage-0123abcd"})
        EXPECT_EQ(file_bytes(dir + "/" + name), "mine\n") << name;
}

}  // namespace

namespace {

using namespace e2e;

TEST_F(Write, ASetThatChangesNothingWritesNothing)
{
    const std::string path = conf_path("app");
    sandbox::write_file(path, "# camera\nA=1\nB=2\n");
    const timespec long_ago[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
    const struct stat before = stat_of(path);
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"set", "app", "A", "1"}, {"set", "app", "B", "2", "A", "1"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(outcome(zupackage(args)), "status 0\n");
        const struct stat after = stat_of(path);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, 1000);
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    }
}

TEST_F(Write, SettingsThatBelongTogetherAreWrittenInOneRename)
{
    const std::string path = conf_path("app");
    sandbox::write_file(path, "HOST=old\nPORT=1\nKEEP=1\n");
    // All in one new file, read back once and renamed once.
    const std::vector<std::string> set = {"set", "app", "HOST", "new", "PORT", "2", "EXTRA", "3"};
    if (emulator().empty() && kSanitizers.empty() && system("command -v strace >/dev/null") == 0) {
        const std::map<std::string, int> calls = system_calls(set).counted;
        EXPECT_EQ(calls.count("renameat") + calls.count("renameat2"), 1U);
        EXPECT_EQ(calls.count("renameat") ? calls.at("renameat") : calls.at("renameat2"), 1);
    } else {
        EXPECT_EQ(outcome(zupackage(set)), "status 0\n");
    }
    EXPECT_EQ(file_bytes(path), "HOST=new\nPORT=2\nKEEP=1\nEXTRA=3\n");
    EXPECT_EQ(outcome(zupackage({"unset", "app", "HOST", "EXTRA"})), "status 0\n");
    EXPECT_EQ(file_bytes(path), "PORT=2\nKEEP=1\n");
    // One refused pair refuses the whole call, and the file stays.
    const std::string before = file_bytes(path);
    const struct {
        std::vector<std::string> args;
        const char *message;
    } refused[] = {
        {{"set", "app", "PORT", "3", "HOST", "\"quoted\""}, "removes every quote"},
        {{"set", "app", "PORT", "3", "PORT", "4"}, "a key is given twice"},
        {{"set", "app", "PORT", "3", "HOST"}, "a KEY without its VALUE"},
        {{"unset", "app", "PORT", "A=B"}, "the key holds '='"},
        {{"get", "--file", "-", "app", "K"}, "too many arguments"},
        {{"set", "--file", "-", "K", "V"}, "standard input cannot be written"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const sandbox::Result r = zupackage(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(file_bytes(path), before);
    }
    // unset of keys none of which is set: status 1, untouched.
    EXPECT_EQ(outcome(zupackage({"unset", "app", "X", "Y"})), "status 1\n");
    EXPECT_EQ(file_bytes(path), before);
}

}  // namespace

namespace {

using namespace e2e;

// What DIR holds, by name, without "." and "..".

// The command with ARGS, started now and waited for by the result.
struct Started {
    pid_t pid;
    int answer;
    sandbox::Result wait() const
    {
        sandbox::Result r;
        std::string bytes;
        char buf[4096];
        for (ssize_t n; (n = read(answer, buf, sizeof buf)) > 0;)
            bytes.append(buf, static_cast<size_t>(n));
        close(answer);
        waitpid(pid, nullptr, 0);
        const size_t nl = bytes.find('\n');
        r.exit_code = nl == std::string::npos ? -1 : std::stoi(bytes.substr(0, nl));
        r.err = nl == std::string::npos ? bytes : bytes.substr(nl + 1);
        return r;
    }
};

Started start(const std::vector<std::string> &args, sandbox::Launch launch = {})
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        sandbox::die("pipe2");
    const pid_t pid = fork();
    if (pid < 0)
        sandbox::die("fork");
    if (pid == 0) {
        /* Nothing of the test's: a lock it holds must not be held here too. */
        for (int fd = 3; fd < 1024; fd++)
            if (fd != ends[1])
                close(fd);
        const sandbox::Result r = zupackage(args, std::move(launch));
        const std::string answer = std::to_string(r.exit_code) + "\n" + r.err;
        _exit(write(ends[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    close(ends[1]);
    return {pid, ends[0]};
}

// The bytes of PATH, or "" where it cannot be read (a process gone).
std::string file_bytes_if(const std::string &path)
{
    g_autofree char *bytes = nullptr;
    gsize len = 0;
    return g_file_get_contents(path.c_str(), &bytes, &len, nullptr) ? std::string(bytes, len) : "";
}

// The PID of the process PID's parent, or 0.
pid_t parent_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    /* "PID (COMM) STATE PPID ...": COMM may hold anything but ends at the last ')'. */
    const size_t end = line.rfind(')');
    return end == std::string::npos ? 0 : static_cast<pid_t>(std::atol(line.c_str() + end + 4));
}

// Waits until the command that STARTED began (a process of its own below
// it) is between two tries at the writers' lock, in its pause: it has read
// what it would change by then.  False if it has not within seconds.
bool pauses_for_lock(const Started &started)
{
    // Under an emulator the command's process is the emulator's.
    std::string emulated;
    if (!emulator().empty()) {
        g_autofree char *base = g_path_get_basename(emulator().front().c_str());
        emulated = std::string(base).substr(0, 15) + "\n";
    }
    for (int tries = 0; tries < 1000; tries++, usleep(5000)) {
        g_autoptr(GDir) proc = g_dir_open("/proc", 0, nullptr);
        for (const char *name; proc != nullptr && (name = g_dir_read_name(proc)) != nullptr;) {
            const pid_t pid = static_cast<pid_t>(std::atol(name));
            pid_t up = pid;
            for (int depth = 0; pid > 0 && up > 1 && up != started.pid && depth < 8; depth++)
                up = parent_of(up);
            const std::string comm = file_bytes_if("/proc/" + std::to_string(pid) + "/comm");
            if (pid <= 0 || up != started.pid || (comm != "zupackage\n" && comm != emulated))
                continue;
            const long call = std::atol(file_bytes_if("/proc/" + std::to_string(pid) + "/syscall").c_str());
            if (call == SYS_clock_nanosleep || call == SYS_nanosleep)
                return true;
        }
    }
    return false;
}

TEST_F(Write, TheFileWrittenIsTheOneThatWasCheckedAndRead)
{
    if (!machine_root())
        GTEST_SKIP() << "needs root, to give files to other users";
    // Alice's package directory, and a hard link there to root's secret
    // (as alice can make wherever fs.protected_hardlinks is 0), which she
    // exchanges with her package.conf while root's set is under way.
    const std::string dir = kPackages + "/cam", conf = conf_path("cam");
    const std::string secret = kPackages + "/.etc/secret.conf", decoy = dir + "/decoy";
    const auto lay_out = [&]() {
        sandbox::reset_packages();
        sandbox::write_file(conf, "TITLE=old\n");
        sandbox::write_file(secret, "DB_PASSWORD=hunter2\n", 0600);
        ASSERT_EQ(chown(dir.c_str(), 1000, 1000), 0);
        ASSERT_EQ(chown(conf.c_str(), 1000, 1000), 0);
        ASSERT_EQ(link(secret.c_str(), decoy.c_str()), 0);
    };
    const auto exchange = [&]() {
        ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, conf.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE),
                  0);
    };
    // Nothing of root's secret may reach a file that alice did not make.
    const auto secret_kept = [&]() {
        EXPECT_EQ(file_bytes(secret), "DB_PASSWORD=hunter2\n");
        for (const std::string &name : names_in(dir)) {
            if (name != "package.conf" && name != "decoy") {
                EXPECT_EQ(file_bytes(dir + "/" + name).find("hunter2"), std::string::npos) << name;
            }
        }
        EXPECT_EQ(file_bytes(decoy), "TITLE=old\n") << "alice's own file, as she left it";
    };

    // The exchange while the set waits for the writers' lock, which this
    // test holds as a writer would.
    lay_out();
    const int lock =
        open((dir + "/.package.conf.zupackage-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const Started set = start({"set", "cam", "TITLE", "new"});
    ASSERT_TRUE(pauses_for_lock(set)) << "the set never came to the lock";
    exchange();
    close(lock);
    const sandbox::Result r = set.wait();
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("refused: the directory \"/usr/local/packages/cam\" belongs to"), std::string::npos)
        << r.err;
    secret_kept();

    // The exchange while the new file is being written: the rename would
    // displace another file than the one read, so it does not happen.
    if (emulator().empty() && kSanitizers.empty() && system("command -v strace >/dev/null") == 0) {
        lay_out();
        sandbox::Launch slowed;
        slowed.tool = {
            "strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=fsync:delay_exit=1000000:when=1"};
        slowed.exe = programs().command;
        slowed.argv = {programs().command, "set", "cam", "TITLE", "new"};
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        const pid_t writer = fork();
        if (writer == 0) {
            const sandbox::Result w = sandbox::run(slowed);
            const std::string answer = std::to_string(w.exit_code) + "\n" + w.err;
            _exit(write(ends[1], answer.data(), answer.size()) > 0 ? 0 : 1);
        }
        close(ends[1]);
        const Started slow = {writer, ends[0]};
        bool seen = false;
        for (int tries = 0; tries < 400 && !seen; tries++, usleep(5000))
            for (const std::string &name : names_in(dir))
                seen = seen
                       || (name.rfind(".package.conf.zupackage-", 0) == 0
                           && name != ".package.conf.zupackage-lock");
        ASSERT_TRUE(seen) << "the set made no new file";
        exchange();
        const sandbox::Result w = slow.wait();
        EXPECT_EQ(w.exit_code, 2) << w.err;
        EXPECT_NE(w.err.find("left as it was: it was replaced while it was being written"), std::string::npos)
            << w.err;
        secret_kept();
        EXPECT_EQ(file_bytes(conf), "DB_PASSWORD=hunter2\n") << "the name alice moved stays where she put it";
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"package.conf", "decoy"}));
    }
}

TEST_F(Write, WhatRootMakesInAUsersDirectoryBelongsToThatUser)
{
    if (!machine_root())
        GTEST_SKIP() << "needs root, to give files to other users";
    // A user without a passwd entry, whose files take the directory's
    // group, and a set-group-ID directory, whose files take its group.
    const std::string dir = kPackages + "/cam", conf = conf_path("cam");
    for (const bool set_group_id : {false, true}) {
        SCOPED_TRACE(set_group_id ? "a set-group-ID directory" : "a plain directory");
        sandbox::reset_packages();
        sandbox::make_dirs(dir);
        ASSERT_EQ(chown(dir.c_str(), 4242, set_group_id ? 777 : 4242), 0);
        ASSERT_EQ(chmod(dir.c_str(), set_group_id ? 02755 : 0755), 0);
        const gid_t group = set_group_id ? 777 : 4242;
        sandbox::Launch owner;
        owner.uid = 4242;
        owner.groups = {group};
        // Root, root again, the owner, and root once more: each may go on.
        EXPECT_EQ(outcome(zupackage({"set", "cam", "T", "one"})), "status 0\n");
        EXPECT_EQ(stat_of(conf).st_uid, 4242U);
        EXPECT_EQ(stat_of(conf).st_gid, group);
        EXPECT_EQ(outcome(zupackage({"set", "cam", "T", "two"})), "status 0\n");
        EXPECT_EQ(outcome(zupackage({"set", "cam", "T", "three"}, owner)), "status 0\n");
        EXPECT_EQ(outcome(zupackage({"set", "cam", "T", "four"})), "status 0\n");
        EXPECT_EQ(outcome(zupackage({"get", "cam", "T"}, owner)), "status 0\nfour\n");
        EXPECT_EQ(stat_of(conf).st_uid, 4242U);
        EXPECT_EQ(names_in(dir), std::set<std::string>{"package.conf"}) << "no lock is left";
    }
}

TEST_F(Write, TheNewFileHasTheOldOnesAclNotTheDirectorysDefault)
{
    if (!machine_root())
        GTEST_SKIP() << "needs root, to set ACLs of other users";
    const std::string dir = kPackages + "/cam", conf = conf_path("cam");
    sandbox::write_file(conf, "TITLE=old\n", 0640);
    const std::string acl = acl_letting_4321_read();
    if (setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no ACLs here: " << strerror(errno);
    EXPECT_EQ(outcome(zupackage({"set", "cam", "TITLE", "new"})), "status 0\n");
    EXPECT_EQ(file_bytes(conf), "TITLE=new\n");
    EXPECT_EQ(attribute(conf, "system.posix_acl_access"), "(none: No data available)");
    EXPECT_EQ(stat_of(conf).st_mode & 07777, 0640U);
    // A file that had one keeps exactly it.
    ASSERT_EQ(setxattr(conf.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    EXPECT_EQ(outcome(zupackage({"set", "cam", "TITLE", "newer"})), "status 0\n");
    EXPECT_EQ(attribute(conf, "system.posix_acl_access"), acl);
}

TEST_F(Write, NamesThatAnotherUserPlantsBesideTheFileChangeNothing)
{
    if (!machine_root())
        GTEST_SKIP() << "needs root, to plant names as another user";
    // Root's link from a package directory to a file in a sticky
    // directory that everyone may write, as /tmp or /srv/shared.
    const std::string shared = kPackages + "/.srv/shared", target = shared + "/cam.conf";
    const std::string lock = shared + "/.cam.conf.zupackage-lock";
    const struct {
        const char *what;
        std::string script; /* run as bob, in the background, before the set */
    } plants[] = {
        {"no plant", "true"},
        {"a FIFO as the lock", "mkfifo '" + lock + "'"},
        {"a regular file as the lock, held", "exec 9>'" + lock + "'; flock 9"},
        {"a new file's name", "touch '" + shared + "/.cam.conf.zupackage-00000000'"},
    };
    /* Bob says when his plant is in place, and stays. */
    const std::string planted = kPackages + "/.bob/planted";
    std::set<std::string> outcomes;
    for (const auto &p : plants) {
        SCOPED_TRACE(p.what);
        sandbox::reset_packages();
        sandbox::make_dirs(shared);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        sandbox::write_file(target, "TITLE=old\n");
        sandbox::make_dirs(kPackages + "/cam");
        ASSERT_EQ(symlink(target.c_str(), conf_path("cam").c_str()), 0);
        sandbox::make_dirs(kPackages + "/.bob");
        ASSERT_EQ(chown((kPackages + "/.bob").c_str(), 2000, 2000), 0);
        sandbox::Launch bob;
        bob.exe = "/bin/sh";
        bob.argv = {"sh", "-c", "(" + p.script + "; touch '" + planted + "'; sleep 30) >/dev/null 2>&1 &"};
        bob.uid = 2000;
        ASSERT_EQ(sandbox::run(bob).exit_code, 0);
        for (int tries = 0; tries < 1000 && access(planted.c_str(), F_OK) != 0; tries++)
            usleep(5000);
        ASSERT_EQ(access(planted.c_str(), F_OK), 0) << "bob's plant";
        const gint64 start = g_get_monotonic_time();
        const sandbox::Result r = zupackage({"set", "cam", "TITLE", "new"});
        EXPECT_LT(g_get_monotonic_time() - start, 5 * G_USEC_PER_SEC) << "the set waited on a plant";
        outcomes.insert(outcome(r));
        EXPECT_EQ(file_bytes(target), "TITLE=old\n");
        // Reading, and a set that changes nothing, need no names there.
        EXPECT_EQ(outcome(zupackage({"set", "cam", "TITLE", "old"})), "status 0\n");
        (void)!system("pkill -KILL -u 2000");
    }
    EXPECT_EQ(outcomes.size(), 1U) << testing::PrintToString(outcomes);
    EXPECT_NE(outcomes.begin()->find("status 2\n"), std::string::npos);
    EXPECT_NE(outcomes.begin()->find("refused: it is in a shared directory"), std::string::npos)
        << *outcomes.begin();
}

TEST_F(Write, WritesByWayOfLinksRelativePathsAndLongNamesWork)
{
    // A package directory that is a link, with no package.conf yet.
    sandbox::make_dirs(kPackages + "/cam-A");
    ASSERT_EQ(symlink("cam-A", (kPackages + "/cam").c_str()), 0);
    EXPECT_EQ(outcome(zupackage({"set", "cam", "TITLE", "new"})), "status 0\n");
    EXPECT_EQ(file_bytes(kPackages + "/cam-A/package.conf"), "TITLE=new\n");
    // A relative path that goes up and down again, from a sibling.
    sandbox::make_dirs(kPackages + "/a");
    sandbox::write_file(kPackages + "/b/f.conf", "K=old\n");
    sandbox::Launch in_a;
    in_a.cwd = kPackages + "/a";
    EXPECT_EQ(outcome(zupackage({"set", "--file", "../b/../b/f.conf", "K", "v"}, in_a)), "status 0\n");
    EXPECT_EQ(file_bytes(kPackages + "/b/f.conf"), "K=v\n");
    EXPECT_EQ(outcome(zupackage({"get", "--file", "../b/f.conf", "K"}, in_a)), "status 0\nv\n");
    // Names as long as a file system takes, whose lock and new file
    // would not fit beside them under their whole name.
    for (const size_t length : {235, 236, 245, 255}) {
        SCOPED_TRACE(length);
        const std::string path = kPackages + "/long/" + std::string(length, 'n');
        sandbox::write_file(path, "K=old\n");
        EXPECT_EQ(outcome(zupackage({"set", "--file", path, "K", "new"})), "status 0\n");
        EXPECT_EQ(file_bytes(path), "K=new\n");
        EXPECT_EQ(names_in(kPackages + "/long").size(), 1U);
        unlink(path.c_str());
    }
}

TEST_F(Write, AWriteThatChangesNothingMakesAndLocksNothing)
{
    // A read-only file system, as a device's root often is.
    const std::string dir = kPackages + "/ro";
    sandbox::make_dirs(dir);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), 0);
    sandbox::write_file(dir + "/package.conf", "A=1\n");
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(outcome(zupackage({"set", "ro", "A", "1"})), "status 0\n");
    EXPECT_EQ(outcome(zupackage({"unset", "ro", "B"})), "status 1\n");
    const sandbox::Result change = zupackage({"set", "ro", "A", "2"});
    EXPECT_EQ(change.exit_code, 2);
    EXPECT_NE(change.err.find("Read-only file system"), std::string::npos) << change.err;
    ASSERT_EQ(umount2(dir.c_str(), MNT_DETACH), 0);

    // On a writable one, nothing is left beside the file, changed or not;
    // in an image, nothing at all but the file.
    for (const std::string &root : {std::string(), kPackages + "/image"}) {
        SCOPED_TRACE(root.empty() ? "the machine" : "an image");
        const std::string app = root + kPackages + "/app";
        sandbox::write_file(app + "/package.conf", "A=1\n");
        std::vector<std::string> same = {"set", "app", "A", "1"}, other = {"set", "app", "A", "2"};
        if (!root.empty()) {
            same.insert(same.begin() + 1, {"--root", root});
            other.insert(other.begin() + 1, {"--root", root});
        }
        EXPECT_EQ(outcome(zupackage(same)), "status 0\n");
        EXPECT_EQ(names_in(app), std::set<std::string>{"package.conf"});
        EXPECT_EQ(outcome(zupackage(other)), "status 0\n");
        EXPECT_EQ(names_in(app), std::set<std::string>{"package.conf"});
    }
}

}  // namespace
