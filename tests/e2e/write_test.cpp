// SPDX-License-Identifier: MIT
// End to end: zupackage set and unset, which change package.conf so that
// the library reads back what was meant, atomically and durably: the lines
// they rewrite, what they refuse, what they keep of the file, and what is
// left after a kill at any point or many writers at once.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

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

std::string contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct stat stat_of(const std::string &path, bool follow = true)
{
    struct stat st = {};
    EXPECT_EQ(follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st), 0) << path;
    return st;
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
        const sandbox::Result r = zupackage(c.args);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(access(path.c_str(), F_OK) == 0 ? contents(path) : "-", c.after);
    }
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
        {{"set", "app", "A"}, "too few arguments"},
        {{"set", "app", "A", "v", "w"}, "a KEY without its VALUE"},
        {{"set", "--file", path, "--root", "/", "A", "v"}, "do not go together"},
        {{"set", "..", "A", "v"}, "is not an application name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const sandbox::Result r = zupackage(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(contents(path), before);
        EXPECT_EQ(stat_of(path).st_mtim.tv_sec, 1000);
    }
    EXPECT_EQ(contents(path), before);
}

TEST_F(Write, TheFileKeepsItsModeOwnerAndLink)
{
    const std::string path = conf_path("app");
    sandbox::write_file(path, "A=1\n", 0640);
    const bool root = geteuid() == 0 && chown(path.c_str(), 1234, 5678) == 0;
    ASSERT_EQ(outcome(zupackage({"set", "app", "A", "2"})), "status 0\n");
    EXPECT_EQ(contents(path), "A=2\n");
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
    EXPECT_EQ(contents(kPackages + "/shared/app.conf"), "A=1\nB=3\n");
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
    EXPECT_EQ(contents(image + "/etc/cam.conf"), "WHO=changed\n");
    EXPECT_EQ(contents(kPackages + "/etc/cam.conf"), "WHO=machine\n");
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
    EXPECT_EQ(contents(image + "/etc/cam.conf"), "");
    EXPECT_EQ(contents(kPackages + "/etc/cam.conf"), "WHO=machine\n");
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
    std::istringstream lines(contents(log));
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
    ASSERT_EQ(contents(path), new_file);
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
            const std::string now = contents(path);
            EXPECT_TRUE(now == old_file || now == new_file) << testing::PrintToString(now);
            const std::string url = now == old_file ? "http://old" : "http://new";
            EXPECT_EQ(outcome(zupackage({"get", "app", "URL"})), "status 0\n" + url + "\n");
            // Whatever the kill left behind stands in nobody's way.
            EXPECT_EQ(outcome(zupackage(set)), "status 0\n");
            EXPECT_EQ(contents(path), new_file);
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
    ASSERT_EQ(contents(path), new_file);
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
                const std::string now = contents(path);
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
    EXPECT_EQ(contents(victim), "root:x:0:0::/root:/bin/sh\n");
    // And a key.
    EXPECT_EQ(outcome(zupackage({"set", "cam", "--file", victim})), "status 0\n");
    EXPECT_EQ(outcome(zupackage({"get", "cam", "--file"})), "status 0\n" + victim + "\n");
    EXPECT_EQ(contents(victim), "root:x:0:0::/root:/bin/sh\n");
}

