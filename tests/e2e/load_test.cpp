// SPDX-License-Identifier: MIT
// End to end: the library as an application meets it, loaded into the test
// application started with a chosen argv[0], in a private mount namespace
// whose /usr/local/packages belongs to the test.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

class Load : public testing::Test {
protected:
    void SetUp() override { sandbox::reset_packages(); }

    // Runs the linked test application as ARGV0 with ARGS.
    static sandbox::Result probe(const std::string &argv0, const std::vector<std::string> &args,
                                 sandbox::Launch launch = {})
    {
        return run_as(programs().probe, argv0, args, std::move(launch));
    }

    // The same for the application that loads the library at run time.
    static sandbox::Result probe_dlopen(const std::string &argv0, const std::vector<std::string> &args)
    {
        return run_as(programs().probe_dlopen, argv0, args);
    }
};

TEST_F(Load, NameIsTheLastComponentOfTheProgramPath)
{
    sandbox::write_file(conf_path("app"), "who=app\n");
    // Where a name that is not a plain file name would lead.
    sandbox::write_file(kPackages + "/package.conf", "who=packages\n");
    sandbox::write_file("/usr/local/package.conf", "who=local\n");

    std::string dots;
    while (dots.size() < 508)
        dots += "./";
    const struct {
        std::string argv0;
        const char *expect;
    } cases[] = {
        {"/usr/local/packages/app/app", "who=app\n"},
        {"app", "who=app\n"},
        {"./app", "who=app\n"},
        {"bin/../app", "who=app\n"},
        {"app/", "who=app\n"},
        {"/opt/tools/app//", "who=app\n"},
        {dots + "app", "who=app\n"},           // 511 bytes: its NUL is the last byte read
        {"." + dots + "app", "who absent\n"},  // 512 bytes: cut before its end
        {"", "who absent\n"},
        {".", "who absent\n"},
        {"..", "who absent\n"},
        {"app/..", "who absent\n"},
        {"app/.", "who absent\n"},
        {"/", "who absent\n"},
        {"////", "who absent\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(clean_output(probe(c.argv0, {"who"})), c.expect) << "argv[0] \"" << c.argv0 << "\"";
}

TEST_F(Load, ArgumentsAfterTheProgramPathPlayNoPart)
{
    sandbox::write_file(conf_path("app"), "who=app\n");
    std::string long_arg(100000, 'x');
    EXPECT_EQ(clean_output(probe("app", {"who", long_arg, "/usr/local/packages/other/other"})),
              "who=app\n" + long_arg + " absent\n/usr/local/packages/other/other absent\n");
}

TEST_F(Load, WithoutProcEverySettingIsAbsent)
{
    SKIP_UNDER_EMULATION("qemu-user makes up /proc/self/cmdline itself, with or without /proc");
    if (!kSanitizers.empty())
        GTEST_SKIP() << "not under a sanitizer: its runtime needs /proc";
    sandbox::write_file(conf_path("app"), "who=app\n");
    sandbox::Launch launch;
    launch.hide_proc = true;
    EXPECT_EQ(clean_output(probe("app", {"who"}, launch)), "who absent\n");
}

TEST_F(Load, ReadsItsOwnCommandLineInsideAPidNamespace)
{
    // As PID 1 of a new PID namespace whose /proc still belongs to this one,
    // the process's own PID names another process: the machine's init.
    std::ifstream init_cmdline("/proc/1/cmdline");
    std::string init_path;
    std::getline(init_cmdline, init_path, '\0');
    std::string init_name = init_path.substr(init_path.find_last_of('/') + 1);
    if (!init_name.empty() && init_name != "." && init_name != "..")
        sandbox::write_file(conf_path(init_name), "who=init\n");
    sandbox::write_file(conf_path("app"), "who=app\n");

    sandbox::Launch launch;
    launch.new_pid_ns = true;
    EXPECT_EQ(clean_output(probe("app", {"who"}, launch)), "who=app\n");
}

TEST_F(Load, OnlyARegularFileAtThePathIsRead)
{
    for (const FileStateCase &c : file_state_cases()) {
        SCOPED_TRACE(c.what);
        sandbox::reset_packages();
        c.make(conf_path("app"));
        sandbox::Launch launch;
        launch.drop_caps = c.drop_caps;
        launch.timeout_s = 10;
        // And whatever the file, main() finds errno as C promises it: 0.
        EXPECT_EQ(clean_output(probe("app", {"--errno", "who"}, launch)),
                  std::string("errno 0\n") + (c.state == State::Read ? "who=app\n" : "who absent\n"));
    }
    // An empty file holds no setting.
    sandbox::write_file(conf_path("app"), "");
    EXPECT_EQ(clean_output(probe("app", {"who"})), "who absent\n");
}

TEST_F(Load, EachCaseFileLoadsAsItsExpectationSays)
{
    // The line rules, one case file each: every key the case expects gives
    // the application its value, and that key with a blank after it, which
    // the case does not list, gives none.
    for (const CaseFile &c : case_files()) {
        SCOPED_TRACE(c.name);
        sandbox::write_file(conf_path("app"), c.conf);
        std::map<std::string, std::string> settings;
        std::istringstream lines(c.expect);
        for (std::string line; std::getline(lines, line);)
            settings[unescaped(line.substr(0, line.find('=')))] = unescaped(line.substr(line.find('=') + 1));
        std::vector<std::string> keys = {"--"};
        std::string expect;
        for (const auto &[key, value] : settings) {
            keys.push_back(key);
            expect += probe_escaped(key) + "=" + probe_escaped(value) + "\n";
            if (settings.count(key + " ") == 0) {
                keys.push_back(key + " ");
                expect += probe_escaped(key + " ") + " absent\n";
            }
        }
        EXPECT_EQ(clean_output(probe("app", keys)), expect);
    }
}

TEST_F(Load, ALineLongerThanAnyReadIsKeptWhole)
{
    std::string value(300000, 'v');
    value[0] = value[150000] = value[299998] = 'x';
    sandbox::write_file(conf_path("app"), "before=1\nlong=" + value + "\nafter=2\n");
    EXPECT_EQ(clean_output(probe("app", {"before", "long", "after"})),
              "before=1\nlong=" + value + "\nafter=2\n");
}

TEST_F(Load, RepeatedLookupsReturnTheSameStoredString)
{
    sandbox::write_file(conf_path("app"), "a=1\nb=\n");
    EXPECT_EQ(clean_output(probe("app", {"--same", "a", "b", "c"})), "a=1 same\nb= same\nc absent\n");
}

// Settings under which any use of GIO's VFS, and any GLib warning or debug
// message from the library, would show or abort the application.
const std::vector<std::string> kNoisyEnvironment = {"G_DEBUG=fatal-warnings,fatal-criticals",
                                                    "G_MESSAGES_DEBUG=all", "GIO_USE_VFS=no-such-vfs",
                                                    "GIO_MODULE_DIR=/nonexistent"};

TEST_F(Load, LoadingPrintsNothing)
{
    sandbox::write_file(conf_path("app"), "who=app\n");
    sandbox::Launch launch;
    launch.env = kNoisyEnvironment;
    EXPECT_EQ(clean_output(probe("app", {}, launch)), "");
    EXPECT_EQ(clean_output(probe("app", {"who"}, launch)), "who=app\n");
    sandbox::write_file(conf_path("app"), "who=app\n", 0);
    launch.drop_caps = true;
    EXPECT_EQ(clean_output(probe("app", {"who"}, launch)), "who absent\n");
}

TEST_F(Load, LoadingStartsNoThreadAndLeavesNoDescriptor)
{
    SKIP_UNDER_EMULATION("qemu-user runs a thread of its own; the run-time load test counts");
    sandbox::write_file(conf_path("app"), "who=app\n");
    EXPECT_EQ(clean_output(probe("app", {"--threads", "--fds", "who"})), "threads 1\nwho=app\nfds 0\n");
}

TEST_F(Load, MainFindsErrnoAsCPromisesItWithoutAName)
{
    // The file states are in OnlyARegularFileAtThePathIsRead.
    sandbox::write_file(conf_path("app"), "who=app\n");
    EXPECT_EQ(clean_output(probe("/", {"--errno", "who"})), "errno 0\nwho absent\n");
}

TEST_F(Load, ADescriptorLimitLeavesTheApplicationWithoutSettingsButUnharmed)
{
    SKIP_UNDER_EMULATION("qemu-user needs descriptors of its own");
    // Opening the file takes two descriptors at once: its path's, held
    // while the file itself is opened.  One free descriptor gives no
    // settings, silently; two give them.
    sandbox::write_file(conf_path("app"), "who=app\n");
    sandbox::Launch launch;
    launch.max_fds = 4;  // 0, 1, 2 and one more
    EXPECT_EQ(clean_output(probe("app", {"--errno", "who"}, launch)), "errno 0\nwho absent\n");
    launch.max_fds = 5;
    EXPECT_EQ(clean_output(probe("app", {"who"}, launch)), "who=app\n");
    sandbox::reset_packages();
    EXPECT_EQ(clean_output(probe("app", {"who"}, launch)), "who absent\n");
}

TEST_F(Load, ALongRunOfNulBytesNeedsNoMemory)
{
    SKIP_UNDER_EMULATION("qemu-user reserves more address space than the limit");
    if (!kSanitizers.empty())
        GTEST_SKIP() << "not under a sanitizer: its shadow memory needs more address space than the limit";
    // 128 MiB of NUL bytes on one line (a sparse file: nothing on disk), then
    // a setting: reading must not keep the line past its first NUL.
    const std::string path = conf_path("app");
    sandbox::write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), 128 << 20), 0);
    {
        std::ofstream tail(path, std::ios::app | std::ios::binary);
        tail << "\nEND=1\n";
        ASSERT_TRUE(tail.good());
    }
    sandbox::Launch launch;
    launch.max_bytes = 64UL << 20;
    EXPECT_EQ(clean_output(probe("app", {"END"}, launch)), "END=1\n");
}

