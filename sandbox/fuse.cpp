// SPDX-License-Identifier: MIT
// A FUSE file system of the tests' own, served by a child process straight
// over /dev/fuse (no libfuse): one file whose reads never end, one whose
// reads are never answered, or nothing that ever answers, for the cases
// that no disk file can make.
#include "sandbox.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace sandbox {
namespace {

constexpr uint64_t kRoot = FUSE_ROOT_ID;
constexpr uint64_t kFile = 2;
// What the endless file says it holds, and gives again and again; and
// the size of the unread one.
constexpr uint64_t kFileSize = uint64_t{1} << 40;
constexpr uint64_t kUnreadSize = 1 << 16;
const char kPattern[] = "k=v\n";
constexpr size_t kPatternSize = sizeof kPattern - 1;

fuse_attr attr_of(uint64_t node, FuseMode mode)
{
    fuse_attr a = {};
    a.ino = node;
    a.mode = node == kRoot ? S_IFDIR | 0755 : mode == FuseMode::Endless ? S_IFREG | 0644 : S_IFREG | 0755;
    a.nlink = node == kRoot ? 2 : 1;
    a.size = node == kRoot ? 0 : mode == FuseMode::Endless ? kFileSize : kUnreadSize;
    a.blksize = 4096;
    return a;
}

// Replies to request UNIQUE with ERROR (a negative errno, or 0) and BODY.
void reply(int fd, uint64_t unique, int error, const void *body = nullptr, size_t size = 0)
{
    std::vector<char> out(sizeof(fuse_out_header) + size);
    fuse_out_header header = {static_cast<uint32_t>(out.size()), error, unique};
    std::memcpy(out.data(), &header, sizeof header);
    if (size != 0)
        std::memcpy(out.data() + sizeof header, body, size);
    (void)!write(fd, out.data(), out.size());
}

// Answers the requests on FD until the file system is unmounted: for
// Unread, every name is the one file, which can be opened and mapped and
// whose reads are never answered.
[[noreturn]] void serve(int fd, FuseMode mode)
{
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 20));
    // The file's bytes from any offset, as far as one read can ask.
    std::string pattern;
    while (pattern.size() < (1 << 20) + kPatternSize)
        pattern += kPattern;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
            _exit(0); /* ENODEV: unmounted */
        fuse_in_header in;
        std::memcpy(&in, buf.data(), sizeof in);
        const char *arg = buf.data() + sizeof in;
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init;
            std::memcpy(&init, arg, sizeof init);
            fuse_init_out out = {};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = init.max_readahead;
            out.max_write = 1 << 20;
            out.time_gran = 1;
            reply(fd, in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP: {
            if (in.nodeid != kRoot || (mode == FuseMode::Endless && std::strcmp(arg, "file") != 0)) {
                reply(fd, in.unique, -ENOENT);
                break;
            }
            fuse_entry_out out = {};
            out.nodeid = kFile;
            out.generation = 1;
            out.entry_valid = out.attr_valid = 3600;
            out.attr = attr_of(kFile, mode);
            reply(fd, in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_GETATTR: {
            fuse_attr_out out = {};
            out.attr_valid = 3600;
            out.attr = attr_of(in.nodeid, mode);
            reply(fd, in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_OPEN: {
            // Endless: past the page cache, every read comes here.
            // Unread: through it, so that the file can be mapped.
            fuse_open_out out = {};
            out.fh = 1;
            out.open_flags = mode == FuseMode::Endless ? FOPEN_DIRECT_IO : 0;
            reply(fd, in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_READ: {
            if (mode == FuseMode::Unread)
                break; /* never answered */
            fuse_read_in read_in;
            std::memcpy(&read_in, arg, sizeof read_in);
            const size_t size = std::min<size_t>(read_in.size, pattern.size() - kPatternSize);
            reply(fd, in.unique, 0, pattern.data() + read_in.offset % kPatternSize, size);
            break;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            break; /* no reply */
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_ACCESS:
            reply(fd, in.unique, 0);
            break;
        case FUSE_DESTROY:
            reply(fd, in.unique, 0);
            _exit(0);
        default:
            reply(fd, in.unique, -ENOSYS);
        }
    }
}

}  // namespace

pid_t mount_fuse(const std::string &dir, FuseMode mode, std::string *why)
{
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
        return -1;
    }
    const std::string options = "fd=" + std::to_string(fd)
                                + ",rootmode=40755,user_id=" + std::to_string(getuid())
                                + ",group_id=" + std::to_string(getgid()) + ",allow_other";
    if (mount("zupackage-test", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        *why = "cannot mount FUSE on " + dir + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    const pid_t server = fork();
    if (server < 0)
        die("fork");
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (mode != FuseMode::Silent)
            serve(fd, mode);
        // Silent: holds the device, so that the file system stays, and
        // answers nothing, not even the kernel's first request.
        for (;;)
            pause();
    }
    close(fd);
    return server;
}

void unmount_fuse(const std::string &dir, pid_t server)
{
    // The server's end of the device closes with it, which aborts every
    // request still waiting; then the mount can go.
    kill(server, SIGKILL);
    while (waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (umount2(dir.c_str(), MNT_DETACH) != 0)
        die("unmount " + dir);
}

}  // namespace sandbox
