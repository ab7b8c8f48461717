/* SPDX-License-Identifier: MIT */
/* Opening and reading the library's inputs with plain descriptors, so that
 * nothing can make the host process wait: nothing but a regular file is
 * opened, no read blocks, no run of interruptions is retried for ever, and
 * holes of a sparse file are skipped rather than read. */
#include "syscalls.h"
#include "zupackage-private.h"

int open_regular_file_at(int dir, const char *path, int flags, struct stat *st)
{
    /* Symbolic links to regular files are followed, as a plain open would. */
    const long path_fd = sys_openat(dir, path, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
    return path_fd < 0 ? static_cast<int>(path_fd) : reopen_regular_file(static_cast<int>(path_fd), st);
}

/* Writes "/proc/self/fd/FD" to BUF, which has room for any FD. */
static void proc_fd_path(char buf[32], int fd)
{
    static const char head[] = "/proc/self/fd/";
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
    struct stat st;
    st.st_mode = 0; /* what the system call does not fill, no type */
    st.st_size = 0;
    long fd = sys_fstat(path_fd, &st);
    if (fd == 0) {
        fd = NOT_REGULAR;
        if (S_ISREG(st.st_mode)) {
            char path[32];
            proc_fd_path(path, path_fd);
            /* O_NONBLOCK stays for the reads: a file that calls itself
             * regular but blocks (tracefs's trace_pipe) then answers EAGAIN,
             * which ends reading as an error does; a disk file never
             * notices. */
            fd = sys_openat(AT_FDCWD, path, READ_OPEN_FLAGS);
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

static gssize read_descriptor(void *fd, char *buf, gsize count)
{
    return sys_read(*static_cast<const int *>(fd), buf, count);
}

/* Past a hole at the file position of *FD: lseek(SEEK_DATA) from there,
 * which lands where it stands when it stands in data; ENXIO says that no
 * data follows.  A file that cannot tell (a pipe) is read as it comes. */
static gboolean skip_descriptor_hole(void *fd)
{
    const int d = *static_cast<const int *>(fd);
    const long at = sys_lseek(d, 0, SEEK_CUR);
    return at < 0 || sys_lseek(d, at, SEEK_DATA) != -ENXIO;
}

struct settings_source descriptor_source(int *fd)
{
    return {read_descriptor, skip_descriptor_hole, fd};
}

gssize read_source(const struct settings_source *source, char *buf, gsize count)
{
    for (int interrupted = 0;;) {
        const gssize n = source->read(source->data, buf, count);
        if (n != -EINTR || ++interrupted == READ_INTERRUPTIONS_MAX)
            return n;
    }
}