// OUT, or for a long one its start and its size, so that a failure shows
// what differs without pages of one value.
std::string shortened(const std::string &out)
{
    return out.size() <= 80 ? out : out.substr(0, 8) + "... (" + std::to_string(out.size()) + " bytes)";
}

// The outcomes of starting the probe, looking up KEYS, under address-space
// limits from FROM_KIB to TO_KIB in steps of STEP_KIB, each seen once and
// shortened; limits at which the program cannot even be loaded are left
// out.
std::set<std::string> outcomes_under_limits(const std::vector<std::string> &keys, unsigned long from_kib,
                                            unsigned long to_kib, unsigned long step_kib)
{
    std::set<std::string> outcomes;
    for (unsigned long kib = from_kib; kib <= to_kib; kib += step_kib) {
        SCOPED_TRACE("address space " + std::to_string(kib) + " KiB");
        sandbox::Launch launch;
        launch.max_bytes = kib << 10;
        const sandbox::Result r = run_as(programs().probe, "app", keys, launch);
        if (r.exit_code == 127 && r.err.find("error while loading shared libraries") != std::string::npos)
            continue;
        outcomes.insert(shortened(clean_output(r)));
    }
    return outcomes;
}

TEST_F(Load, RunningOutOfMemoryLeavesNoSettingsNeverAPart)
{
    SKIP_UNDER_EMULATION("qemu-user reserves more address space than the limits");
    if (!kSanitizers.empty())
        GTEST_SKIP() << "not under a sanitizer: its shadow memory needs more address space than the limits";
    // 100,000 keys, so that the table grows many times while it is read.
    constexpr int kKeys = 100000;
    std::string conf;
    for (int i = 0; i < kKeys; i++)
        conf += "KEY_" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
    sandbox::write_file(conf_path("app"), conf);
    const std::vector<std::string> keys = {"KEY_0", "KEY_50000", "KEY_99999", "NOT_A_KEY"};
    const std::string whole =
        "KEY_0=value 0\nKEY_50000=value 50000\nKEY_99999=value 99999\nNOT_A_KEY absent\n";
    const std::string none = "KEY_0 absent\nKEY_50000 absent\nKEY_99999 absent\nNOT_A_KEY absent\n";
    ASSERT_EQ(clean_output(probe("app", keys)), whole);

    // From limits at which the program cannot even be loaded to one at which
    // the table fits: wherever memory runs out, the application starts,
    // silently, with every setting or with none.
    EXPECT_EQ(outcomes_under_limits(keys, 4096, 24576, 256), (std::set<std::string>{none, whole}));
}

