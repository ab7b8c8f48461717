// SPDX-License-Identifier: MIT
// End to end: zupackage ps among the processes of a device: many
// applications at once, changed in every way a device sees, each judged by
// the settings it holds against what its own file gives now, read in its
// own view and with its own rights; beside them a user's processes that
// lie about where they look, map what never answers or map a great deal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "sandbox.h"

namespace {

using namespace e2e;

class Ps : public testing::Test {
protected:
    void SetUp() override { sandbox::reset_packages(); }
};

// The lines of LISTING whose PID is one of PIDS, by PID, without it.
std::map<std::string, std::string> rows_of(const std::string &listing, const std::vector<std::string> &pids)
{
    std::map<std::string, std::string> rows;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const std::string pid = line.substr(0, line.find('\t'));
        for (const std::string &p : pids)
            if (p == pid)
                rows[pid] = line.substr(pid.size() + 1);
    }
    return rows;
}

// Waits until the process PID maps the library, as it does from its start
// on, whatever it does then; false if it has not within seconds.
bool maps_library(pid_t pid)
{
    for (int i = 0; i < 1000; i++) {
        std::string maps;
        g_autofree char *bytes = nullptr;
        const std::string path = "/proc/" + std::to_string(pid) + "/maps";
        if (g_file_get_contents(path.c_str(), &bytes, nullptr, nullptr)
            && strstr(bytes, "libzupackage.so") != nullptr)
            return true;
        usleep(5000);
    }
    return false;
}

TEST_F(Ps, TellsWhichApplicationsStillHoldOldSettings)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    // An application started before a change, and the same started after
    // it: the first holds old settings, the second the new ones.  Each
    // sleeps, as a running application would, until it is killed.
    sandbox::write_file(conf_path("app"), "A=1\n");
    sandbox::write_file(conf_path("other"), "A=1\n");
    const std::string out = apps_script(R"(
        start app --sleep 30 A; first=$pid
        start other --sleep 30 A; other=$pid
        "$ZU" set app A 2 || exit 1
        start app --sleep 30 A; second=$pid
        echo "$first $second $other"
        "$ZU" ps; echo "status $?"
        "$ZU" ps --stale; echo "status $?"
        kill $first $second $other
    )");
    std::istringstream words(out);
    std::string first, second, other;
    words >> first >> second >> other;
    // The lines of the test's own three processes, in each listing: others
    // may be running (other tests' applications), and some that even root
    // cannot look at.
    const size_t end_of_first = out.find("status 0\n");
    ASSERT_NE(end_of_first, std::string::npos) << out;
    const std::string ps = out.substr(0, end_of_first), stale = out.substr(end_of_first);
    EXPECT_EQ(rows_of(ps, {first, second, other}),
              (std::map<std::string, std::string>{
                  {first, "app\tstale\t-\t-"}, {second, "app\tfresh\t-\t-"}, {other, "other\tfresh\t-\t-"}}))
        << out;
    EXPECT_EQ(rows_of(stale, {first, second, other}),
              (std::map<std::string, std::string>{{first, "app\tstale\t-\t-"}}))
        << out;
    EXPECT_NE(stale.find("status 0\n"), std::string::npos) << out;
}

