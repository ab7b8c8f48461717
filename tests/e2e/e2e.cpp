// SPDX-License-Identifier: MIT
// The end-to-end harness: its options, the private /usr/local/packages that
// every test runs in, and main().
#include "e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace e2e {

const std::string kPackages = "/usr/local/packages";
const std::string kSanitizers = ZU_TEST_SANITIZERS;
const bool kAddressSanitizer = kSanitizers.find("address") != std::string::npos;

namespace {

Programs g_programs = {PROBE_PATH, PROBE_DLOPEN_PATH, LIBRARY_PATH, COMMAND_PATH};
std::vector<std::string> g_emulator;

// What to run can be set from outside, so that this harness, run natively,
// can drive a cross build's programs through an emulator: --probe=PATH,
// --probe-dlopen=PATH, --library=PATH, --command=PATH and
// --emulator=COMMAND, e.g. "qemu-aarch64 -0".
// Takes them out of ARGV; false on any other argument.
bool take_options(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        auto value = [&](const char *option) { return arg.substr(std::strlen(option)); };
        if (arg.rfind("--probe=", 0) == 0)
            g_programs.probe = value("--probe=");
        else if (arg.rfind("--probe-dlopen=", 0) == 0)
            g_programs.probe_dlopen = value("--probe-dlopen=");
        else if (arg.rfind("--library=", 0) == 0)
            g_programs.library = value("--library=");
        else if (arg.rfind("--command=", 0) == 0)
            g_programs.command = value("--command=");
        else if (arg.rfind("--emulator=", 0) == 0) {
            std::istringstream words(value("--emulator="));
            g_emulator.clear();
            for (std::string word; words >> word;)
                g_emulator.push_back(word);
        } else {
            std::fprintf(stderr, "e2e_test: unknown argument %s\n", argv[i]);
            return false;
        }
    }
    return true;
}

class SandboxEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        std::string why = sandbox::enter();
        ASSERT_EQ(why, "") << "cannot set up a private /usr/local/packages";
    }
};

}  // namespace

const Programs &programs()
{
    return g_programs;
}

const std::vector<std::string> &emulator()
{
    return g_emulator;
}

bool machine_root()
{
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 1, outside = 1, count = 0;
    map >> inside >> outside >> count;
    return geteuid() == 0 && inside == 0 && outside == 0 && count == 4294967295UL;
}

std::string conf_path(const std::string &app)
{
    return kPackages + "/" + app + "/package.conf";
}

sandbox::Result run_as(const std::string &exe, const std::string &argv0, const std::vector<std::string> &args,
                       sandbox::Launch launch)
{
    launch.exe = exe;
    launch.emulator = g_emulator;
    launch.argv = {argv0};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    return sandbox::run(launch);
}

sandbox::Result zupackage(const std::vector<std::string> &args, sandbox::Launch launch)
{
    if (launch.timeout_s == sandbox::Launch().timeout_s)
        launch.timeout_s = 20;
    // What it prints depends on the locale's character set: UTF-8, unless
    // the test says otherwise.
    bool locale_given = false;
    for (const std::string &e : launch.env)
        locale_given = locale_given || e.rfind("LC_ALL=", 0) == 0;
    if (!locale_given)
        launch.env.emplace_back("LC_ALL=C.UTF-8");
    return run_as(g_programs.command, g_programs.command, args, std::move(launch));
}

std::string run_script(const std::string &script, sandbox::Launch launch)
{
    launch.exe = "/bin/bash";
    launch.argv = {"bash", "-c", script, "script", g_programs.probe, g_programs.command};
    launch.env.emplace_back("LC_ALL=C.UTF-8");
    const sandbox::Result r = sandbox::run(launch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

const char kAppFunctions[] = R"(
    PROBE=$1 ZU=$2
    start() {
        local name=$1 out n=0
        shift
        out=$(mktemp)
        chmod 666 "$out"
        (exec >"$out"; if [ -n "$FDS" ]; then ulimit -n "$FDS"; fi; exec -a "$name" "$PROBE" "$@") & pid=$!
        until [ -s "$out" ] || ! kill -0 $pid 2>/dev/null || [ $((n += 1)) -gt 2000 ]; do sleep 0.005; done
        rm -f "$out"
    }
    as_user() {
        if [ -n "$MACHINE_ROOT" ]; then
            setpriv --reuid 65534 --regid 65534 --clear-groups "$@"
        else
            "$@"
        fi
    }
)";

sandbox::Result run_apps(const std::string &script, sandbox::Launch launch)
{
    if (machine_root())
        launch.env.emplace_back("MACHINE_ROOT=1");
    launch.exe = "/bin/bash";
    launch.argv = {"bash", "-c", kAppFunctions + script, "script", g_programs.probe, g_programs.command};
    launch.env.emplace_back("LC_ALL=C.UTF-8");
    return sandbox::run(launch);
}

std::string apps_script(const std::string &script, sandbox::Launch launch)
{
    const sandbox::Result r = run_apps(script, std::move(launch));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

std::string outcome(const sandbox::Result &r)
{
    return "status " + std::to_string(r.exit_code) + "\n" + r.out + (r.err.empty() ? "" : "stderr: " + r.err);
}

std::string blocking_regular_file()
{
    // trace_pipe waits until the kernel traces something.  Mounting tracefs
    // takes root outside a user namespace.
    const std::string dir = kPackages + "/.tracefs";
    sandbox::make_dirs(dir);
    if (mount("nodev", dir.c_str(), "tracefs", 0, nullptr) != 0)
        return "";
    return dir + "/trace_pipe";
}

// Whether anything opened PATH (the file itself, not a link to it) while
// RUN ran.
static bool opened_while(const std::string &path, const std::function<void()> &run)
{
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, path.c_str(), IN_OPEN) < 0)
        sandbox::die("watch " + path);
    run();
    char events[4096];
    const ssize_t n = read(watch, events, sizeof events);
    close(watch);
    return n > 0;
}

