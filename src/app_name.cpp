/* The application name, from the command line the process was started with. */
#include <string.h>

#include "zupackage-private.h"

/* At most this much of the command line is read; only argv[0] is used. */
static constexpr gsize CMDLINE_READ_SIZE = 512;

char *app_name_from_cmdline(const char *bytes, gsize n_bytes)
{
    /* argv[0] must end inside the bytes read; without its NUL it is cut. */
    if (memchr(bytes, '\0', n_bytes) == nullptr)
        return nullptr;

    /* GLib's rule: trailing slashes are ignored; "" gives ".", and a path of
     * slashes gives "/".  The name becomes one component of a path, so
     * anything that is not a plain file name would point elsewhere. */
    g_autofree char *name = g_path_get_basename(bytes);
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/') != nullptr)
        return nullptr;

    return static_cast<char *>(g_steal_pointer(&name));
}

int get_app_name(char **name_out)
{
    /* /proc/self rather than /proc/<getpid()>: inside a PID namespace whose
     * /proc belongs to the parent, the two name different processes. */
    g_autoptr(GInputStream) stream = open_regular_stream("/proc/self/cmdline");
    if (stream == nullptr)
        return 0;

    char bytes[CMDLINE_READ_SIZE];
    gsize n_bytes = 0;
    gboolean read_ok = g_input_stream_read_all(stream, bytes, sizeof bytes, &n_bytes, nullptr, nullptr);
    g_input_stream_close(stream, nullptr, nullptr);
    if (!read_ok)
        return 0;

    char *name = app_name_from_cmdline(bytes, n_bytes);
    if (name == nullptr)
        return 0;

    *name_out = name;
    return 1;
}
