/* SPDX-License-Identifier: MIT */
/* The application name, from the command line the process was started
 * with, and the settings file it names. */
#include "bytes.h"
#include "syscalls.h"
#include "stages.h"

gboolean is_app_name(const char *name, gsize len)
{
    /* The name becomes one component of a path, so anything that is not a
     * plain file name would point elsewhere. */
    if (len == 0 || (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'))))
        return FALSE;
    return bytes::find_either(name, name + len, '/', '\0') == nullptr;
}

gboolean app_name_from_cmdline(const char *cmdline, gsize n_bytes, const char **name, gsize *len)
{
    /* argv[0] must end inside the bytes read; without its NUL it is cut. */
    const char *end = bytes::find(cmdline, cmdline + n_bytes, '\0');
    if (end == nullptr)
        return FALSE;

    /* GLib's basename rule: trailing slashes do not count.  What it gives
     * for "" ("."), a path of slashes ("/"), "x/." and "x/.." is no name. */
    while (end > cmdline && end[-1] == '/')
        end--;
    const char *start = end;
    while (start > cmdline && start[-1] != '/')
        start--;
    if (!is_app_name(start, static_cast<gsize>(end - start)))
        return FALSE;
    *name = start;
    *len = static_cast<gsize>(end - start);
    return TRUE;
}

/* Moves the application name that the first argument in NAME[0, N_BYTES)
 * gives to the start of NAME, NUL-terminated; its length, or 0 for none. */
static gsize keep_app_name(char name[CMDLINE_READ_SIZE], gsize n_bytes)
{
    const char *found;
    gsize len;
    if (!app_name_from_cmdline(name, n_bytes, &found, &len))
        return 0;
    bytes::move(name, found, len);
    name[len] = '\0';
    return len;
}

gsize read_app_name(const char *cmdline_path, char name[CMDLINE_READ_SIZE], gboolean *empty)
{
    if (empty != nullptr)
        *empty = FALSE;
    /* /proc/self rather than /proc/<getpid()> for the process's own: inside
     * a PID namespace whose /proc belongs to the parent, the two name
     * different processes.  It is what it is, so its type goes unchecked;
     * O_NONBLOCK still keeps anything else put there from blocking. */
    const long opened = sys_openat(AT_FDCWD, cmdline_path, READ_OPEN_FLAGS);
    if (opened < 0)
        return 0;
    struct open_file f = {static_cast<int>(opened), 0, SIZE_UNKNOWN}; /* its size says nothing */

    /* Read until argv[0]'s NUL has come or the buffer is full; one read does
     * it for any command line that fits.  A read error gives no name,
     * whatever came before it. */
    const struct settings_source source = descriptor_source(&f);
    gsize n_bytes = 0;
    gssize n;
    while ((n = read_source(&source, name + n_bytes, CMDLINE_READ_SIZE - n_bytes)) > 0) {
        const gboolean complete = bytes::find(name + n_bytes, name + n_bytes + n, '\0') != nullptr;
        n_bytes += static_cast<gsize>(n);
        if (complete || n_bytes == CMDLINE_READ_SIZE)
            break;
    }
    sys_close(f.fd);
    if (empty != nullptr)
        *empty = n == 0 && n_bytes == 0;
    return n < 0 ? 0 : keep_app_name(name, n_bytes);
}

gsize read_exe_name(const char *exe_path, char name[CMDLINE_READ_SIZE])
{
    /* A path that fills the buffer may have been cut. */
    long n = sys_readlinkat(AT_FDCWD, exe_path, name, CMDLINE_READ_SIZE);
    if (n <= 0 || n == CMDLINE_READ_SIZE)
        return 0;
    /* A file replaced or removed since it started (a package upgrade): the
     * kernel marks the link so. */
    static const char deleted[] = " (deleted)";
    constexpr long mark = sizeof deleted - 1;
    if (n > mark && bytes::same(name + n - mark, deleted, mark))
        n -= mark;
    name[n] = '\0';
    return keep_app_name(name, static_cast<gsize>(n) + 1);
}

gsize settings_path(char *buf, gsize size, const char *app, gsize len)
{
    static const char head[] = PACKAGES_DIR "/";
    static const char tail[] = "/package.conf";
    const gsize total = sizeof head - 1 + len + sizeof tail - 1;
    if (total < size) {
        bytes::move(buf, head, sizeof head - 1);
        bytes::move(buf + sizeof head - 1, app, len);
        bytes::move(buf + sizeof head - 1 + len, tail, sizeof tail);
    }
    return total;
}
