/* SPDX-License-Identifier: MIT */
/* ps: the running processes that have the library loaded, and whether the
 * settings each read at its start are still those of its package.conf: the
 * library reads the file once, so a change shows only after a restart. */
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zupackage-tool.h"

/* Whether a line of /proc/PID/maps maps the library: a file named
 * libzupackage.so.1 or libzupackage.so.1.*, deleted since or not. */
static gboolean maps_library(const char *line, gsize len)
{
    static const char deleted[] = " (deleted)";
    const char *end = line + len;
    if (len >= sizeof deleted - 1 && memcmp(end - (sizeof deleted - 1), deleted, sizeof deleted - 1) == 0)
        end -= sizeof deleted - 1;
    const char *name = end;
    while (name > line && name[-1] != '/')
        name--;
    if (name == line)
        return FALSE; /* no path: an anonymous mapping */
    static const char library[] = "libzupackage.so.1";
    const gsize n = static_cast<gsize>(end - name);
    return n >= sizeof library - 1 && memcmp(name, library, sizeof library - 1) == 0
           && (n == sizeof library - 1 || name[sizeof library - 1] == '.');
}

/* Whether the process PID has the library mapped; FALSE with errno set when
 * its maps cannot be read (0 when it has not). */
static gboolean has_library(const char *pid)
{
    g_autofree char *path = g_strconcat("/proc/", pid, "/maps", nullptr);
    g_autofree char *maps = nullptr;
    gsize size = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(path, &maps, &size, &error)) {
        const gboolean denied = error->code == G_FILE_ERROR_ACCES || error->code == G_FILE_ERROR_PERM;
        errno = denied ? EACCES : ESRCH; /* ESRCH: it has gone meanwhile */
        return FALSE;
    }
    for (const char *at = maps; at < maps + size;) {
        const char *lf = static_cast<const char *>(memchr(at, '\n', static_cast<gsize>(maps + size - at)));
        const char *end = lf != nullptr ? lf : maps + size;
        if (maps_library(at, static_cast<gsize>(end - at)))
            return TRUE;
        at = end + 1;
    }
    errno = 0;
    return FALSE;
}

/* When the process PID started, in nanoseconds of CLOCK_REALTIME, or -1.
 * /proc/PID/stat counts clock ticks since boot (CLOCK_BOOTTIME), so the
 * time of the boot is the clocks' difference now: whole seconds, as
 * /proc/stat's btime has them, could not tell a start 0.3 s after a change. */
static gint64 start_time(const char *pid)
{
    g_autofree char *path = g_strconcat("/proc/", pid, "/stat", nullptr);
    g_autofree char *stat = nullptr;
    if (!g_file_get_contents(path, &stat, nullptr, nullptr))
        return -1;
    /* The command name, in parentheses, may hold anything: the fields
     * that count come after its last ')'.  starttime is field 22. */
    const char *at = strrchr(stat, ')');
    for (int field = 2; at != nullptr && field < 22; field++)
        at = strchr(at + 1, ' ');
    if (at == nullptr)
        return -1;
    const gint64 ticks = g_ascii_strtoll(at + 1, nullptr, 10);
    struct timespec real;
    struct timespec boot;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const gint64 booted =
        (real.tv_sec - boot.tv_sec) * G_GINT64_CONSTANT(1000000000) + (real.tv_nsec - boot.tv_nsec);
    return booted + ticks * G_GINT64_CONSTANT(1000000000) / sysconf(_SC_CLK_TCK);
}

static gint64 nanoseconds(const struct timespec &t)
{
    return t.tv_sec * G_GINT64_CONSTANT(1000000000) + t.tv_nsec;
}

/* When what ST describes last changed: its contents, or it, replaced or not. */
static gint64 changed(const struct stat &st)
{
    return MAX(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim));
}

/* The state of the settings of APP in the process PID, started at START:
 * "fresh", "stale" (its package.conf, or the link to it, changed since),
 * "gone" (there is none now), or "unknown" (it cannot be looked at).  Its
 * package.conf is the one that process reads, through its own root. */