TEST_F(Load, UnderAMemoryLimitAKeyGivesItsLastValueOrNothing)
{
    SKIP_UNDER_EMULATION("qemu-user reserves more address space than the limits");
    if (!kSanitizers.empty())
        GTEST_SKIP() << "not under a sanitizer: its shadow memory needs more address space than the limits";
    // One key set three times to values of 6 MiB: whatever the limit, never
    // a value that a later line replaced.
    const size_t kSize = 6 << 20;
    sandbox::write_file(conf_path("app"), "K=" + std::string(kSize, 'a') + "\nK=" + std::string(kSize, 'b')
                                              + "\nK=" + std::string(kSize, 'c') + "\n");
    const std::string last = shortened("K=" + std::string(kSize, 'c') + "\n");
    EXPECT_EQ(outcomes_under_limits({"K"}, 8192, 65536, 1024), (std::set<std::string>{"K absent\n", last}));
}

TEST_F(Load, KeysThatCollideUnderAPublicHashLoadAsOthersDo)
{
    // "AB" and "B!" add the same to GLib's string hash (h * 33 + c), so 16
    // of them in any order give 65,536 keys with one g_str_hash value: a
    // table hashed with it takes minutes to fill.  The library's hash is
    // keyed anew in every process; the application must start at once.
    auto key = [](unsigned bits) {
        std::string k;
        for (int i = 15; i >= 0; i--)
            k += (bits >> i) & 1 ? "B!" : "AB";
        return k;
    };
    std::string conf;
    for (unsigned bits = 0; bits < 65536; bits++)
        conf += key(bits) + "=" + std::to_string(bits) + "\n";
    sandbox::write_file(conf_path("app"), conf);
    const std::string absent = std::string(30, 'B') + "A!";
    sandbox::Launch launch;
    launch.timeout_s = 10;  // here it takes milliseconds; hashed with g_str_hash, about half a minute
    EXPECT_EQ(clean_output(probe("app", {key(0), key(40000), key(65535), absent}, launch)),
              key(0) + "=0\n" + key(40000) + "=40000\n" + key(65535) + "=65535\n" + absent + " absent\n");
}

