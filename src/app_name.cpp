/* SPDX-License-Identifier: MIT */
/* The application name, from the command line the process was started with. */
#include <string.h>
#include <unistd.h>

#include "zupackage-private.h"

/* At most this much of the command line is read; only argv[0] is used. */
static constexpr gsize CMDLINE_READ_SIZE = 512;

gboolean is_app_name(const char *name)
{
    /* The name becomes one component of a path, so anything that is not a
     * plain file name would point elsewhere. */
    return *name != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strchr(name, '/') == nullptr;
}

char *app_name_from_cmdline(const char *bytes, gsize n_bytes)
{
    /* argv[0] must end inside the bytes read; without its NUL it is cut. */
    if (memchr(bytes, '\0', n_bytes) == nullptr)
        return nullptr;

    /* GLib's rule: trailing slashes are ignored; "" gives ".", and a path of
     * slashes gives "/". */
    g_autofree char *name = g_path_get_basename(bytes);
    if (!is_app_name(name))
        return nullptr;

    return static_cast<char *>(g_steal_pointer(&name));
}

char *get_app_name(void)
{
    /* /proc/self rather than /proc/<getpid()>: inside a PID namespace whose
     * /proc belongs to the parent, the two name different processes. */
    int fd = open_regular_file("/proc/self/cmdline");
    if (fd < 0)
        return nullptr;

    /* Read until the buffer is full or the command line ends; a read error
     * gives no name, whatever came before it. */
    char bytes[CMDLINE_READ_SIZE];
    gsize n_bytes = 0;
    gssize n = 0;
    while (n_bytes < sizeof bytes && (n = read_descriptor(&fd, bytes + n_bytes, sizeof bytes - n_bytes)) > 0)
        n_bytes += static_cast<gsize>(n);
    close(fd);
    if (n < 0)
        return nullptr;

    return app_name_from_cmdline(bytes, n_bytes);
}
