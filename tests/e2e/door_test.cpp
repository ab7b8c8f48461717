// SPDX-License-Identifier: MIT
// End to end: every way into root's zupackage goes through the one door:
// the --root directory, run's file, a relative path, the lock's name and
// every name printed are walked, checked and escaped as every path is;
// every command that touches the device gives up on a file system that
// never answers; and a package directory of a hundred thousand
// applications, or a file of millions of settings, is one piece of work,
// held near its size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e.h"
#include "sandbox.h"

namespace {

using namespace e2e;

class Door : public testing::Test {
protected:
    void SetUp() override { sandbox::reset_packages(); }
};

constexpr uid_t kAlice = 1000;

// The home of alice, in the private packages directory.
const std::string kHome = kPackages + "/.users/alice";

void own(const std::string &path, uid_t owner)
{
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

void link_as(const std::string &target, const std::string &path, uid_t owner)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    own(path, owner);
}

// What a script puts before the command to run it: under an emulator its
// words and the command's argv[0]; nothing natively.
std::string emulator_words()
{
    std::string words;
    for (const std::string &w : emulator())
        words += w + " ";
    return words.empty() ? words : words + programs().command;
}

// Each argument of ARGS with "HOME" at its start made alice's home.
std::vector<std::string> at_home(std::vector<std::string> args)
{
    for (std::string &a : args)
        if (a.rfind("HOME", 0) == 0)
            a = kHome + a.substr(4);
    return args;
}

TEST_F(Door, EveryWayIntoRootsCommandIsWalkedAsEveryPathIs)
{
    if (!machine_root())
        GTEST_SKIP() << "needs root, to give files to another user";
    // Root's secret, which no link of alice's may lead root to.
    const std::string secret = conf_path("rootapp");
    sandbox::write_file(secret, "SECRET=hunter2\n", 0600);
    // Alice's home: links of hers onto root's tree, and an image and a
    // file of her own, which root's command reads as ever.
    sandbox::make_dirs(kHome + "/imgs");
    sandbox::make_dirs(kHome + "/real/usr/local/packages/aliceapp");
    sandbox::write_file(kHome + "/real/usr/local/packages/aliceapp/package.conf", "MODE=hers\n");
    sandbox::write_file(kHome + "/own.conf", "MODE=own\n");
    sandbox::write_file(kHome + "/dev.conf", "MODE=dev\n");
    sandbox::write_file(kHome + "/records", std::string("MODE=rec\0", 9));
    link_as("/", kHome + "/img", kAlice);
    link_as("/", kHome + "/imgs/current", kAlice);
    link_as(secret, kHome + "/my.conf", kAlice);
    // The test application, as "app".
    sandbox::make_dirs(kPackages + "/.bin");
    ASSERT_EQ(symlink(programs().probe.c_str(), (kPackages + "/.bin/app").c_str()), 0);
    ASSERT_EQ(system(("chown -R 1000:1000 '" + kHome + "'").c_str()), 0);
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string cwd;   /* "": the test's */
        const char *reads; /* what it prints, or NULL: refused */
    } cases[] = {
        {"--root, a link of hers to /: get", {"get", "--root", "HOME/img", "rootapp", "SECRET"}, "", nullptr},
        {"... list", {"list", "--root", "HOME/img", "rootapp"}, "", nullptr},
        {"... set", {"set", "--root", "HOME/img", "rootapp", "SECRET", "x"}, "", nullptr},
        {"... set --dry-run",
         {"set", "--dry-run", "--root", "HOME/img", "rootapp", "SECRET", "x"},
         "",
         nullptr},
        {"... check", {"check", "--root", "HOME/img"}, "", nullptr},
        {"... apps", {"apps", "--root", "HOME/img"}, "", nullptr},
        {"... diff",
         {"diff", "--root", "HOME/img", "/usr/local/packages/rootapp/package.conf", "/dev/null"},
         "",
         nullptr},
        {"--root through a directory of hers",
         {"get", "--root", "HOME/imgs/current", "rootapp", "SECRET"},
         "",
         nullptr},
        {"--root given relative, from her home",
         {"get", "--root", "img", "rootapp", "SECRET"},
         kHome,
         nullptr},
        {"run --file, a link of hers to root's file",
         {"run", "--file", "HOME/my.conf", "--", kPackages + "/.bin/app", "SECRET"},
         "",
         nullptr},
        {"get --file, the same link", {"get", "--file", "HOME/my.conf", "SECRET"}, "", nullptr},
        {"set --from, the same link",
         {"set", "--from", "HOME/my.conf", "--file", "HOME/dev.conf"},
         "",
         nullptr},
        {"merge, the old version the same link",
         {"merge", "--file", "HOME/dev.conf", "HOME/my.conf", "HOME/own.conf"},
         "",
         nullptr},
        {"merge --root, a link of hers to /",
         {"merge", "--root", "HOME/img", "rootapp", "HOME/own.conf", "HOME/own.conf"},
         "",
         nullptr},
        // Her own, read as ever.
        {"--root, an image of hers", {"get", "--root", "HOME/real", "aliceapp", "MODE"}, "", "hers\n"},
        {"--root given relative, an image of hers",
         {"get", "--root", "real", "aliceapp", "MODE"},
         kHome,
         "hers\n"},
        {"merge --root, an image of hers: the device's change kept, nothing to write",
         {"merge", "--root", "HOME/real", "aliceapp", "HOME/own.conf", "HOME/own.conf"},
         "",
         ""},
        {"merge, files of hers",
         {"merge", "--file", "HOME/dev.conf", "HOME/own.conf", "HOME/own.conf"},
         "",
         ""},
        {"set --from, records of hers", {"set", "--from", "HOME/records", "--file", "HOME/dev.conf"}, "", ""},
        {"run --file, a file of hers",
         {"run", "--file", "HOME/own.conf", "--", kPackages + "/.bin/app", "MODE"},
         "",
         "MODE=own\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // qemu-user passes on no system call of the mount API.
        if (!emulator().empty() && c.args[0] == "run")
            continue;
        sandbox::Launch launch;
        launch.cwd = c.cwd;
        const sandbox::Result r = zupackage(at_home(c.args), launch);
        if (c.reads != nullptr) {
            EXPECT_EQ(outcome(r), "status 0\n" + std::string(c.reads));
            continue;
        }
        EXPECT_EQ(r.exit_code, c.args[0] == "run" ? 125 : 2) << r.err;
        EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("refused: the symbolic link"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" (1000) and leads to "), std::string::npos) << r.err;
        EXPECT_EQ(file_bytes(secret), "SECRET=hunter2\n");
        EXPECT_EQ(file_bytes(kHome + "/dev.conf"), "MODE=dev\n") << "refused before anything is written";
    }
    EXPECT_EQ(file_bytes(kHome + "/dev.conf"), "MODE=rec\n");
}