static const char *settings_state(const char *pid, const char *app, gint64 start)
{
    g_autofree char *root = g_strconcat("/proc/", pid, "/root", nullptr);
    const int root_fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0 || start < 0) {
        if (root_fd >= 0)
            close(root_fd);
        return "unknown";
    }
    g_autofree char *path = app_settings_path(app);
    gsize size;
    const int fd = open_regular_file_in_root(root_fd, path, &size);
    const int error = errno;
    struct stat target;
    const gboolean have = fd >= 0 && fstat(fd, &target) == 0;
    if (fd >= 0)
        close(fd);
    /* A link replaced to point elsewhere changes the settings too. */
    g_autofree char *name = nullptr;
    const int dir = resolve_in_root(root_fd, path, FALSE, &name);
    struct stat link;
    const gboolean have_link = dir >= 0 && fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) == 0;
    if (dir >= 0)
        close(dir);
    close(root_fd);
    if (!have)
        return error == ENOENT || error == ENOTDIR || error == 0 ? "gone" : "unknown";
    const gint64 last = MAX(changed(target), have_link ? changed(link) : 0);
    return last > start ? "stale" : "fresh";
}

/* Whether the process PID runs in secure mode (set-user-ID, set-group-ID,
 * file capabilities), as AT_SECURE in its auxiliary vector says. */
static gboolean runs_in_secure_mode(const char *pid)
{
    g_autofree char *path = g_strconcat("/proc/", pid, "/auxv", nullptr);
    g_autofree char *auxv = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path, &auxv, &size, nullptr))
        return FALSE;
    unsigned long entry[2]; /* type, value */
    for (gsize at = 0; at + sizeof entry <= size; at += sizeof entry) {
        memcpy(entry, auxv + at, sizeof entry);
        if (entry[0] == AT_NULL)
            break;
        if (entry[0] == AT_SECURE)
            return entry[1] != 0;
    }
    return FALSE;
}

/* The name the library took for the process PID, by the library's own
 * rules: its argv[0]'s, or in secure mode its executable's.  Its length
 * in NAME, or 0 for none. */
static gsize process_app_name(const char *pid, char name[CMDLINE_READ_SIZE])
{
    g_autofree char *exe = g_strconcat("/proc/", pid, "/exe", nullptr);
    if (runs_in_secure_mode(pid))
        return read_exe_name(exe, name);
    g_autofree char *cmdline = g_strconcat("/proc/", pid, "/cmdline", nullptr);
    return read_app_name(cmdline, name);
}

static int compare_pids(gconstpointer a, gconstpointer b)
{
    const gint64 x = g_ascii_strtoll(*static_cast<char *const *>(a), nullptr, 10);
    const gint64 y = g_ascii_strtoll(*static_cast<char *const *>(b), nullptr, 10);
    return (x > y) - (x < y);
}

/* The names of /proc's process directories, by PID. */
static GPtrArray *process_ids(void)
{
    GPtrArray *pids = g_ptr_array_new_with_free_func(g_free);
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return pids;
    for (const dirent *e; (e = readdir(proc)) != nullptr;) {
        gboolean digits = e->d_name[0] != '\0';
        for (const char *c = e->d_name; digits && *c != '\0'; c++)
            digits = isdigit(static_cast<guchar>(*c));
        if (digits)
            g_ptr_array_add(pids, g_strdup(e->d_name));
    }
    closedir(proc);
    g_ptr_array_sort(pids, compare_pids);
    return pids;
}

int command_ps(const options &o)
{
    if (o.n_operands != 0)
        return usage_error("too many arguments");
    g_autoptr(GPtrArray) pids = process_ids();
    if (pids->len == 0) {
        say(stderr, "zupackage: /proc: no processes to be seen");
        return STATUS_TROUBLE;
    }
    guint unreadable = 0;
    g_autoptr(GString) line = g_string_new(nullptr);
    for (guint i = 0; i < pids->len; i++) {
        const char *pid = static_cast<const char *>(pids->pdata[i]);
        if (!has_library(pid)) {
            unreadable += errno == EACCES ? 1 : 0;
            continue;
        }
        char name[CMDLINE_READ_SIZE];
        const gsize len = process_app_name(pid, name);
        const char *state = len == 0 ? "no name" : settings_state(pid, name, start_time(pid));
        if (o.stale && strcmp(state, "stale") != 0 && strcmp(state, "gone") != 0)
            continue;
        g_string_printf(line, "%s\t", pid);
        if (len != 0)
            append_escaped(line, name, len);
        else
            g_string_append_c(line, '-');
        g_string_append_printf(line, "\t%s\n", state);
        (void)fwrite(line->str, 1, line->len, stdout); /* a failed write shows in flush_output */
    }
    if (unreadable != 0)
        say(stdout, "%u process%s not looked at: %s maps cannot be read (another user's, without privilege)",
            unreadable, unreadable == 1 ? "" : "es", unreadable == 1 ? "its" : "their");
    return flush_output() ? STATUS_OK : STATUS_TROUBLE;
}
