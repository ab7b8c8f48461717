/* SPDX-License-Identifier: MIT */
/* Opening and reading the library's two inputs, /proc/self/cmdline and
 * package.conf, with plain descriptors. */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zupackage-private.h"

int open_regular_file(const char *path)
{
    /* O_NONBLOCK keeps open() from waiting on a FIFO or a device put at the
     * path; the type is then checked on the descriptor itself, so nothing
     * can be swapped in between the check and the read.  Symbolic links to
     * regular files are followed, as a plain open would. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;

    struct stat st;
    int flags;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (flags = fcntl(fd, F_GETFL)) < 0
        || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

gssize read_descriptor(void *fd, char *buf, gsize count)
{
    ssize_t n;
    do
        n = read(*static_cast<const int *>(fd), buf, count);
    while (n < 0 && errno == EINTR);
    return n;
}
