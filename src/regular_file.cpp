/* SPDX-License-Identifier: MIT */
/* Opening and reading the library's inputs with plain descriptors, so that
 * nothing can make the host process wait: no open or read blocks, and no
 * run of interruptions is retried for ever. */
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
    /* O_NONBLOCK keeps open() from waiting on a FIFO or a device put at the
     * path, and stays for the reads: a file that calls itself regular but
     * blocks (tracefs's trace_pipe) then answers EAGAIN, which ends reading
     * as an error does; a file on a disk never notices.  The type is checked
     * on the descriptor itself, so nothing can be swapped in between the
     * check and the read.  Symbolic links to regular files are followed, as
     * a plain open would. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    return keep_regular_file(fd, size);
}

int keep_regular_file(int fd, gsize *size)
{
    struct stat st;
    const int error = fstat(fd, &st) != 0 ? errno : 0;
    if (error != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = error;
        return -1;
    }
    if (size != nullptr)
        *size = static_cast<gsize>(st.st_size);
    return fd;
}

gssize read_descriptor(void *fd, char *buf, gsize count)
{
    return read(*static_cast<const int *>(fd), buf, count);
}

gssize read_source(settings_source_fn read_fn, void *source, char *buf, gsize count)
{
    for (int interrupted = 0;;) {
        const gssize n = read_fn(source, buf, count);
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