TEST_F(Load, AFileThatBlocksOnReadEndsTheLoadAtOnce)
{
    const std::string pipe = blocking_regular_file();
    if (pipe.empty())
        GTEST_SKIP() << "no tracefs to mount here (it needs root outside a user namespace)";
    sandbox::make_dirs(kPackages + "/app");
    ASSERT_EQ(symlink(pipe.c_str(), conf_path("app").c_str()), 0);
    sandbox::Launch launch;
    launch.timeout_s = 10;
    EXPECT_EQ(clean_output(probe("app", {"--errno", "who"}, launch)), "errno 0\nwho absent\n");
}

TEST_F(Load, ReadsInterruptedForEverEndTheLoad)
{
    SKIP_UNDER_EMULATION("the filter would see the emulator's system calls");
    // Every read of package.conf fails with EINTR, as where a file system or
    // a seccomp filter answers each with it: the reads are the ones of the
    // file's size, which nothing else here asks for.
    const std::string conf = "who=app\n" + std::string(4321 - 9, '#') + "\n";
    ASSERT_EQ(conf.size(), 4321U);
    sandbox::write_file(conf_path("app"), conf);
    sandbox::Launch launch;
    launch.timeout_s = 10;
    EXPECT_EQ(clean_output(probe("app", {"who"}, launch)), "who=app\n");
    launch.faults = {{SYS_read, EINTR, 2, conf.size()}};
    EXPECT_EQ(clean_output(probe("app", {"--errno", "who"}, launch)), "errno 0\nwho absent\n");
}