// A process that waits in open(FIFO, O_WRONLY) for a reader, as a FIFO's
// writer does, and then writes a line.
static pid_t start_fifo_writer(const std::string &fifo)
{
    const pid_t writer = fork();
    if (writer < 0)
        sandbox::die("fork");
    if (writer == 0) {
        alarm(30);
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        // Once released, a write to a FIFO that nobody reads any more ends
        // the writer with SIGPIPE.
        _exit(fd >= 0 && write(fd, "x\n", 2) == 2 ? 0 : 3);
    }
    return writer;
}

// What became of WRITER: "still waiting" if nothing opened FIFO for
// reading since it started (it is then released, and must write its line),
// "released" if something did, "lost" if its line went astray.
static std::string fifo_writer_outcome(pid_t writer, const std::string &fifo)
{
    // A writer that was released has its write behind it within moments.
    int status = 0;
    for (int tries = 0; tries < 40; tries++) {
        if (waitpid(writer, &status, WNOHANG) == writer)
            return "released";
        usleep(5000);
    }
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0)
        sandbox::die("open " + fifo);
    pollfd p = {reader, POLLIN, 0};
    const bool wrote = poll(&p, 1, 10000) == 1;
    close(reader);
    if (waitpid(writer, &status, 0) != writer)
        sandbox::die("waitpid");
    return wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "still waiting" : "lost";
}

// Mounts a devpts of its own at DIR.
static bool mount_private_devpts(const std::string &dir)
{
    sandbox::make_dirs(dir);
    return mount("devpts", dir.c_str(), "devpts", 0, "newinstance,ptmxmode=0666") == 0;
}

bool fifo_and_device_never_opened(const std::string &path, const std::function<void()> &run)
{
    // A FIFO whose writer waits for a reader: an open would release it, and
    // its write, once the reader had closed, would kill it with SIGPIPE.
    EXPECT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
    const pid_t writer = start_fifo_writer(path);
    EXPECT_FALSE(opened_while(path, run)) << "the FIFO was opened";
    EXPECT_EQ(fifo_writer_outcome(writer, path), "still waiting");
    // A device behind the link, as a link to a serial port or a watchdog
    // would be.
    const std::string pts = kPackages + "/.pts";
    if (!mount_private_devpts(pts))
        return false;
    EXPECT_EQ(unlink(path.c_str()), 0) << path;
    EXPECT_EQ(symlink((pts + "/ptmx").c_str(), path.c_str()), 0) << path;
    EXPECT_FALSE(opened_while(pts + "/ptmx", run)) << "the device was opened";
    return true;
}

std::string set_user_id_copy(const std::string &program, const std::string &dir, const std::string &name)
{
    if (!machine_root())
        return "";
    sandbox::make_dirs(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NODEV, "mode=0755") != 0)
        sandbox::die("mount tmpfs on " + dir);
    const std::string path = dir + "/" + name;
    sandbox::write_file(path, file_bytes(program), 0755);
    if (chmod(path.c_str(), 04755) != 0)
        sandbox::die("chmod " + path);
    return path;
}

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in.good() && !in.eof())
        ADD_FAILURE() << "cannot read " << path;
    return bytes.str();
}

std::vector<CaseFile> case_files()
{
    std::vector<CaseFile> cases;
    DIR *dir = opendir(CASES_DIR);
    if (dir == nullptr)
        sandbox::die(std::string("list ") + CASES_DIR);
    for (const dirent *e; (e = readdir(dir)) != nullptr;) {
        const std::string name = e->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) {
            const std::string base = std::string(CASES_DIR) + "/" + name.substr(0, name.size() - 5);
            cases.push_back(
                {name.substr(0, name.size() - 5), file_bytes(base + ".conf"), file_bytes(base + ".expect")});
        }
    }
    closedir(dir);
    std::sort(cases.begin(), cases.end(),
              [](const CaseFile &a, const CaseFile &b) { return a.name < b.name; });
    return cases;
}

std::string unescaped(const std::string &shown)
{
    std::string out;
    for (size_t i = 0; i < shown.size(); i++) {
        if (shown[i] != '\\' || i + 1 == shown.size()) {
            out += shown[i];
            continue;
        }
        const char c = shown[++i];
        if (c == 'x' || c == 'u') {
            const size_t n = c == 'x' ? 2 : 4;
            const unsigned long code = std::stoul(shown.substr(i + 1, n), nullptr, 16);
            i += n;
            if (c == 'x') {
                out += static_cast<char>(code);
            } else {
                char utf8[8];
                out.append(utf8, static_cast<size_t>(g_unichar_to_utf8(static_cast<gunichar>(code), utf8)));
            }
            continue;
        }
        out += c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c == 'e' ? '\x1b' : c;
    }
    return out;
}

std::string probe_escaped(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x20 || c > 0x7e || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string clean_output(const sandbox::Result &r)
{
    EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << ", stderr: " << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

}  // namespace e2e

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!e2e::take_options(argc, argv))
        return 2;
    testing::AddGlobalTestEnvironment(new e2e::SandboxEnvironment);
    return RUN_ALL_TESTS();
}
