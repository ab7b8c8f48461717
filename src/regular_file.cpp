/* Opening the library's two inputs, /proc/self/cmdline and package.conf. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gunixinputstream.h>

#include "zupackage-private.h"

GInputStream *open_regular_stream(const char *path)
{
    /* O_NONBLOCK keeps open() from waiting on a FIFO or a device put at the
     * path; the type is then checked on the descriptor itself, so nothing
     * can be swapped in between the check and the read.  Symbolic links to
     * regular files are followed, as a plain open would. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;

    struct stat st;
    int flags;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (flags = fcntl(fd, F_GETFL)) < 0
        || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        close(fd);
        return nullptr;
    }

    return g_unix_input_stream_new(fd, TRUE);
}