TEST_F(Load, NothingButARegularFileIsEverOpened)
{
    // A FIFO, and a link to a device: opening either would act on it.
    sandbox::make_dirs(kPackages + "/app");
    if (!fifo_and_device_never_opened(conf_path("app"), [&] {
            EXPECT_EQ(clean_output(probe("app", {"--errno", "who"})), "errno 0\nwho absent\n");
        }))
        GTEST_SKIP() << "no devpts of its own here";
}

TEST_F(Load, ASparseFileOfExbibytesLoadsAtOnce)
{
    // A few bytes on a tmpfs, and then a hole to 4 EiB that reads as NUL
    // bytes: one line that the first of them ends, skipped unread.
    const std::string path = conf_path("app");
    sandbox::write_file(path, "TITLE=x\n");
    ASSERT_EQ(truncate(path.c_str(), off_t{1} << 62), 0);
    sandbox::Launch launch;
    launch.timeout_s = 10;  // reading it would take years
    EXPECT_EQ(clean_output(probe("app", {"TITLE", "other"}, launch)), "TITLE=x\nother absent\n");
    // And a setting after a hole of 100 GiB.
    sandbox::write_file(path, "A=1\n");
    ASSERT_EQ(truncate(path.c_str(), off_t{100} << 30), 0);
    {
        std::ofstream tail(path, std::ios::app | std::ios::binary);
        tail << "\nB=2\n";
        ASSERT_TRUE(tail.good());
    }
    EXPECT_EQ(clean_output(probe("app", {"A", "B"}, launch)), "A=1\nB=2\n");
}

TEST_F(Load, AFileThatNeverEndsIsReadAsFarAsTheLimit)
{
    const std::string mount_point = kPackages + "/.fuse";
    sandbox::make_dirs(mount_point);
    std::string why;
    const pid_t server = sandbox::mount_fuse(mount_point, sandbox::FuseMode::Endless, &why);
    if (server < 0)
        GTEST_SKIP() << why;
    sandbox::make_dirs(kPackages + "/app");
    ASSERT_EQ(symlink((mount_point + "/file").c_str(), conf_path("app").c_str()), 0);
    sandbox::Launch launch;
    launch.timeout_s = 30;  // without a limit, never
    // As after a read error: what was read before the limit stays.
    EXPECT_EQ(clean_output(probe("app", {"--errno", "k", "other"}, launch)), "errno 0\nk=v\nother absent\n");
    sandbox::unmount_fuse(mount_point, server);
}

