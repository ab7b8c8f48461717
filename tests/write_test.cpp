// SPDX-License-Identifier: MIT
// End to end: zupackage set and unset, which change package.conf so that
// the library reads back what was meant, atomically and durably: the lines
// they rewrite, what they refuse, what they keep of the file, and what is
// left after a kill at any point or many writers at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "sandbox.h"

namespace {

using namespace e2e;
using namespace std::string_literals;

// Runs the command's set and unset on package files in the sandbox and judges them by exit status,
// messages, and the bytes, times and mode left on disk. The packages are reset before each test,
// and two of the tests that walk a table reset them again for each case, so that no case sees the
// file of the one before. contents and stat_of look at the disk directly, while list and get ask
// the command itself to read back what it wrote. The kill test needs two passes: system_calls
// counts the calls of one whole run, then the same run is repeated with a kill at each of them.
class Write : public testing::Test {
protected:
    void SetUp() override { sandbox::reset_packages(); }
};

// Read in binary, so that carriage returns and NUL bytes compare as they stand. A file that cannot
// be opened gives "", the same as an empty one: a caller to whom the difference matters has to ask
// access() first.
std::string contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// With follow false the link itself is looked at, not its target. A failure is recorded but does
// not stop the test; the zeroed structure then gives the comparisons that follow defined values.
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
        // A std::string, not a const char *, because one case holds a NUL byte: its literal
        // carries the s suffix, without which the text would end at "A=1".
        std::string before; /* "-": no file */
        std::vector<std::string> args;
        std::string after;
        // 1 tells that unset found no such key, which is no error: nothing is printed and the file
        // stays as it was, even with its last line feed missing.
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
        // The directory is made for the "-" cases too: set creates a missing file but not a
        // missing package directory, which another test here expects to be refused.
        sandbox::make_dirs(kPackages + "/app");
        if (c.before != "-")
            sandbox::write_file(path, c.before);
        const sandbox::Result r = zupackage(c.args);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        // Both streams are joined because the command is to be silent in every case of this table,
        // those with status 1 included.
        EXPECT_EQ(r.out + r.err, "");
        // "-" stands for a missing file here as in before, so that a file wrongly created empty by
        // unset is told apart from none at all.
        EXPECT_EQ(access(path.c_str(), F_OK) == 0 ? contents(path) : "-", c.after);
    }
}

TEST_F(Write, WhatCouldNotReadBackAsGivenIsRefusedAndTheFileLeftAlone)
{
    const std::string path = conf_path("app");
    // The carriage return and the missing last line feed are there to be lost: a rewrite that
    // tidied line ends would show in the bytes.
    const std::string before = "A=1\r\nB=2";
    sandbox::write_file(path, before);
    // Access and modification time, both 1000 seconds after the epoch. A file written again with
    // the very same bytes would pass the comparison of contents but not keep this time.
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
        {{"set", "app", "A", "v", "w"}, "too many arguments"},
        {{"set", "--file", path, "--root", "/", "A", "v"}, "do not go together"},
        {{"set", "..", "A", "v"}, "is not an application name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const sandbox::Result r = zupackage(c.args);
        // 2 is the status of a refusal, apart from the 1 of an unset that finds nothing.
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
    // Only a privileged run can give the file away, so the owner is checked below only if the
    // chown worked; the mode is checked in any case.
    const bool root = geteuid() == 0 && chown(path.c_str(), 1234, 5678) == 0;
    ASSERT_EQ(outcome(zupackage({"set", "app", "A", "2"})), "status 0\n");
    EXPECT_EQ(contents(path), "A=2\n");
    // The mask leaves the permission bits and drops the file type, which st_mode also holds.
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0640U);
    if (root) {
        EXPECT_EQ(stat_of(path).st_uid, 1234U);
        EXPECT_EQ(stat_of(path).st_gid, 5678U);
    }

    // A new file can be read by an application of another user, whatever
    // the umask of whoever made it.
    sandbox::make_dirs(kPackages + "/new");
    sandbox::Launch strict;
    // Under this umask a file created with 0644 would come out as 0600, so the 0644 expected below
    // cannot come from the creation mode alone.
    strict.umask = 077;
    ASSERT_EQ(outcome(zupackage({"set", "new", "A", "1"}, strict)), "status 0\n");
    EXPECT_EQ(stat_of(conf_path("new")).st_mode & 07777, 0644U);

    // A link stays a link; what it points at is written, beside itself.
    sandbox::write_file(kPackages + "/shared/app.conf", "A=1\nB=2\n", 0600);
    sandbox::make_dirs(kPackages + "/linked");
    // A relative target counts from the link's own directory: from linked, "../shared/app.conf" is
    // the shared file written above.
    ASSERT_EQ(symlink("../shared/app.conf", conf_path("linked").c_str()), 0);
    ASSERT_EQ(outcome(zupackage({"set", "linked", "B", "3"})), "status 0\n");
    // Asked without following: a rename over the link's own name would have put a regular file
    // here and left the shared one unchanged.
    EXPECT_TRUE(S_ISLNK(stat_of(conf_path("linked"), false).st_mode));
    EXPECT_EQ(contents(kPackages + "/shared/app.conf"), "A=1\nB=3\n");
    EXPECT_EQ(stat_of(kPackages + "/shared/app.conf").st_mode & 07777, 0600U);
    EXPECT_EQ(outcome(zupackage({"get", "linked", "B"})), "status 0\n3\n");
}