TEST_F(Write, ALinkThatAnotherUserPlantedDoesNotSteerTheWrite)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files to other users";
    // Owners on the way from the package directory to the file written:
    // the directory, a link in it and the file it leads to (0: root), and
    // where that file is: beside the link, or elsewhere (an absolute link,
    // or one that climbs out of the directory with "..").
    enum Where { Beside, Absolute, Climbing };
    const struct {
        const char *what;
        uid_t dir, link, target;
        Where where;
        bool written;
    } cases[] = {
        {"root's link to root's file", 0, 0, 0, Absolute, true},
        {"root's link, climbing, to root's file", 0, 0, 0, Climbing, true},
        {"a user's link to the user's own file beside it", 1000, 1000, 1000, Beside, true},
        {"a user's link to root's file", 1000, 1000, 0, Absolute, false},
        {"a user's link climbing to root's file", 1000, 1000, 0, Climbing, false},
        {"a user's link to another user's file beside it", 1000, 1000, 2000, Beside, false},
        {"a user's link to the user's own file elsewhere", 1000, 1000, 1000, Absolute, false},
        {"a user's link in root's directory, to root's file", 0, 1000, 0, Absolute, false},
        {"root's link in a user's directory, to root's file", 1000, 0, 0, Absolute, false},
    };
    for (const bool in_image : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (in_image ? ", below --root" : ""));
            sandbox::reset_packages();
            const std::string root = in_image ? kPackages + "/image" : "";
            const std::string dir = root + kPackages + "/cam";
            sandbox::make_dirs(dir);
            // The file, beside the link or in a directory of root's.
            const std::string target =
                c.where == Beside ? dir + "/cam.conf" : root + "/usr/local/etc/cam.conf";
            sandbox::write_file(target, "TITLE=old\n");
            ASSERT_EQ(chown(target.c_str(), c.target, c.target), 0);
            const char *link_target = c.where == Beside     ? "cam.conf"
                                      : c.where == Absolute ? "/usr/local/etc/cam.conf"
                                                            : "../../etc/cam.conf";
            const std::string link = dir + "/package.conf";
            ASSERT_EQ(symlink(link_target, link.c_str()), 0);
            ASSERT_EQ(lchown(link.c_str(), c.link, c.link), 0);
            ASSERT_EQ(chown(dir.c_str(), c.dir, c.dir), 0);
            std::vector<std::string> set = {"set", "cam", "TITLE", "door"}, get = {"get", "cam", "TITLE"};
            if (in_image) {
                set.insert(set.begin() + 1, {"--root", root});
                get.insert(get.begin() + 1, {"--root", root});
            }
            const sandbox::Result r = zupackage(set);
            if (c.written) {
                EXPECT_EQ(outcome(r), "status 0\n");
                EXPECT_EQ(contents(target), "TITLE=door\n");
            } else {
                EXPECT_EQ(r.exit_code, 2);
                EXPECT_NE(r.err.find(": refused: "), std::string::npos) << r.err;
                EXPECT_NE(r.err.find("belongs to"), std::string::npos) << r.err;
                EXPECT_EQ(contents(target), "TITLE=old\n");
                EXPECT_TRUE(S_ISLNK(stat_of(link, false).st_mode));
            }
            // Reads follow the link as the library does, whoever owns it.
            EXPECT_EQ(outcome(zupackage(get)),
                      std::string("status 0\n") + (c.written ? "door" : "old") + "\n");
        }
    }
}

TEST_F(Write, AReaderHoldingEveryLockItCanTakeDoesNotStopAWriter)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a reader as another user";
    sandbox::write_file(conf_path("cam"), "TITLE=old\n");
    ASSERT_EQ(outcome(zupackage({"set", "cam", "TITLE", "first"})), "status 0\n");  // makes the lock file
    // Whatever a reader can open, it holds locked while root writes.  The
    // script's arguments: the package directory, then the command (with
    // its emulator, in a cross build).
    const std::string script = R"(
        dir=$1; shift
        for f in "$dir" "$dir/package.conf" "$dir/.package.conf.zupackage-lock"; do
            setpriv --reuid 65534 --regid 65534 --clear-groups flock -n "$f" sleep 20 2>/dev/null &
        done
        sleep 0.5
        timeout 5 "$@" set cam TITLE second; echo "status $?"
        kill $(jobs -p) 2>/dev/null
        wait
    )";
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
    EXPECT_EQ(contents(conf_path("cam")), "TITLE=second\n");
    EXPECT_EQ(stat_of(kPackages + "/cam/.package.conf.zupackage-lock").st_mode & 07777, 0600U);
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
    if (geteuid() != 0)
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
    EXPECT_EQ(contents(path), "TITLE=old\n");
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
    EXPECT_EQ(contents(path), "TITLE=owner\n");

    // Root keeps every extended attribute: a label, an ACL, trusted ones.
    const std::string acl = acl_letting_4321_read();
    if (setxattr(path.c_str(), "trusted.zupackage-test", "kept", 4, 0) != 0
        || setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no extended attributes or ACLs here: " << strerror(errno);
    EXPECT_EQ(outcome(zupackage({"set", "cam", "TITLE", "root"})), "status 0\n");
    EXPECT_EQ(contents(path), "TITLE=root\n");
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
        EXPECT_EQ(contents(dir + "/" + name), "mine\n") << name;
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
    EXPECT_EQ(contents(path), "HOST=new\nPORT=2\nKEEP=1\nEXTRA=3\n");
    EXPECT_EQ(outcome(zupackage({"unset", "app", "HOST", "EXTRA"})), "status 0\n");
    EXPECT_EQ(contents(path), "PORT=2\nKEEP=1\n");
    // One refused pair refuses the whole call, and the file stays.
    const std::string before = contents(path);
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
        EXPECT_EQ(contents(path), before);
    }
    // unset of keys none of which is set: status 1, untouched.
    EXPECT_EQ(outcome(zupackage({"unset", "app", "X", "Y"})), "status 1\n");
    EXPECT_EQ(contents(path), before);
}

}  // namespace