TEST_F(Load, ASetUserIdProgramIsNamedByItsFileNotByItsCaller)
{
    SKIP_UNDER_EMULATION("the emulator is not set-user-ID");
    if (!kSanitizers.empty())
        GTEST_SKIP() << "not under a sanitizer: its runtime is not made for set-user-ID programs";
    if (!machine_root())
        GTEST_SKIP() << "needs root, to make a set-user-ID-root program and run it as another user";
    const std::string bin = kPackages + "/.bin";
    const std::string helperd = set_user_id_copy(programs().probe, bin, "helperd");
    sandbox::write_file(conf_path("helperd"), "HELPER=/usr/lib/helperd/helper\n");
    // A package directory that the calling user owns, and a name it picks.
    sandbox::write_file(conf_path("userapp"), "HELPER=/tmp/mine\n");
    ASSERT_EQ(chown((kPackages + "/userapp").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(conf_path("userapp").c_str(), 65534, 65534), 0);

    sandbox::Launch nobody;
    nobody.uid = 65534;
    EXPECT_EQ(clean_output(run_as(helperd, "userapp", {"HELPER"}, nobody)),
              "HELPER=/usr/lib/helperd/helper\n");
    // Outside secure mode, argv[0] names the application as ever: the same
    // program without the set-user-ID bit, and the set-user-ID program run
    // by its owner.
    ASSERT_EQ(chmod(helperd.c_str(), 0755), 0);
    EXPECT_EQ(clean_output(run_as(helperd, "userapp", {"HELPER"}, nobody)), "HELPER=/tmp/mine\n");
    ASSERT_EQ(chmod(helperd.c_str(), 04755), 0);
    EXPECT_EQ(clean_output(run_as(helperd, "userapp", {"HELPER"})), "HELPER=/tmp/mine\n");
    ASSERT_EQ(umount2(bin.c_str(), MNT_DETACH), 0);
}

TEST_F(Load, ANullKeyIsSetNowhereAndANullValueAsksWhetherAKeyIsSet)
{
    // The same answers with a package.conf and without one.
    for (const bool with_file : {true, false}) {
        SCOPED_TRACE(with_file ? "with a package.conf" : "without one");
        sandbox::reset_packages();
        if (with_file)
            sandbox::write_file(conf_path("app"), "a=1\n=empty key\n");
        const std::string a = with_file ? "a is set\n" : "a is not set\n";
        const std::string empty = with_file ? " is set\n" : " is not set\n";
        EXPECT_EQ(clean_output(probe("app", {"--null-key", "--exists", "a", "", "b"})),
                  "null key absent\n" + a + empty + "b is not set\n");
        EXPECT_EQ(
            clean_output(probe_dlopen("app", {"--lib", programs().library, "--null-key", "--exists", "a"})),
            "cycle\nnull key absent\n" + a);
    }
}

TEST_F(Load, ExitTimeLookupsAfterTheUnloadHookFindNothing)
{
    sandbox::write_file(conf_path("app"), "who=app\n");
    EXPECT_EQ(clean_output(probe("app", {"--at-exit", "who", "nope"})),
              "who=app\nnope absent\nexit\nwho absent\nnope absent\n");
}

TEST_F(Load, RunTimeLoadAndUnloadAnswerTheSameEachTime)
{
    sandbox::write_file(conf_path("app"), "who=app\nempty=\n");
    const sandbox::Result r = probe_dlopen(
        "app", {"--lib", programs().library, "--cycles", "20", "--threads", "--fds", "who", "empty", "nope"});
    std::string expect;
    for (int i = 0; i < 20; i++)
        expect += "cycle\nthreads +0\nwho=app\nempty=\nnope absent\n";
    expect += "fds 0\n";
    EXPECT_EQ(clean_output(r), expect);
}

TEST_F(Load, ConcurrentLookupsGetTheSameAnswers)
{
    std::string conf;
    std::vector<std::string> keys = {"--concurrent", "8"};
    for (int i = 0; i < 20; i++) {
        conf += "KEY_" + std::to_string(i) + "=\"value " + std::to_string(i) + "\"\n";
        keys.push_back("KEY_" + std::to_string(i));
        keys.push_back("MISSING_" + std::to_string(i));
    }
    sandbox::write_file(conf_path("app"), conf);
    std::string out = clean_output(probe("app", keys));
    EXPECT_NE(out.find("\nconcurrent 8: same\n"), std::string::npos) << out;
}

TEST_F(Load, AValueKeptPastTheLastUnloadIsFreed)
{
    if (!kAddressSanitizer)
        GTEST_SKIP() << "needs AddressSanitizer to see the read of freed memory";
    sandbox::write_file(conf_path("app"), "who=app\n");
    const sandbox::Result r =
        probe_dlopen("app", {"--lib", programs().library, "--cycles", "2", "--keep", "who"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "cycle\nwho=app\ncycle\nwho=app\n");
    EXPECT_NE(r.err.find("heap-use-after-free"), std::string::npos) << r.err;
}

// Under valgrind's memcheck the program is started through its path, so it
// is linked into the package directory and started from there.
class Memcheck : public Load {
protected:
    void SetUp() override
    {
        SKIP_UNDER_EMULATION("valgrind runs native programs only");
        if (!kSanitizers.empty())
            GTEST_SKIP() << "not under a sanitizer: valgrind cannot run what one instruments";
        if (std::string(VALGRIND_PATH).empty())
            GTEST_SKIP() << "valgrind is not installed";
        Load::SetUp();
    }

    static sandbox::Result memcheck(const std::string &program, std::vector<std::string> args,
                                    bool drop_caps = false)
    {
        const std::string path = kPackages + "/app/app";
        sandbox::make_dirs(kPackages + "/app");
        unlink(path.c_str());
        EXPECT_EQ(symlink(program.c_str(), path.c_str()), 0);
        sandbox::Launch launch;
        launch.tool = {VALGRIND_PATH, "--quiet", "--leak-check=full", "--errors-for-leak-kinds=definite",
                       "--error-exitcode=99"};
        launch.exe = path;
        launch.argv = {path};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.drop_caps = drop_caps;
        launch.timeout_s = 120;
        return sandbox::run(launch);
    }
};

TEST_F(Memcheck, LoadingAndUnloadingIsCleanInEveryFileState)
{
    for (const FileStateCase &c : file_state_cases()) {
        SCOPED_TRACE(c.what);
        sandbox::reset_packages();
        c.make(conf_path("app"));
        sandbox::Result r = memcheck(programs().probe, {"who", "nope"}, c.drop_caps);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out,
                  std::string(c.state == State::Read ? "who=app\n" : "who absent\n") + "nope absent\n");
        EXPECT_EQ(r.err, "");
    }
    // And a file of many settings, replaced and quoted.
    sandbox::reset_packages();
    // Keys of every length that the lookup reads in another way are asked,
    // there and not, each from a block of its own size.
    std::string conf = "a=\"quoted\"\r\nb='x'\na=again\n=\nno equals\nlast=1\n";
    std::vector<std::string> keys = {"a", "b", "last", "nope"};
    std::string expect = "a=again\nb=x\nlast=1\nnope absent\n";
    for (size_t len = 7; len <= 70; len += 3) {
        const std::string key = "K" + std::string(len - 1, 'x');
        conf += key + "=" + std::to_string(len) + "\n";
        keys.insert(keys.end(), {key, key + "y"});
        expect += key + "=" + std::to_string(len) + "\n" + key + "y absent\n";
    }
    sandbox::write_file(conf_path("app"), conf);
    sandbox::Result r = memcheck(programs().probe, keys);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expect);
    EXPECT_EQ(r.err, "");
}

