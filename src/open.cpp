/* SPDX-License-Identifier: MIT */
/* Opening and reading the library's inputs with plain descriptors: nothing
 * but a regular file is opened, no read blocks, no run of interruptions is
 * retried for ever, no more is read than the file held when it was opened,
 * and holes of a sparse file are skipped rather than read.  What no library
 * can prevent is an open() that its file system never answers (a FUSE
 * server that hangs, a lost network share): the kernel holds the host there
 * until the file system gives up, as it would the host's own open(). */
#include "syscalls.h"
#include "stages.h"

int open_regular_file_at(int dir, const char *path, int flags, struct stat *st)
{
    /* Symbolic links to regular files are followed, as a plain open would. */
    const long path_fd = sys_openat(dir, path, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
    return path_fd < 0 ? static_cast<int>(path_fd) : reopen_regular_file(static_cast<int>(path_fd), st);
}

/* Writes "/proc/thread-self/fd/FD" to BUF, which has room for any FD. */
static void proc_fd_path(char buf[40], int fd)
{
    static const char head[] = "/proc/thread-self/fd/";
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + fd % 10);
        fd /= 10;
    } while (fd > 0);
    char *p = buf;
    for (const char *h = head; *h != '\0'; h++)
        *p++ = *h;
    while (n > 0)
        *p++ = digits[--n];
    *p = '\0';
}

int reopen_regular_file(int path_fd, struct stat *st_out)
{
    return reopen_regular_file_of(path_fd, nullptr, st_out);
}

int reopen_regular_file_of(int path_fd, const struct stat *known, struct stat *st_out)
{
    struct stat st;
    st.st_mode = 0; /* what the system call does not fill, no type */
    st.st_size = 0;
    long fd = 0;
    if (known != nullptr)
        st = *known;
    else
        fd = sys_fstat(path_fd, &st);
    if (fd == 0) {
        fd = NOT_REGULAR;
        if (S_ISREG(st.st_mode)) {
            char path[40];
            proc_fd_path(path, path_fd);
            /* O_NONBLOCK stays for the reads: a file that calls itself
             * regular but blocks (tracefs's trace_pipe) then answers EAGAIN,
             * which ends reading as an error does; a disk file never
             * notices. */
            fd = sys_openat(AT_FDCWD, path, READ_OPEN_FLAGS);
            /* What the path opened must be the file looked at, and so a
             * regular file: anything else was never this thread's. */
            struct stat opened;
            opened.st_mode = 0;
            if (fd >= 0
                && (sys_fstat(static_cast<int>(fd), &opened) != 0 || opened.st_dev != st.st_dev
                    || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode))) {
                sys_close(static_cast<int>(fd));
                fd = NOT_REGULAR;
            }
        }
    }
    sys_close(path_fd);
    if (fd >= 0 && st_out != nullptr)
        *st_out = st;
    return static_cast<int>(fd);
}

void close_file(int fd)
{
    sys_close(fd);
}
