// SPDX-License-Identifier: MIT
// The private /usr/local/packages of the tests and the benchmark, and the
// launcher that starts programs in it.
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

// Moves the calling process into a mount namespace of its own, where a tmpfs covers /usr/local,
// and launches programs there under chosen ids, limits and failing system calls. enter() has to
// succeed first: it makes the namespace and the empty directory that reset_packages() mounts over,
// and write_file() then fills the tree. run() prepares arguments, environment and in-memory
// standard streams, forks, and lets the child apply each restriction to itself before it executes
// the program. Broken fixtures abort through die(), whereas a setup step that the child checks and
// finds failed ends it with status 126.
extern char **environ;

namespace sandbox {
namespace {

const char kLocal[] = "/usr/local";
const char kPackages[] = "/usr/local/packages";

// Reads errno, so call it straight after the call that failed, before any clean-up can change the
// value.
std::string failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Closes a descriptor on every way out of a scope.
struct Descriptor {
    int fd;
    explicit Descriptor(int fd) : fd(fd) {}
    // A copy would close the same descriptor number twice, perhaps after it had been given to
    // another file.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool write_proc(const char *path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    // The stream buffers the text; flushing here makes a write that the kernel refuses show in the
    // result.
    f.flush();
    return bool(f);
}

/* Mounts a tmpfs on /usr/local and binds each of its old entries back in,
 * so that programs and libraries installed there still work; and, with
 * PACKAGES, an empty /usr/local/packages. */
std::string cover_usr_local(bool packages = true)
{
    // Opened before the mount below: once the tmpfs covers /usr/local, this descriptor is the way
    // back to the old directory.
    Descriptor old(open(kLocal, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (old.fd < 0)
        return failure("open /usr/local");
    std::vector<std::string> names;
    // closedir() closes the descriptor it was given, so the listing gets a duplicate and old.fd
    // stays open for the binds.
    const int listing = dup(old.fd);
    DIR *d = listing >= 0 ? fdopendir(listing) : nullptr;
    if (d == nullptr) {
        const std::string why = failure("list /usr/local");
        if (listing >= 0)
            close(listing);
        return why;
    }
    for (dirent *e; (e = readdir(d)) != nullptr;) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != "packages")
            names.push_back(name);
    }
    closedir(d);

    if (mount("tmpfs", kLocal, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return failure("mount tmpfs on /usr/local");

    for (const std::string &name : names) {
        std::string to = std::string(kLocal) + "/" + name;
        // Goes through the open directory, under the new tmpfs: with descriptor 5, "lib" is
        // reached as /proc/self/fd/5/lib. This needs a mounted /proc.
        std::string from = "/proc/self/fd/" + std::to_string(old.fd) + "/" + name;
        struct stat st;
        if (fstatat(old.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failure("stat " + to);
        // A link is made anew with the same target, since a bind mount would follow it instead.
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlinkat(old.fd, name.c_str(), target, sizeof target - 1);
            if (n < 0)
                return failure("readlink " + to);
            target[n] = '\0';
            if (symlink(target, to.c_str()) != 0)
                return failure("symlink " + to);
            continue;
        }
        // A bind needs an existing target of the same kind, directory or not. If creat() fails,
        // close(-1) fails too, so one test of made covers both.
        int made = S_ISDIR(st.st_mode) ? mkdir(to.c_str(), 0755) : close(creat(to.c_str(), 0644));
        if (made != 0 || mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return failure("bind " + to);
    }

    if (packages && mkdir(kPackages, 0755) != 0)
        return failure("mkdir /usr/local/packages");
    return "";
}

/* Leaves no capability to this process or to what it executes. */
void drop_all_capabilities()
{
    // Reading a capability number that the kernel does not know fails, which ends the loop. The
    // bounding set goes first because dropping from it needs CAP_SETPCAP, which the capset below
    // takes away.
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap) >= 0; cap++)
        prctl(PR_CAPBSET_DROP, cap);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capset, &header, data);
}

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

/* Makes each of FAULTS fail from now on, in this process and whatever it
 * executes.  False if the kernel refuses the filter. */
bool install_faults(const std::vector<Fault> &faults)
{
    auto stmt = [](unsigned short code, unsigned k) { return sock_filter{code, 0, 0, k}; };
    // Goes on to the next instruction if the loaded word equals K, and otherwise jumps over SKIP
    // instructions.
    auto jump_unless = [](unsigned k, unsigned char skip) {
        return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, skip, k};
    };
    auto load = [&stmt](size_t offset) {
        return stmt(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offset));
    };
    std::vector<sock_filter> program = {
        load(offsetof(seccomp_data, arch)),
        /* The system call numbers below are the native ones'. */
        sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 1, 0, kAuditArch},
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // Each fault is a block of its own that loads the call number afresh, since the block before
    // may have left an argument word loaded. A mismatch lands on the next block, so the first
    // matching fault decides.
    for (const Fault &f : faults) {
        const sock_filter fail = stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(f.error));
        program.push_back(load(offsetof(seccomp_data, nr)));
        if (f.arg < 0) {
            program.push_back(jump_unless(static_cast<unsigned>(f.syscall), 1));
            program.push_back(fail);
            continue;
        }
        /* A 64-bit argument is two 32-bit words, the low one first. */
        const size_t arg = offsetof(seccomp_data, args) + 8 * static_cast<size_t>(f.arg);
        // The skips 5, 3 and 1 all lead just past the block's last instruction, the failing
        // return. A value of 0x100000002 matches when the low word is 2 and the high word is 1.
        // Adding an instruction to the block means recounting them.
        program.push_back(jump_unless(static_cast<unsigned>(f.syscall), 5));
        program.push_back(load(arg));
        program.push_back(jump_unless(static_cast<unsigned>(f.value), 3));
        program.push_back(load(arg + 4));
        program.push_back(jump_unless(static_cast<unsigned>(f.value >> 32), 1));
        program.push_back(fail);
    }
    program.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog fprog = {static_cast<unsigned short>(program.size()), program.data()};
    // Without CAP_SYS_ADMIN the kernel takes a filter only from a process that has given up
    // gaining privileges through exec.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
           && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// Takes over FD and closes it. The child's writes moved the shared file offset, so reading has to
// start with a rewind.
std::string slurp(int fd)
{
    std::string bytes;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

}  // namespace

// A fixture that cannot be made must never let a test pass without it.
void die(const std::string &what)
{
    std::fprintf(stderr, "sandbox: %s\n", failure(what).c_str());
    std::abort();
}

// Returns an empty string on success, else what failed.
std::string enter()
{
    // Read before unshare(): in a new user namespace without a map, these calls would give the
    // overflow id instead.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return failure("unshare(CLONE_NEWNS)");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return failure("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        // An unprivileged process may write gid_map only after setgroups is denied. For user 1000
        // the uid map is "0 1000 1": one id, 0 inside and 1000 outside.
        if (!write_proc("/proc/self/setgroups", "deny")
            || !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
            || !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return failure("map the user namespace");
    }
    // Keeps the mounts made from here on from spreading to the namespace this one was copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("make / private");
    return cover_usr_local();
}

void reset_packages()
{
    /* The first reset covers the directory that enter() made; each later
     * one unmounts the tmpfs that the one before it mounted. */
    static bool mounted = false;
    // A lazy unmount works even if something still holds a file open in the old tmpfs.
    if (mounted && umount2(kPackages, MNT_DETACH) != 0)
        die(std::string("unmount ") + kPackages);
    mounted = true;
    if (mount("tmpfs", kPackages, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        die(std::string("mount tmpfs on ") + kPackages);
}

void make_dirs(const std::string &path)
{
    // Makes each prefix in turn: "/usr/local" gives "/usr", then, when no slash is left, the whole
    // path. PATH is expected to be absolute.
    for (size_t slash = 1; slash != std::string::npos;) {
        slash = path.find('/', slash + 1);
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            die("mkdir " + dir);
    }
}

void write_file(const std::string &path, const std::string &bytes, unsigned mode)
{
    make_dirs(path.substr(0, path.rfind('/')));
    // Starting from a new file means that a symbolic link at PATH is replaced rather than written
    // through, and other hard links to the old file keep their contents.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        die("unlink " + path);
    Descriptor f(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (f.fd < 0)
        die("create " + path);
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(f.fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            die("write " + path);
        done += static_cast<size_t>(n);
    }
    // The mode given to open() is cut down by the umask; this sets it exactly.
    if (fchmod(f.fd, mode) != 0)
        die("chmod " + path);
}

Result run(const Launch &launch)
{
    std::vector<std::string> argv_strings = launch.argv;
    std::string exe = launch.exe;
    // With emulator {E, o}, argv {a, b} and exe p, the command is E o a p b, so argv[0] is passed
    // as a word of its own. With tool {T} it is T p b, and argv[0] is dropped. Either way argv
    // must not be empty.
    if (!launch.emulator.empty()) {
        argv_strings = launch.emulator;
        argv_strings.push_back(launch.argv.at(0));
        argv_strings.push_back(launch.exe);
        argv_strings.insert(argv_strings.end(), launch.argv.begin() + 1, launch.argv.end());
        exe = launch.emulator.front();
    } else if (!launch.tool.empty()) {
        argv_strings = launch.tool;
        argv_strings.push_back(launch.exe);
        argv_strings.insert(argv_strings.end(), launch.argv.begin() + 1, launch.argv.end());
        exe = launch.tool.front();
    }

    // These pointers lead into argv_strings, which must not change from here until the exec.
    std::vector<char *> argv;
    for (std::string &s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; e++)
        env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), launch.env.begin(), launch.env.end());
    std::vector<char *> envp;
    for (std::string &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    // Files in memory, unlike pipes, do not fill up and block the program, so the parent can wait
    // for its end before reading. The dup2() copies in the child lose the close-on-exec flag.
    int out = memfd_create("stdout", MFD_CLOEXEC);
    int err = memfd_create("stderr", MFD_CLOEXEC);
    int in = memfd_create("stdin", MFD_CLOEXEC);
    if (out < 0 || err < 0 || in < 0)
        die("memfd_create");
    if (write(in, launch.input.data(), launch.input.size()) != static_cast<ssize_t>(launch.input.size())
        || lseek(in, 0, SEEK_SET) != 0)
        die("write stdin");
    Result result;
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        dup2(in, 0);
        // The file named by output_to must already exist, as it is opened without O_CREAT;
        // result.out then stays empty.
        if (launch.output_to.empty())
            dup2(out, 1);
        else if (int to = open(launch.output_to.c_str(), O_WRONLY); to < 0 || dup2(to, 1) < 0)
            _exit(126);
        dup2(err, 2);
        syscall(SYS_close_range, 3U, ~0U, 0U);
        if (launch.hide_proc
            && (unshare(CLONE_NEWNS) != 0 || mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0))
            _exit(126);
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0)
            _exit(126);
        if (launch.umask >= 0)
            umask(static_cast<mode_t>(launch.umask));
        /* Not by removing the directory: the tmpfs that holds it is shared
         * with this namespace, whose mount on it would go too. */
        if (launch.without_packages
            && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || !cover_usr_local(false).empty()))
            _exit(126);
        // The outer ids are read before unshare() for the same reason as in enter(). With uid 1000
        // launched from id 0, the map is "1000 0 1".
        if (launch.uid >= 0 && launch.own_user_ns) {
            const std::string id = std::to_string(launch.uid);
            const std::string outer_uid = std::to_string(geteuid()), outer_gid = std::to_string(getegid());
            if (unshare(CLONE_NEWUSER) != 0 || !write_proc("/proc/self/setgroups", "deny")
                || !write_proc("/proc/self/uid_map", id + " " + outer_uid + " 1")
                || !write_proc("/proc/self/gid_map", id + " " + outer_gid + " 1"))
                _exit(126);
        } else if (launch.uid >= 0) {
            const auto id = static_cast<uid_t>(launch.uid);
            std::vector<gid_t> groups(launch.groups.begin(), launch.groups.end());
            // The user id changes last, because giving up root also gives up the right to set
            // groups.
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(id) != 0 || setuid(id) != 0)
                _exit(126);
        }
        // Comes after the mounts and id changes above, which need capabilities.
        if (launch.drop_caps)
            drop_all_capabilities();
        // A pending alarm outlives execve, so a program that overruns is ended by SIGALRM unless
        // it handles the signal.
        alarm(launch.timeout_s);
        const rlimit fds = {launch.max_fds, launch.max_fds};
        if (launch.max_fds != 0 && setrlimit(RLIMIT_NOFILE, &fds) != 0)
            _exit(126);
        const rlimit bytes = {launch.max_bytes, launch.max_bytes};
        if (launch.max_bytes != 0 && setrlimit(RLIMIT_AS, &bytes) != 0)
            _exit(126);
        // The filter binds this process too, so it is installed after the steps above; the calls
        // below, the exec included, are already subject to the faults.
        if (!launch.faults.empty() && !install_faults(launch.faults))
            _exit(126);
        if (launch.new_pid_ns) {
            if (unshare(CLONE_NEWPID) != 0)
                _exit(126);
            // unshare(CLONE_NEWPID) moves only later children, so a second fork is needed; its
            // child is process 1 of the new namespace and goes on to the exec. A proc mount shows
            // the namespace of whoever mounts it, hence it is made there.
            pid_t init = fork();
            if (init == 0 && launch.own_proc
                && (unshare(CLONE_NEWNS) != 0
                    || mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV, nullptr) != 0))
                _exit(126);
            if (init != 0) {
                int init_status = 0;
                if (init < 0 || waitpid(init, &init_status, 0) < 0)
                    _exit(126);
                // Dies of the same signal, so that the outer waitpid() reports it as if the
                // program had been its direct child.
                if (WIFSIGNALED(init_status))
                    raise(WTERMSIG(init_status));
                _exit(WEXITSTATUS(init_status));
            }
        }
        execvpe(exe.c_str(), argv.data(), envp.data());
        // Reached only if the exec failed. _exit() skips the exit handlers and stdio buffers
        // copied from the parent.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            die("waitpid");
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.out = slurp(out);
    result.err = slurp(err);
    close(in);
    return result;
}

}  // namespace sandbox