TEST_F(Write, OnlyARegularFileOrALinkToOneIsWritten)
{
    const std::string p = conf_path("app");
    const struct {
        const char *what;
        void (*make)(const std::string &path);
        const char *message;
    } cases[] = {
        {"a FIFO",
         [](const std::string &path) {
             // The part of the path before its last slash is the package directory, which must
             // exist before the FIFO can be made in it.
             sandbox::make_dirs(path.substr(0, path.rfind('/')));
             ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
         },
         "not a regular file"},
        {"a directory", [](const std::string &path) { sandbox::make_dirs(path); }, "not a regular file"},
        {"a link that points at nothing",
         [](const std::string &path) {
             sandbox::make_dirs(path.substr(0, path.rfind('/')));
             ASSERT_EQ(symlink("nowhere.conf", path.c_str()), 0);
         },
         "No such file or directory"},
        {"no package directory", [](const std::string &) {}, "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::reset_packages();
        c.make(p);
        sandbox::Launch launch;
        // Opening a FIFO can block until somebody opens its other end; the limit turns such a hang
        // into a failed case.
        launch.timeout_s = 10;
        const sandbox::Result r = zupackage({"set", "app", "A", "1"}, launch);
        EXPECT_EQ(r.exit_code, 2) << "signal " << r.signal;
        EXPECT_EQ(r.err, "zupackage: " + p + ": " + c.message + "\n");
        // Opening the link with O_CREAT would create its target, nowhere.conf in the package
        // directory, so that name must still be free.
        EXPECT_EQ(access((kPackages + "/app/nowhere.conf").c_str(), F_OK), -1)
            << "followed the dangling link";
    }
}

TEST_F(Write, RootWritesTheImagesOwnFiles)
{
    const std::string image = kPackages + "/image";
    sandbox::write_file(image + "/etc/cam.conf", "WHO=image\n");
    sandbox::write_file(kPackages + "/etc/cam.conf", "WHO=machine\n");
    sandbox::make_dirs(image + "/usr/local/packages/cam");
    // An absolute target, which under --root has to be taken from the top of the image: it means
    // the image's etc/cam.conf, not the /etc of the system that runs the test.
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
    // Two links in a row: /via/nowhere.conf leads through /via to /real/nowhere.conf, all inside
    // the image. That is why the check below looks for a stray file in the image's real directory.
    ASSERT_EQ(symlink("/via/nowhere.conf", (image + "/usr/local/packages/lost/package.conf").c_str()), 0);
    // The message names the package file under the image, not the place its links lead to.
    EXPECT_EQ(outcome(zupackage({"set", "--root", image, "lost", "A", "1"})),
              "status 2\nstderr: zupackage: " + image
                  + "/usr/local/packages/lost/package.conf: No such file or directory\n");
    EXPECT_EQ(access((image + "/real/nowhere.conf").c_str(), F_OK), -1) << "followed the link to nothing";

    sandbox::Launch without_openat2;
    // Makes openat2 fail as it does on a kernel that lacks it; links must then still be resolved
    // inside the image by other means.
    without_openat2.faults = {{SYS_openat2, ENOSYS}};
    if (emulator().empty()) {
        EXPECT_EQ(outcome(zupackage({"unset", "--root", image, "cam", "WHO"}, without_openat2)),
                  "status 0\n");
        EXPECT_EQ(contents(image + "/etc/cam.conf"), "");
        EXPECT_EQ(contents(kPackages + "/etc/cam.conf"), "WHO=machine\n");
    }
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
        // A wait without operands returns 0 whatever the writers returned, so a writer that failed
        // has to show here or as a missing key below.
        EXPECT_EQ(r.err, "");
        const std::string listed = clean_output(zupackage({"list", "app"}));
        // 16 keys and the KEEP line that was there before: a lost line or a doubled one changes
        // the count.
        EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 17) << listed;
        for (int i = 1; i <= 16; i++)
            EXPECT_NE(listed.find("KEY_" + std::to_string(i) + "=value_" + std::to_string(i) + "\n"),
                      std::string::npos)
                << listed;
    }
}