TEST_F(Door, ARelativePathWhoseWorkingDirectoryCannotBeHadIsRefused)
{
    // The working directory taken away after the command is in it (its
    // path gone, a relative path would otherwise start at "/"), or another
    // directory mounted over its path (which now leads to a directory
    // that is not the working directory).
    const struct {
        const char *what;
        const char *script;
        const char *out;
        const char *said;
    } cases[] = {
        {"gone", R"(
            cd "$3" || exit 9
            $EMU "$2" get --file package.conf A; echo "there $?"
            rm -r "$3"
            $EMU "$2" get --file package.conf A; echo "gone $?"
            $EMU "$2" set --dry-run --file package.conf A 2; echo "dry run $?"
         )",
         "1\nthere 0\ngone 2\ndry run 2\n", "refused: the working directory is gone"},
        {"its path leading elsewhere", R"(
            cd "$3" || exit 9
            mount --bind "$3/../other" "$3" || exit 9
            $EMU "$2" get --file package.conf A; echo "covered $?"
         )",
         "covered 2\n", "no longer leads to it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::reset_packages();
        sandbox::write_file(kPackages + "/work/package.conf", "A=1\n");
        sandbox::write_file(kPackages + "/other/package.conf", "A=other\n");
        sandbox::Launch launch;
        launch.exe = "/bin/bash";
        launch.argv = {
            "bash", "-c", c.script, "script", programs().probe, programs().command, kPackages + "/work"};
        launch.env = {"EMU=" + emulator_words()};
        const sandbox::Result r = sandbox::run(launch);
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

TEST_F(Door, WhatStandsAtTheLocksNameIsUsedOnlyIfAWriterMadeIt)
{
    if (!machine_root())
        GTEST_SKIP() << "needs root, to give files to another user";
    // A root-only file that a daemon holds locked, hard-linked by the
    // directory's owner where the lock goes (as fs.protected_hardlinks=0
    // lets a user do).  Root's set neither locks it nor waits on it.
    const std::string daemon_file = kPackages + "/.daemon/state";
    sandbox::write_file(daemon_file, "root's\n", 0600);
    const std::string dir = kPackages + "/cam";
    sandbox::write_file(dir + "/package.conf", "A=1\n");
    own(dir, kAlice);
    own(dir + "/package.conf", kAlice);
    const std::string lock = dir + "/.package.conf.zupackage-lock";
    ASSERT_EQ(link(daemon_file.c_str(), lock.c_str()), 0);
    const int held = open(daemon_file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const gint64 start = g_get_monotonic_time();
    EXPECT_EQ(outcome(zupackage({"set", "cam", "A", "2"})), "status 0\n");
    EXPECT_LT(g_get_monotonic_time() - start, 5 * G_USEC_PER_SEC) << "it waited on the daemon's lock";
    EXPECT_EQ(file_bytes(dir + "/package.conf"), "A=2\n");
    EXPECT_EQ(file_bytes(daemon_file), "root's\n");
    struct stat st;
    ASSERT_EQ(stat(daemon_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1U) << "the name that the owner planted is left";
    EXPECT_EQ(lstat(lock.c_str(), &st), -1) << "the lock outlived the write";
    close(held);

    // A lock that a killed writer left (its owner's, 0600, one link) is
    // taken over as ever, and so is a FIFO put there.
    sandbox::write_file(lock, "", 0600);
    own(lock, kAlice);
    EXPECT_EQ(outcome(zupackage({"set", "cam", "A", "3"})), "status 0\n");
    ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
    EXPECT_EQ(outcome(zupackage({"set", "cam", "A", "4"})), "status 0\n");
    EXPECT_EQ(file_bytes(dir + "/package.conf"), "A=4\n");
}

TEST_F(Door, EveryNameADryRunPrintsIsEscaped)
{
    const std::string evil = kPackages + "/evil\x1b[2J\x1b]0;OWNED\a";
    sandbox::write_file(evil + "/package.conf", "A=1\n");
    const std::string shown = kPackages + "/evil\\e[2J\\e]0;OWNED\\x07/package.conf";
    EXPECT_EQ(outcome(zupackage({"set", "--dry-run", "--file", evil + "/package.conf", "A", "2"})),
              "status 0\n--- " + shown + "\n+++ " + shown + "\n@@ -1,1 +1,1 @@\n-A=1\n+A=2\n");
    // An image's root of that name, below which an application's file is.
    sandbox::write_file(evil + "/usr/local/packages/cam/package.conf", "A=1\n");
    const std::string below = kPackages + "/evil\\e[2J\\e]0;OWNED\\x07/usr/local/packages/cam/package.conf";
    EXPECT_EQ(outcome(zupackage({"set", "--dry-run", "--root", evil, "cam", "A", "2"})),
              "status 0\n--- " + below + "\n+++ " + below + "\n@@ -1,1 +1,1 @@\n-A=1\n+A=2\n");
}

TEST_F(Door, EveryCommandThatTouchesTheDeviceGivesUpOnAFileSystemThatNeverAnswers)
{
    // The package directory of cam on a FUSE file system whose server
    // reads no request: whatever touches it waits for as long as it is
    // mounted.  Each command ends in a few seconds, says so, and fails.
    const std::string dir = kPackages + "/cam";
    sandbox::make_dirs(dir);
    sandbox::write_file(conf_path("door"), "A=1\n");
    std::string why;
    const pid_t server = sandbox::mount_fuse(dir, sandbox::FuseMode::Silent, &why);
    if (server < 0)
        GTEST_SKIP() << why;
    const std::string said = conf_path("cam") + ": its file system did not answer within a second";
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"set", "cam", "A", "2"}, 2},
        {{"unset", "cam", "A"}, 2},
        {{"set", "--dry-run", "cam", "A", "2"}, 2},
        {{"diff", conf_path("door"), conf_path("cam")}, 2},
        {{"run", "--name", "cam", "--", "/bin/true"}, 125},
        {{"check"}, 2},
        {{"apps", "--json"}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        sandbox::Launch launch;
        launch.timeout_s = 15;
        const gint64 start = g_get_monotonic_time();
        const sandbox::Result r = zupackage(c.args, launch);
        EXPECT_LT(g_get_monotonic_time() - start, 5 * G_USEC_PER_SEC);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        if (c.args[0] == "apps")
            EXPECT_NE(r.out.find("\"state\": \"unanswered\""), std::string::npos) << r.out;
        else if (c.args[0] == "diff")
            EXPECT_NE(r.err.find("did not answer within a second"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    }
    sandbox::unmount_fuse(dir, server);
}

TEST_F(Door, RunGivesUpOnAFileSystemThatNeverAnswersInTheDirectoryItCovers)
{
    SKIP_UNDER_EMULATION("qemu-user passes on no system call of the mount API");
    // An application with no package.conf, whose directory holds a FUSE
    // file system that answers nothing: the copy that covers the
    // directory binds every entry in, and looking at that one waits.
    const std::string dir = kPackages + "/bare";
    sandbox::make_dirs(dir + "/cache");
    std::string why;
    const pid_t server = sandbox::mount_fuse(dir + "/cache", sandbox::FuseMode::Silent, &why);
    if (server < 0)
        GTEST_SKIP() << why;
    sandbox::Launch launch;
    launch.timeout_s = 15;
    const gint64 start = g_get_monotonic_time();
    const sandbox::Result r = zupackage({"run", "--set", "A=1", "--name", "bare", "--", "/bin/true"}, launch);
    EXPECT_LT(g_get_monotonic_time() - start, 5 * G_USEC_PER_SEC);
    EXPECT_EQ(r.exit_code, 125) << r.err;
    EXPECT_NE(r.err.find(conf_path("bare") + ": its file system did not answer within a second"),
              std::string::npos)
        << r.err;
    sandbox::unmount_fuse(dir + "/cache", server);
}

TEST_F(Door, AHundredThousandApplicationsAreListedAndCheckedInOneGo)
{
    // As many package directories as a large image's, each with a file,
    // and one with a problem: every one listed and checked, by one piece
    // of work rather than one each.
    constexpr int kApps = 100000;
    const std::string root = kPackages + "/image";
    const std::string packages = root + "/usr/local/packages";
    sandbox::make_dirs(packages);
    for (int i = 0; i < kApps; i++) {
        char name[32];
        g_snprintf(name, sizeof name, "app%06d", i);
        const std::string d = packages + "/" + name;
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        const int fd = open((d + "/package.conf").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const char *line = i == 4242 ? "A= 1\n" : "A=1\n";
        ASSERT_EQ(write(fd, line, strlen(line)), static_cast<ssize_t>(strlen(line)));
        close(fd);
    }
    sandbox::Launch launch;
    launch.timeout_s = 120;
    const sandbox::Result apps = zupackage({"apps", "-z", "--root", root}, launch);
    ASSERT_EQ(apps.exit_code, 0) << apps.err;
    EXPECT_EQ(std::count(apps.out.begin(), apps.out.end(), '\0'), kApps);
    const sandbox::Result check = zupackage({"check", "--root", root}, launch);
    EXPECT_EQ(check.exit_code, 1) << check.err;
    EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), kApps + 1);
    EXPECT_NE(check.out.find("/app004242/package.conf:1: warning: blank after '='"), std::string::npos);
}

TEST_F(Door, AFileOfMillionsOfSettingsIsHeldNearItsSize)
{
    SKIP_UNDER_EMULATION("qemu-user reserves more address space than the limit");
    if (!kSanitizers.empty())
        GTEST_SKIP() << "not under a sanitizer: its shadow memory needs more address space than the limit";
    // 48 MiB of four million distinct settings: list and check need no
    // more than three times the file's size, a dry run no more than four
    // (its old bytes and its new), beside the command's own 48 MiB.
    std::string file;
    file.reserve(50u << 20);
    char line[32];
    for (int i = 0; file.size() < (48u << 20); i++) {
        const int n = g_snprintf(line, sizeof line, "k%07d=%d\n", i, i % 100);
        file.append(line, static_cast<size_t>(n));
    }
    const std::string path = conf_path("big");
    sandbox::write_file(path, file);
    const unsigned long base = 48ul << 20;
    const struct {
        std::vector<std::string> args;
        unsigned long times;
        const char *expect; /* the start of its output */
    } cases[] = {
        {{"list", "big"}, 3, "k0000000=0\nk0000001=1\n"},
        {{"check", path}, 3, ""},
        {{"set", "--dry-run", "big", "k0000001", "x"}, 4, "--- "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        sandbox::Launch launch;
        launch.max_bytes = base + c.times * file.size();
        launch.output_to = kPackages + "/.out";
        sandbox::write_file(launch.output_to, "");
        launch.timeout_s = 120;
        const sandbox::Result r = zupackage(c.args, launch);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(file_bytes(kPackages + "/.out").substr(0, strlen(c.expect)), c.expect);
    }
    // Past what the library reads, refused at once, the limit named.
    ASSERT_EQ(truncate(path.c_str(), (64 << 20) + 1), 0);
    EXPECT_EQ(outcome(zupackage({"set", "big", "A", "1"})),
              "status 2\nstderr: zupackage: " + path + ": larger than the library reads (64 MiB)\n");
}

}  // namespace