TEST_F(Ps, JudgesEveryProcessOfADeviceByTheSettingsItHoldsInItsOwnView)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    // A device of many applications at once, one row each: how its place
    // is laid out before the application starts, the change made once it
    // has read its settings, and what ps must then call it.  In each row
    // $A is the application (and its directory), $O another, and $D the
    // start of the row's other names.
    const struct {
        const char *what;
        const char *before;
        const char *change;
        const char *state;
    } rows[] = {
        // What changes nothing that the application holds.
        {"another application installed", "", "mkdir ${D}new; echo K=1 >${D}new/package.conf", "fresh"},
        {"another application changed", "", "\"$ZU\" set $O K 2", "fresh"},
        {"another application renamed", "", "mv $O ${O}x", "fresh"},
        {"another application removed", "", "rm -r $O", "fresh"},
        {"a file written beside package.conf", "", "echo started >$A/app.log; echo 1 >$A/app.pid", "fresh"},
        {"a set of the value it has", "", "\"$ZU\" set $A K old", "fresh"},
        {"a touch", "", "touch $A/package.conf", "fresh"},
        {"the same bytes written over it", "", "echo K=old >$A/package.conf", "fresh"},
        {"the same bytes in a new file renamed over it", "", "echo K=old >$A/new; mv $A/new $A/package.conf",
         "fresh"},
        {"an A/B switch to the same bytes",
         "rm -r $A; mkdir ${D}v1 ${D}v2; echo K=old >${D}v1/package.conf; echo K=old >${D}v2/package.conf; "
         "ln -s ${D}v1 $A",
         "ln -sfn ${D}v2 $A", "fresh"},
        {"a comment and a blank line added", "", "printf '# the camera\\n\\nK=old\\n' >$A/package.conf",
         "fresh"},
        {"quotes added", "", "echo 'K=\"old\"' >$A/package.conf", "fresh"},
        {"distinct keys reordered", "printf 'K=old\\nL=1\\n' >$A/package.conf",
         "printf 'L=1\\nK=old\\n' >$A/package.conf", "fresh"},
        {"a line without '=' added", "", "echo 'no setting here' >>$A/package.conf", "fresh"},
        {"a key set again to its value", "", "echo K=old >>$A/package.conf", "fresh"},
        {"a new value that a later line undoes", "", "printf 'K=new\\nK=old\\n' >$A/package.conf", "fresh"},
        // What does.
        {"an A/B switch",
         "rm -r $A; mkdir ${D}v1 ${D}v2; echo K=old >${D}v1/package.conf; echo K=new >${D}v2/package.conf; "
         "ln -s ${D}v1 $A",
         "ln -sfn ${D}v2 $A", "stale"},
        {"the package directory replaced by a rename", "mkdir ${D}new; echo K=new >${D}new/package.conf",
         "mv $A ${D}old; mv ${D}new $A", "stale"},
        {"a link further down a chain retargeted",
         "rm $A/package.conf; echo K=old >${D}v1; echo K=new >${D}v2; ln -s ${D}v1 ${D}mid; "
         "ln -s ../${D}mid $A/package.conf",
         "ln -sfn ${D}v2 ${D}mid", "stale"},
        {"a set just after the start", "", "\"$ZU\" set $A K new", "stale"},
        {"a change in place, same size", "", "printf K=new\\\\n >$A/package.conf", "stale"},
        {"a bind mount over the package directory", "mkdir ${D}cam; echo K=new >${D}cam/package.conf",
         "mount --bind ${D}cam $A", "stale"},
        {"a package.conf made where there was none", "rm $A/package.conf", "echo K=new >$A/package.conf",
         "stale"},
        {"a key added", "", "echo L=1 >>$A/package.conf", "stale"},
        {"a key removed", "printf 'K=old\\nL=1\\n' >$A/package.conf", "echo K=old >$A/package.conf", "stale"},
        // Bytes that once made a digest of the file forget what came
        // before them: a 16-byte block that starts with its key's bytes.
        {"a value changed ahead of bytes made to collide",
         "printf 'K=old\\n#23456789\\n\\x93\\xfd\\x59\\x66\\xb8\\xfe\\xe8\\xd6abcdefg\\n' >$A/package.conf",
         "printf 'K=new\\n#23456789\\n\\x93\\xfd\\x59\\x66\\xb8\\xfe\\xe8\\xd6abcdefg\\n' >$A/package.conf",
         "stale"},
        {"the file removed", "", "rm $A/package.conf", "gone"},
        {"still none", "rm $A/package.conf", "rm -r $O", "none"},
    };
    const int n = static_cast<int>(G_N_ELEMENTS(rows));
    // Beside them, a user's processes named as two of them, one that holds
    // old settings and one that does not, each turning its root between
    // the machine's and a tree of its own where its file gives the old
    // settings, again and again: what another process does may change no
    // verdict.
    int stale_row = -1, fresh_row = -1;
    for (int i = 0; i < n; i++) {
        if (strcmp(rows[i].what, "a set just after the start") == 0)
            stale_row = i;
        if (strcmp(rows[i].what, "a touch") == 0)
            fresh_row = i;
    }
    std::string layout, starts, changes, report, cleanup;
    for (int i = 0; i < n; i++) {
        const std::string vars =
            "A=a" + std::to_string(i) + " O=o" + std::to_string(i) + " D=d" + std::to_string(i) + "; ";
        layout += vars + "mkdir -p $A $O; echo K=old >$A/package.conf; echo K=1 >$O/package.conf; "
                  + rows[i].before + "\n";
        starts += vars + "start $A --sleep 20 K; p[" + std::to_string(i) + "]=$pid\n";
        changes += vars + rows[i].change + "\n";
        report += "echo " + std::to_string(i) + " $(grep \"^${p[" + std::to_string(i)
                  + "]}\t\" .ps | cut -f3) $(grep -q \"^${p[" + std::to_string(i)
                  + "]}\t\" .stale && echo listed || echo -)\n";
        cleanup += "umount a" + std::to_string(i) + " 2>/dev/null\n";
    }
    std::string flippers;
    for (int row : {stale_row, fresh_row}) {
        const std::string tree = "$trees/" + std::to_string(row);
        const std::string app = "a" + std::to_string(row);
        flippers += "mkdir -p " + tree + "/usr/local/packages/" + app + "; echo K=old >" + tree
                    + "/usr/local/packages/" + app + "/package.conf\n"
                    + "as_user unshare -Ur bash -c 'exec -a \"$0\" \"$1\" --flip-root \"$2\" --sleep 20 K "
                      ">/dev/null' "
                    + app + " \"$PROBE\" " + tree + " & flippers=\"$flippers $!\"\n";
    }
    const std::string script = R"(
        trees=$(mktemp -d); chmod 755 $trees
        cd /usr/local/packages
        for round in 1 2 3; do
            )" + layout + flippers
                               + starts + changes + R"(
            "$ZU" ps >.ps 2>.err; "$ZU" ps --stale >.stale 2>>.err
            sed 's/^/said: /' .err
            )" + report + R"(
            kill ${p[@]} $flippers; wait 2>/dev/null; flippers=
            )" + cleanup + R"(
            rm -rf ./* ./.ps ./.stale ./.err
        done
        rm -rf $trees
    )";
    const std::string out = apps_script(script);
    std::map<int, std::string> seen;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        int row = -1;
        std::string state, listed;
        if (words >> row && row >= 0 && row < n && (words >> state >> listed, true))
            seen[row] += state + " " + listed + "\n";
    }
    for (int i = 0; i < n; i++) {
        const std::string state = rows[i].state;
        const std::string once = state + (state == "stale" || state == "gone" ? " listed\n" : " -\n");
        EXPECT_EQ(seen[i], once + once + once) << rows[i].what << "\n" << out;
    }
}

TEST_F(Ps, TellsAFileRemovedFromOneThatNeverWasAndFindsAProcessWhoseMainThreadExited)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    sandbox::write_file(conf_path("removed"), "K=1\n");
    sandbox::make_dirs(kPackages + "/never");
    const std::string script = R"(
        start removed --sleep 20 K; removed=$pid
        start never --sleep 20 K; never=$pid
        start threads --main-exits 20 K; threads=$pid
        rm /usr/local/packages/removed/package.conf
        "$ZU" ps | grep -E "^($removed|$never|$threads)	" | cut -f2-3 | sort
        echo --stale
        "$ZU" ps --stale | grep -E "^($removed|$never|$threads)	" | cut -f2-3
        kill $removed $never $threads
    )";
    EXPECT_EQ(apps_script(script), "never\tnone\nremoved\tgone\nthreads\tnone\n--stale\nremoved\tgone\n");
}

TEST_F(Ps, ExitsAsPgrepDoes)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    sandbox::write_file(conf_path("app"), "K=1\n");
    // In a PID namespace of its own, with a /proc of its own, nothing else
    // runs: ps lists nothing (1), something (0), or fails (2).
    const std::string script = R"(
        "$ZU" ps; echo "none $?"
        start app --sleep 20 K
        "$ZU" ps --stale; echo "fresh only $?"
        "$ZU" ps >/dev/null; echo "listed $?"
        "$ZU" ps app >/dev/null; echo "that one $?"
        "$ZU" ps other; echo "another $?"
        "$ZU" ps --no-such-option 2>/dev/null; echo "usage $?"
        kill $pid
    )";
    sandbox::Launch launch;
    launch.new_pid_ns = true;
    launch.own_proc = true;
    EXPECT_EQ(apps_script(script, launch),
              "none 1\nfresh only 1\nlisted 0\nthat one 0\nanother 1\nusage 2\n");
}

TEST_F(Ps, NamesASetUserIdProcessAsTheLibraryDoes)
{
    SKIP_UNDER_EMULATION("the emulator is not set-user-ID");
    if (!kSanitizers.empty())
        GTEST_SKIP() << "not under a sanitizer: its runtime is not made for set-user-ID programs";
    const std::string helperd = set_user_id_copy(programs().probe, kPackages + "/.bin", "helperd");
    if (helperd.empty())
        GTEST_SKIP() << "needs root, to make a set-user-ID-root program and run it as another user";
    sandbox::write_file(conf_path("helperd"), "A=1\n");
    sandbox::write_file(conf_path("userapp"), "A=1\n");
    // Started by another user under a name of its choosing, it reads, and
    // ps names, the settings of the file it runs.
    sandbox::Launch launch;
    launch.env = {"HELPERD=" + helperd};
    const std::string out = apps_script(R"(
        pid=$(as_user bash -c "$(declare -f start); PROBE=\$0; start userapp --sleep 30 A; echo \$pid" "$HELPERD")
        "$ZU" ps | grep "^$pid	" | cut -f2-
        kill $pid
    )",
                                        launch);
    EXPECT_EQ(out, "helperd\tfresh\t-\t-\n");
}

TEST_F(Ps, ShowsAProcessThatCouldNotOpenItsFileApartFromOneThatNeedsARestart)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    // One out of descriptors at its load (one free: none left for the file
    // once its path's is open), and one run by a user whose file is root's
    // alone: each holds no settings, and no restart mends it.
    sandbox::write_file(conf_path("fds"), "K=1\n");
    sandbox::write_file(conf_path("secret"), "K=1\n", 0600);
    const std::string script = R"(
        FDS=4 start fds --sleep 20 K; fds=$pid
        echo fds $fds
        if [ -n "$MACHINE_ROOT" ]; then
            secret=$(as_user bash -c "$(declare -f start); PROBE=\$0; start secret --sleep 20 K; echo \$pid" "$PROBE")
            echo secret $secret
        fi
        "$ZU" ps >/tmp/ps.$$ 2>/tmp/err.$$; echo "status $?"
        grep -E "^($fds|$secret)	" /tmp/ps.$$ | cut -f2-3
        grep -E "process ($fds|$secret):" /tmp/err.$$
        echo --stale
        "$ZU" ps --stale 2>/dev/null | grep -E "^($fds|$secret)	"
        if [ -n "$secret" ]; then
            echo "as the user"
            as_user "$ZU" ps secret 2>&1 | grep -E "^$secret	|process $secret:" | cut -f2-3 | sort
        fi
        kill $fds $secret; wait
        rm -f /tmp/ps.$$ /tmp/err.$$
    )";
    const std::string out = apps_script(script);
    std::istringstream lines(out);
    std::string word, fds, secret;
    lines >> word >> fds;
    if (machine_root())
        lines >> word >> secret;
    std::string expect = "status 0\nfds\tunreadable\n";
    if (machine_root())
        expect += "secret\tunreadable\n";
    expect += "zupackage: process " + fds
              + ": it could not open its package.conf: Too many open files (it could now)\n";
    if (machine_root())
        expect +=
            "zupackage: process " + secret + ": it could not open its package.conf: Permission denied\n";
    expect += "--stale\n";
    if (machine_root())
        expect += "as the user\nsecret\tunreadable\nzupackage: process " + secret
                  + ": it could not open its package.conf: Permission denied\n";
    EXPECT_EQ(out.substr(out.find("status")), expect) << out;
}

TEST_F(Ps, ReadsAProcesssFileOnlyAsThatProcessCould)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    if (!machine_root())
        GTEST_SKIP() << "needs root, to keep a file from a user who runs an application";
    // A user guesses at a PIN in a file of root's alone: for each guess an
    // application that read a file of the guess, bound over its
    // package.conf in the user's own namespaces, and then the secret file
    // bound there instead.  Whatever ps says of one it says of all, and it
    // opens the secret for none.
    const std::string secret = kPackages + "/.secret", guesses = kPackages + "/.guesses";
    sandbox::write_file(secret, "PIN=1234\n", 0600);
    sandbox::write_file(conf_path("pin"), "");
    sandbox::make_dirs(guesses);
    ASSERT_EQ(chown(guesses.c_str(), 65534, 65534), 0);
    const std::string user_script = std::string(kAppFunctions) + R"(
        g=/usr/local/packages/.guesses
        for guess in 1111 1234 9999; do
            echo PIN=$guess >$g/$guess
            mount --bind $g/$guess /usr/local/packages/pin/package.conf || exit 1
            start pin --sleep 30 PIN
            mount --bind /usr/local/packages/.secret /usr/local/packages/pin/package.conf || exit 1
            echo $pid >>$g/pids
        done
        echo done >>$g/pids
        wait
    )";
    const pid_t user = fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
        setpgid(0, 0);
        execl("/usr/bin/setpriv", "setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
              "unshare", "-Urm", "bash", "-c", user_script.c_str(), "user", programs().probe.c_str(),
              programs().command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string pids;
    for (int i = 0; i < 2000 && pids.find("done") == std::string::npos; i++) {
        usleep(5000);
        g_autofree char *bytes = nullptr;
        if (g_file_get_contents((guesses + "/pids").c_str(), &bytes, nullptr, nullptr))
            pids = bytes;
    }
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
    const sandbox::Result ps = zupackage({"ps", "pin"});
    char events[4096];
    const ssize_t opened = read(watch, events, sizeof events);
    close(watch);
    kill(-user, SIGKILL);
    waitpid(user, nullptr, 0);
    ASSERT_NE(pids.find("done"), std::string::npos) << "the user's applications did not start";
    EXPECT_LT(opened, 0) << "ps opened the secret file";
    std::istringstream words(pids);
    std::vector<std::string> apps;
    for (std::string pid; words >> pid && pid != "done";)
        apps.push_back(pid);
    const std::map<std::string, std::string> rows = rows_of(ps.out, apps);
    ASSERT_EQ(rows.size(), 3U) << ps.out;
    for (const auto &[pid, row] : rows) {
        EXPECT_EQ(row, rows.begin()->second) << ps.out;
        EXPECT_EQ(row.find("fresh"), std::string::npos) << ps.out;
    }
}

TEST_F(Ps, SeesAStoreThroughASharedMappingThatChangesNoTime)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    // A writer that maps the file shared and stores into it before the
    // application starts, and again after: the second store finds its
    // page dirty already, and changes neither size nor any time.  (A name
    // of its own: other tests' applications run meanwhile.)
    const std::string path = conf_path("mapwriter");
    sandbox::write_file(path, "K=1\n");
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto *page = static_cast<char *>(mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    ASSERT_NE(page, MAP_FAILED);
    page[2] = '5';
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t app = fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        dup2(out[1], 1);
        execl(programs().probe.c_str(), "mapwriter", "--sleep", "20", "K", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char said[16] = {};
    const ssize_t n = read(out[0], said, sizeof said - 1);
    close(out[0]);
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    page[2] = '7';
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    munmap(page, 4);
    const sandbox::Result ps = zupackage({"ps", "mapwriter"});
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
    EXPECT_EQ(std::string(said, n > 0 ? n : 0), "K=5\n");
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
    EXPECT_EQ(before.st_size, after.st_size);
    EXPECT_EQ(file_bytes(path), "K=7\n");
    EXPECT_EQ(ps.out, std::to_string(app) + "\tmapwriter\tstale\t-\t-\n");
}

TEST_F(Ps, IsNotHeldByAFileSystemThatNeverAnswers)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    // A process in a mount namespace of its own, with a FUSE file system
    // that answers nothing over /usr/local/packages there: it waits in its
    // own load, and anything that looks at its package.conf would too.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t app = fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        std::string why;
        const bool mounted = unshare(CLONE_NEWNS) == 0
                             && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                             && sandbox::mount_fuse(kPackages, sandbox::FuseMode::Silent, &why) >= 0;
        const char answer = mounted ? 'y' : 'n';
        (void)!write(ready[1], &answer, 1);
        if (!mounted)
            _exit(124);
        execl(programs().probe.c_str(), "app", "--sleep", "30", "A", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    char answer = 'n';
    (void)!read(ready[0], &answer, 1);
    close(ready[0]);
    if (answer != 'y') {
        waitpid(app, nullptr, 0);
        GTEST_SKIP() << "FUSE cannot be mounted here";
    }
    ASSERT_TRUE(maps_library(app));
    sandbox::Launch launch;
    launch.timeout_s = 15;
    const sandbox::Result r = zupackage({"ps"}, launch);
    const sandbox::Result stale = zupackage({"ps", "--stale"}, launch);
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
    EXPECT_EQ(r.signal, 0) << "ps was held";
    const std::string pid = std::to_string(app);
    EXPECT_NE(r.out.find(pid + "\tapp\tunknown\t"), std::string::npos) << r.out;
    EXPECT_NE(stale.out.find(pid + "\tapp\tunknown\t"), std::string::npos) << "it may hold old settings";
    EXPECT_NE(r.err.find("zupackage: process " + pid + ": its file system did not answer within a second"),
              std::string::npos)
        << r.err;
}

TEST_F(Ps, EndsInTimeWhateverAProcessMapsAndNamesWhatItCouldNotLookAt)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    // Beside an honest application: a process that maps, as if it were
    // the library, a file of a FUSE file system that never answers a read,
    // so that reading its memory waits for ever; and one of 60,000
    // mappings under a long path, slow to list.
    const std::string fuse = kPackages + "/.fuse";
    sandbox::make_dirs(fuse);
    std::string why;
    const pid_t server = sandbox::mount_fuse(fuse, sandbox::FuseMode::Unread, &why);
    if (server < 0)
        GTEST_SKIP() << why;
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t mapper = fork();
    ASSERT_GE(mapper, 0);
    if (mapper == 0) {
        // Laid out as the loader lays out a library: its code, and its
        // data right after it.
        const int fd = open((fuse + "/libzupackage.so.1.0").c_str(), O_RDONLY | O_CLOEXEC);
        auto *at = static_cast<char *>(mmap(nullptr, 16384, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        const bool mapped =
            fd >= 0 && at != MAP_FAILED
            && mmap(at, 8192, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED, fd, 0) != MAP_FAILED
            && mmap(at + 8192, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 8192) != MAP_FAILED;
        (void)!write(ready[1], mapped ? "y" : "n", 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char answer = 'n';
    (void)!read(ready[0], &answer, 1);
    close(ready[0]);
    ASSERT_EQ(answer, 'y');
    sandbox::write_file(conf_path("honest"), "K=1\n");
    std::string deep = kPackages + "/.deep";
    while (deep.size() < 1000)
        deep += "/" + std::string(200, 'd');
    sandbox::write_file(deep + "/page", std::string(4096, 'x'));
    sandbox::Launch launch;
    launch.env = {"DEEP=" + deep, "MAPPER=" + std::to_string(mapper)};
    launch.timeout_s = 30;
    const std::string out = apps_script(R"(
        start honest --sleep 30 K; honest=$pid
        start many --mappings 60000 "$DEEP/page" --sleep 30 K; many=$pid
        echo "$honest $many" $(wc -l </proc/$many/maps)
        for args in "" --stale --json; do
            begin=$(date +%s%N)
            "$ZU" ps $args >/tmp/ps.$$ 2>/tmp/err.$$
            echo ms $(( ($(date +%s%N) - begin) / 1000000 ))
            grep -E "^($honest|$MAPPER)	|\"pid\": ($honest|$MAPPER)," /tmp/ps.$$ | sed "s/$MAPPER/MAPPER/; s/$honest/HONEST/"
            grep "not looked at in time" /tmp/err.$$ | grep -q " $MAPPER\b" && echo "named on stderr"
        done
        kill $honest $many; rm -f /tmp/ps.$$ /tmp/err.$$
    )",
                                        launch);
    kill(mapper, SIGKILL);
    waitpid(mapper, nullptr, 0);
    sandbox::unmount_fuse(fuse, server);
    std::istringstream lines(out);
    std::string honest, many;
    int mappings = 0;
    lines >> honest >> many >> mappings;
    EXPECT_GT(mappings, 60000) << out;
    std::string rest;
    std::vector<int> times;
    std::string listed;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ms ", 0) == 0)
            times.push_back(std::stoi(line.substr(3)));
        else if (!line.empty())
            listed += line + "\n";
    }
    // A bound against waiting on what never answers, not a measure of
    // speed: two seconds and what starting takes, many more under a
    // sanitizer.
    for (int ms : times)
        EXPECT_LT(ms, kSanitizers.empty() ? 4000 : 60000) << out;
    const std::string reason = "not looked at in time: its memory, maps or file system answered too slowly";
    EXPECT_EQ(
        listed,
        "MAPPER\t-\tunknown\t-\t-\n"
        "HONEST\thonest\tfresh\t-\t-\n"
        "named on stderr\n"
        "MAPPER\t-\tunknown\t-\t-\n"
        "named on stderr\n"
        "  {\"pid\": MAPPER, \"app\": null, \"state\": \"unknown\", \"unit\": null, \"user_unit\": null, "
        "\"path\": null, \"reason\": \""
            + reason
            + "\"},\n"
              "  {\"pid\": HONEST, \"app\": \"honest\", \"state\": \"fresh\", \"unit\": null, "
              "\"user_unit\": null, \"path\": \"/usr/local/packages/honest/package.conf\", \"reason\": "
              "null},\n"
              "named on stderr\n")
        << out;
}

TEST_F(Ps, CountsTheProcessesItCannotLookAt)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    if (!machine_root())
        GTEST_SKIP() << "needs root, to run ps as another user";
    // Root's processes are not nobody's to read: said on stderr, apart
    // from the rows, and none of them listed.
    sandbox::write_file(conf_path("rootsown"), "K=1\n");
    const std::string out = apps_script(R"(
        start rootsown --sleep 20 K
        as_user "$ZU" ps 2>/tmp/err.$$ | grep -c "	rootsown	"
        grep -c "not looked at: their maps cannot be read: Permission denied" /tmp/err.$$
        kill $pid; rm /tmp/err.$$
    )");
    EXPECT_EQ(out, "0\n1\n");
}

TEST_F(Ps, NamesAProcessAsItsLibraryDidAndListsOnlyThoseThatLoadedIt)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    sandbox::write_file(conf_path("camera"), "K=1\n");
    sandbox::write_file(conf_path("x"), "K=other\n");
    // A daemon that sets its title after it read its settings, a process
    // that maps the library's file without loading it, and one the library
    // took no name from: listed, but never as one of a named application.
    sandbox::Launch launch;
    launch.env = {"DLOPEN=" + programs().probe_dlopen, "LIBRARY=" + programs().library};
    const std::string out = apps_script(R"(
        start camera --retitle x --sleep 20 K; titled=$pid
        start "" --sleep 20 K; nameless=$pid
        "$DLOPEN" --lib "$LIBRARY" --map-only 20 >/dev/null & mapped=$!
        until grep -q libzupackage /proc/$mapped/maps 2>/dev/null; do sleep 0.005; done
        tr '\0' '\n' </proc/$titled/cmdline | head -1
        "$ZU" ps | grep -E "^($titled|$mapped|$nameless)	" |
            sed "s/^$titled	/titled	/; s/^$mapped	/mapped	/; s/^$nameless	/nameless	/" | sort
        echo by name:
        "$ZU" ps camera | grep -E "^($titled|$mapped|$nameless)	" | sed "s/^$titled	/titled	/"
        kill $titled $mapped $nameless
    )",
                                        launch);
    EXPECT_EQ(out, "x\nnameless\t-\tno-name\t-\t-\ntitled\tcamera\tfresh\t-\t-\n"
                   "by name:\ntitled\tcamera\tfresh\t-\t-\n");
}

TEST_F(Ps, CallsAProcessThatCanNoLongerReadItsFileStale)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    // A package directory shut after the application read its settings,
    // which it cannot read now, without root's capabilities: a restart
    // would give it none, so what it holds is not what its file gives it.
    sandbox::write_file(conf_path("app"), "K=1\n");
    sandbox::Launch launch;
    launch.drop_caps = true;
    const sandbox::Result r = run_apps(R"(
        start app --sleep 20 K
        chmod 0 /usr/local/packages/app
        "$ZU" ps --stale | grep "^$pid	" | cut -f2-3
        chmod 0755 /usr/local/packages/app
        kill $pid
    )",
                                       launch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "app\tstale\n");
    EXPECT_NE(r.err.find(": it can no longer read its package.conf: Permission denied"), std::string::npos)
        << r.err;
}

TEST_F(Ps, JudgesAProcessWhoseRecordCannotBeReadByTheTimesOfItsFile)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    if (!kSanitizers.empty())
        GTEST_SKIP() << "not under a sanitizer: its runtime reads memory through the call made to fail";
    sandbox::write_file(conf_path("before"), "K=1\n");
    sandbox::write_file(conf_path("after"), "K=1\n");
    // ps made unable to read another process's memory, as without the
    // right to: what each file's times say, and which were so judged.  A
    // start is known to a clock tick, and a change within a tick or two
    // before it counts as after it: the files were written longer ago.
    sandbox::Launch launch;
    launch.faults = {{SYS_process_vm_readv, EPERM}};
    const sandbox::Result r = run_apps(R"(
        sleep 0.1
        start before --sleep 20 K; before=$pid
        start after --sleep 20 K; after=$pid
        "$ZU" set after K 2
        echo "$before $after"
        "$ZU" ps | grep -E "^($before|$after)	" | cut -f2-3
        kill $before $after
    )",
                                       launch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string pids = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "before\tfresh\nafter\tstale\n");
    const std::string said =
        "judged by the times of their files, as what they read cannot be read from them:";
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    for (const std::string &pid : {pids.substr(0, pids.find(' ')), pids.substr(pids.find(' ') + 1)})
        EXPECT_NE(r.err.find(" " + pid), std::string::npos) << r.err;
}

TEST_F(Ps, NamesTheSystemUnitAndTheUnitInAUsersManager)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    // Cgroups laid out as systemd lays them out, where the machine lets a
    // test make them: a user's manager with a service of its own named
    // like a system one, and a scope.
    std::string top;
    for (const char *hierarchy : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"}) {
        const std::string dir =
            std::string(hierarchy) + "/zupackage-test-" + std::to_string(getpid()) + ".slice";
        if (access((std::string(hierarchy) + "/cgroup.procs").c_str(), W_OK) == 0
            && mkdir(dir.c_str(), 0755) == 0) {
            top = dir;
            break;
        }
    }
    if (top.empty())
        GTEST_SKIP() << "no cgroup can be made here";
    const std::string service = top + "/camera.service", user = top + "/user@1001.service";
    const std::string inside = user + "/app.slice/ssh.service", scope = top + "/session-3.scope";
    for (const std::string &dir : {service, user, user + "/app.slice", inside, scope})
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    sandbox::write_file(conf_path("app"), "K=1\n");
    const std::string script = R"(
        for cgroup in ")" + service
                               + "\" \"" + inside + "\" \"" + scope + R"("; do
            start app --sleep 20 K
            echo $pid >"$cgroup/cgroup.procs"
            pids="$pids $pid"
        done
        "$ZU" ps >/tmp/ps.$$
        for pid in $pids; do grep "^$pid	" /tmp/ps.$$ | cut -f4-5; done
        kill $pids; wait $pids 2>/dev/null; rm /tmp/ps.$$
    )";
    const std::string out = apps_script(script);
    for (const std::string &dir : {service, inside, user + "/app.slice", user, scope, top})
        rmdir(dir.c_str());
    EXPECT_EQ(out, "camera.service\t-\nuser@1001.service\tssh.service\nsession-3.scope\t-\n");
}

TEST_F(Ps, LooksAtManyProcessesBehindALongChainOfLinksInSeconds)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    // 38 links, each a target of 4,000 bytes of "d/..", as long as the
    // kernel takes, and 30 processes that read through them.
    sandbox::make_dirs(kPackages + "/app");
    sandbox::make_dirs(kPackages + "/d");
    sandbox::write_file(kPackages + "/k", "K=1\n");
    std::string climb;
    while (climb.size() < 4000 - 8)
        climb += "d/../";
    for (int i = 0; i < 38; i++) {
        const std::string target = climb + (i == 37 ? "k" : "l" + std::to_string(i + 1));
        ASSERT_EQ(symlink(target.c_str(), (kPackages + "/l" + std::to_string(i)).c_str()), 0);
    }
    ASSERT_EQ(symlink("../l0", conf_path("app").c_str()), 0);
    const std::string out = apps_script(R"(
        for i in $(seq 30); do start app --sleep 30 K; pids="$pids $pid"; done
        begin=$(date +%s%N)
        "$ZU" ps >/tmp/ps.$$
        for pid in $pids; do grep "^$pid	app	fresh	" /tmp/ps.$$; done | wc -l
        echo $(( ($(date +%s%N) - begin) / 1000000 ))
        kill $pids; rm /tmp/ps.$$
    )");
    std::istringstream lines(out);
    int listed = 0, ms = 0;
    lines >> listed >> ms;
    EXPECT_EQ(listed, 30) << out;
    // A bound against a walk made again for each process, not a measure of
    // speed: seconds at most, many more where a sanitizer slows every step.
    EXPECT_LT(ms, kSanitizers.empty() ? 5000 : 60000) << out;
}

TEST_F(Ps, SeesAChangeInTheSameSecondOnAFileSystemOfWholeSeconds)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    // ext4 with 128-byte inodes keeps whole seconds, as FAT and many SD
    // card images do: an image of one, where the machine can mount it.
    const std::string image = kPackages + "/.ext4.img", dir = kPackages + "/app";
    sandbox::make_dirs(dir);
    const std::string make = "truncate -s 8M '" + image + "' && mkfs.ext4 -q -I 128 '" + image
                             + "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + dir + "' 2>/dev/null";
    if (system(make.c_str()) != 0)
        GTEST_SKIP() << "no ext4 image can be mounted here";
    sandbox::write_file(conf_path("app"), "K=old\n");
    const std::string out = apps_script(R"(
        for change in '"$ZU" set app K new' 'printf K=new\\n >/usr/local/packages/app/package.conf'; do
            echo K=old >/usr/local/packages/app/package.conf
            start app --sleep 20 K
            eval "$change"
            "$ZU" ps | grep "^$pid	" | cut -f3
            kill $pid; wait $pid 2>/dev/null
        done
        true
    )");
    (void)!system(("umount '" + dir + "'").c_str());
    EXPECT_EQ(out, "stale\nstale\n");
}

}  // namespace
