/* SPDX-License-Identifier: MIT */
/* Opening and reading the library's inputs with plain descriptors, so that
 * nothing can make the host process wait: nothing but a regular file is
 * opened, no read blocks, no run of interruptions is retried for ever, and
 * holes of a sparse file are skipped rather than read. */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zupackage-private.h"

/* The first read of a file that says it is empty, such as a proc file. */
static constexpr gsize SMALL_READ_SIZE = 1024;
/* The first read of a large file; a line longer than that doubles it. */
static constexpr gsize MAX_FIRST_READ_SIZE = 64 * gsize{1024};

int open_regular_file(const char *path, gsize *size)
{
    /* Symbolic links to regular files are followed, as a plain open would. */
    const int path_fd = open(path, O_PATH | O_CLOEXEC);
    if (path_fd < 0)
        return -1;
    return reopen_regular_file(path_fd, size);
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

int reopen_regular_file(int path_fd, gsize *size)
{
    struct stat st;
    int error = fstat(path_fd, &st) != 0 ? errno : 0;
    int fd = -1;
    if (error == 0 && S_ISREG(st.st_mode)) {
        char path[32];
        proc_fd_path(path, path_fd);
        /* O_NONBLOCK stays for the reads: a file that calls itself regular
         * but blocks (tracefs's trace_pipe) then answers EAGAIN, which ends
         * reading as an error does; a file on a disk never notices. */
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        error = fd < 0 ? errno : 0;
    }
    close(path_fd);
    errno = error;
    if (fd >= 0 && size != nullptr)
        *size = static_cast<gsize>(st.st_size);
    return fd;
}

static gssize read_descriptor(void *fd, char *buf, gsize count)
{
    return read(*static_cast<const int *>(fd), buf, count);
}

/* Past a hole at the file position of *FD: lseek(SEEK_DATA) from there,
 * which lands where it stands when it stands in data; ENXIO says that no
 * data follows.  A file that cannot tell (a pipe) is read as it comes. */
static gboolean skip_descriptor_hole(void *fd)
{
    const int d = *static_cast<const int *>(fd);
    const off_t at = lseek(d, 0, SEEK_CUR);
    return at < 0 || lseek(d, at, SEEK_DATA) >= 0 || errno != ENXIO;
}

struct settings_source descriptor_source(int *fd)
{
    return {read_descriptor, skip_descriptor_hole, fd};
}

gssize read_source(const struct settings_source *source, char *buf, gsize count)
{
    for (int interrupted = 0;;) {
        const gssize n = source->read(source->data, buf, count);
        if (n >= 0 || errno != EINTR || ++interrupted == READ_INTERRUPTIONS_MAX)
            return n;
    }
}

gsize first_read_size(gsize size)
{
    if (size == 0)
        return SMALL_READ_SIZE;
    return size < MAX_FIRST_READ_SIZE ? size + 1 : MAX_FIRST_READ_SIZE;
}