TEST_F(Memcheck, ManyRunTimeLoadsAndUnloadsAreClean)
{
    sandbox::write_file(conf_path("app"), "a=\"1\"\nb=2\nb=3\n");
    sandbox::Result r =
        memcheck(programs().probe_dlopen, {"--lib", programs().library, "--cycles", "100", "a", "b", "c"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string expect;
    for (int i = 0; i < 100; i++)
        expect += "cycle\na=1\nb=3\nc absent\n";
    EXPECT_EQ(r.out, expect);
    EXPECT_EQ(r.err, "");
}

}  // namespace

extern "C" char **environ;

namespace {

using namespace e2e;

TEST_F(Load, EveryLineThatEndsWithinTheLimitIsKept)
{
    // One byte more than the library reads: the read that crosses the
    // limit holds both lines that end before it.
    const gsize limit = gsize{64} << 20;
    std::string conf = "PAD=" + std::string(limit - 1029, 'x') + "\nLATE=yes\n";
    conf += "TAIL=" + std::string(limit + 1 - conf.size() - 6, 'y') + "\n";
    ASSERT_EQ(conf.size(), limit + 1);
    sandbox::write_file(conf_path("app"), conf);
    EXPECT_EQ(clean_output(probe("app", {"--exists", "PAD", "LATE", "TAIL"})),
              "PAD is set\nLATE is set\nTAIL is not set\n");
    // No byte more, the same file cut at the limit: all of it is read, its
    // last line, without a line feed now, too.
    conf.resize(limit);
    sandbox::write_file(conf_path("app"), conf);
    EXPECT_EQ(clean_output(probe("app", {"--exists", "PAD", "LATE", "TAIL"})),
              "PAD is set\nLATE is set\nTAIL is set\n");
}

TEST_F(Load, AThreadWithDescriptorsOfItsOwnReadsItsOwnFile)
{
    // The main thread holds another file; a thread with a table of its
    // own, in which that descriptor is free, loads the library.
    sandbox::write_file(conf_path("app"), "GOOD=own\n");
    sandbox::write_file(kPackages + "/other.conf", "GOOD=other\nSECRET=from-another-file\n");
    for (const std::string &held : {kPackages + "/other.conf", std::string("/dev/zero")}) {
        SCOPED_TRACE(held);
        sandbox::Launch launch;
        launch.timeout_s = 10;
        EXPECT_EQ(clean_output(run_as(
                      programs().probe_dlopen, "app",
                      {"--lib", programs().library, "--in-thread", "--unshare-files", held, "GOOD", "SECRET"},
                      launch)),
                  "cycle\nGOOD=own\nSECRET absent\n");
    }
}

TEST_F(Load, ALoadAfterTheMainThreadHasExitedFindsTheName)
{
    SKIP_UNDER_EMULATION("qemu-user makes up the command line of its own");
    sandbox::write_file(conf_path("plugin-host"), "K=1\n");
    EXPECT_EQ(clean_output(run_as(programs().probe_dlopen, "plugin-host",
                                  {"--lib", programs().library, "--in-thread", "--main-exits", "K"})),
              "cycle\nK=1\n");
}

TEST_F(Load, AProcFileBehindTheLinkGivesNoSettings)
{
    // Proc files call themselves regular and empty; what reading them
    // would hand out (the environment, kernel messages that a log reader
    // would then miss) is not read.
    sandbox::make_dirs(kPackages + "/app");
    ASSERT_EQ(symlink("/proc/self/environ", conf_path("app").c_str()), 0);
    // The probe's environment starts with this one's: its first variable
    // is the line that reading would give.
    ASSERT_NE(environ[0], nullptr);
    const std::string first = std::string(environ[0]).substr(0, std::string(environ[0]).find('='));
    EXPECT_EQ(clean_output(probe("app", {"--errno", first})), "errno 0\n" + first + " absent\n");
}

TEST_F(Load, ASetUserIdProgramReplacedWhileItStartsKeepsItsName)
{
    SKIP_UNDER_EMULATION("the emulator is not set-user-ID");
    if (!kSanitizers.empty())
        GTEST_SKIP() << "not under a sanitizer: its runtime is not made for set-user-ID programs";
    const std::string bin = kPackages + "/.bin";
    const std::string helperd = set_user_id_copy(programs().probe_dlopen, bin, "helperd");
    if (helperd.empty())
        GTEST_SKIP() << "needs root, to make a set-user-ID-root program and run it as another user";
    sandbox::write_file(conf_path("helperd"), "HELPER=/usr/lib/helperd/helper\n");
    // Started by another user, it waits; meanwhile an upgrade puts a new
    // file in its place, and then it loads the library.
    const std::string go = kPackages + "/.go";
    const std::string script =
        "setpriv --reuid 65534 --regid 65534 --clear-groups \"$0\" \"$@\" & pid=$!; "
        "until [ \"$(cat /proc/$pid/comm 2>/dev/null)\" = helperd ] || [ $((n += 1)) -gt 2000 ]; "
        "do sleep 0.005; done; cp '"
        + helperd + "' '" + helperd + ".new'; mv '" + helperd + ".new' '" + helperd + "'; touch '" + go
        + "'; wait $pid";
    sandbox::Launch launch;
    launch.exe = "/bin/sh";
    launch.argv = {"sh", "-c", script, helperd, "--lib", programs().library, "--wait-for", go, "HELPER"};
    EXPECT_EQ(clean_output(sandbox::run(launch)), "cycle\nHELPER=/usr/lib/helperd/helper\n");
    ASSERT_EQ(umount2(bin.c_str(), MNT_DETACH), 0);
}

}  // namespace