// The system calls a run makes, by name, as strace lists them.
std::map<std::string, int> system_calls(const std::vector<std::string> &args)
{
    // The trace goes to a file of its own, so that it does not mix with what the command prints to
    // stderr.
    const std::string log = kPackages + "/.strace.log";
    sandbox::Launch launch;
    launch.tool = {"strace", "-f", "-qq", "-o", log};
    launch.exe = programs().command;
    launch.argv = {programs().command};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    const sandbox::Result r = sandbox::run(launch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, int> calls;
    std::istringstream lines(contents(log));
    for (std::string line; std::getline(lines, line);) {
        // With -f a line may start with a process number, which is skipped: in "1234
        // openat(AT_FDCWD" the name starts at 5 and the parenthesis is at 11, giving "openat". A
        // line without a parenthesis is passed over.
        const size_t paren = line.find('(');
        const size_t start = line.find_first_not_of("0123456789 ");
        if (paren != std::string::npos && start != std::string::npos && start < paren)
            calls[line.substr(start, paren - start)]++;
    }
    unlink(log.c_str());
    return calls;
}

TEST_F(Write, AKillAtAnyPointLeavesTheOldFileOrTheNew)
{
    SKIP_UNDER_EMULATION("strace would trace the emulator");
    if (!kSanitizers.empty())
        GTEST_SKIP() << "not under a sanitizer: its runtime's own system calls would be killed";
    if (system("command -v strace >/dev/null") != 0)
        GTEST_SKIP() << "strace is not installed";
    const std::string path = conf_path("app");
    // The two differ only in a middle line, so a file cut short or mixed from both equals neither.
    // The last line lacks its line feed, which the rewrite has to keep.
    const std::string old_file = "# camera\nA=1\nURL=http://old\nB=2";
    const std::string new_file = "# camera\nA=1\nURL=http://new\nB=2";
    const std::vector<std::string> set = {"set", "app", "URL", "http://new"};
    sandbox::write_file(path, old_file);
    // This run is not only counted, it also changes the file; each kill below therefore starts by
    // writing the old file back.
    const std::map<std::string, int> calls = system_calls(set);
    ASSERT_EQ(contents(path), new_file);
    // A rename replaces the name in one step, so a reader finds the old file or the new. Any of
    // the three calls will do, as which one is made depends on the C library and the platform.
    ASSERT_GT(calls.count("renameat") + calls.count("renameat2") + calls.count("rename"), 0U)
        << "the write path is meant to rename";

    // The writer killed at the K-th call of each system call it makes.
    int kills = 0;
    // A call counted 3 times gives three runs, killed at its first, second and third; k starts at
    // 1 because strace's when= does.
    for (const auto &[name, count] : calls) {
        for (int k = 1; k <= count; k++) {
            SCOPED_TRACE(name + " call " + std::to_string(k));
            sandbox::write_file(path, old_file);
            sandbox::Launch launch;
            launch.tool = {"strace",
                           "-f",
                           "-qq",
                           "-o",
                           "/dev/null",
                           "-e",
                           "inject=" + name + ":signal=KILL:when=" + std::to_string(k)};
            launch.exe = programs().command;
            launch.argv = {programs().command};
            launch.argv.insert(launch.argv.end(), set.begin(), set.end());
            const sandbox::Result r = sandbox::run(launch);
            // Counted, not demanded of each run: a run may make fewer calls than the counted one
            // and so end before its kill. The total is checked after the loops, so that the test
            // cannot pass with hardly a kill.
            kills += r.exit_code != 0;
            // Wholly the old file or wholly the new, and read as such.
            const std::string now = contents(path);
            EXPECT_TRUE(now == old_file || now == new_file) << testing::PrintToString(now);
            // The value expected from get follows from the bytes just found, since either outcome
            // is right at any given kill.
            const std::string url = now == old_file ? "http://old" : "http://new";
            EXPECT_EQ(outcome(zupackage({"get", "app", "URL"})), "status 0\n" + url + "\n");
            // Whatever the kill left behind stands in nobody's way.
            EXPECT_EQ(outcome(zupackage(set)), "status 0\n");
            EXPECT_EQ(contents(path), new_file);
        }
    }
    EXPECT_GT(kills, 20) << "the kills should have hit the writer";
}

}  // namespace
