/* SPDX-License-Identifier: MIT */
/* ps: the running processes that have the library loaded, and whether the
 * settings each read at its start are still those of its package.conf: the
 * library reads the file once, so a change shows only after a restart. */
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

/* Whether the maps file PATH maps the library; FALSE with errno set when it
 * cannot be read, 0 when it does not. */
static gboolean maps_file_has_library(const char *path, gboolean *empty)
{
    g_autofree char *maps = nullptr;
    gsize size = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(path, &maps, &size, &error)) {
        errno = error->code == G_FILE_ERROR_ACCES  ? EACCES
                : error->code == G_FILE_ERROR_PERM ? EPERM
                                                   : ESRCH; /* it has gone meanwhile */
        return FALSE;
    }
    *empty = size == 0;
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

/* Whether the process PID has the library mapped; FALSE with errno set when
 * its maps cannot be read (0 when it has not).  A process whose main thread
 * has exited shows empty maps and command line of its own: a thread's show
 * them.  In *FILES, where its files are: /proc/PID, or a thread's. */
static gboolean has_library(const char *pid, char **files)
{
    *files = g_strconcat("/proc/", pid, nullptr);
    g_autofree char *path = g_strconcat(*files, "/maps", nullptr);
    gboolean empty = FALSE;
    if (maps_file_has_library(path, &empty))
        return TRUE;
    if (errno != 0 || !empty)
        return FALSE;
    g_autofree char *tasks = g_strconcat("/proc/", pid, "/task", nullptr);
    DIR *dir = opendir(tasks);
    if (dir == nullptr)
        return FALSE;
    gboolean found = FALSE;
    for (const dirent *e; !found && (e = readdir(dir)) != nullptr;) {
        if (e->d_name[0] == '.')
            continue;
        g_autofree char *task = g_strconcat(tasks, "/", e->d_name, nullptr);
        g_autofree char *task_maps = g_strconcat(task, "/maps", nullptr);
        gboolean task_empty = FALSE;
        found = maps_file_has_library(task_maps, &task_empty);
        if (found) {
            g_free(*files);
            *files = static_cast<char *>(g_steal_pointer(&task));
        }
    }
    closedir(dir);
    errno = 0;
    return found;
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
    const gint64 booted = nanoseconds(real) - nanoseconds(boot);
    return booted + ticks * G_GINT64_CONSTANT(1000000000) / sysconf(_SC_CLK_TCK);
}

/* How much earlier than a process's start a change still counts as after
 * it: its start is known to a clock tick, and file times come from the
 * kernel's coarse clock, which lags by up to a tick of its own.  A change
 * just before a start then shows as stale (a restart too many), never one
 * just after it as fresh (a device running old settings). */
static gint64 start_margin(void)
{
    return G_GINT64_CONSTANT(1000000000) / sysconf(_SC_CLK_TCK) + 10 * G_GINT64_CONSTANT(1000000);
}

/* The systemd unit of the process PID: the last component of its cgroup's
 * path (on the unified hierarchy, or on name=systemd) that ends in
 * ".service" or ".scope"; NULL for none. */
static char *unit_of(const char *pid)
{
    g_autofree char *path = g_strconcat("/proc/", pid, "/cgroup", nullptr);
    g_autofree char *cgroups = nullptr;
    if (!g_file_get_contents(path, &cgroups, nullptr, nullptr))
        return nullptr;
    g_auto(GStrv) lines = g_strsplit(cgroups, "\n", -1);
    char *unit = nullptr;
    for (guint i = 0; unit == nullptr && lines[i] != nullptr; i++) {
        /* ID:CONTROLLERS:PATH, "0::" on the unified hierarchy. */
        const char *controllers = strchr(lines[i], ':');
        const char *cgroup = controllers != nullptr ? strchr(controllers + 1, ':') : nullptr;
        if (cgroup == nullptr)
            continue;
        const gsize n = static_cast<gsize>(cgroup - controllers - 1);
        if (!(n == 0 || (n == 12 && memcmp(controllers + 1, "name=systemd", 12) == 0)))
            continue;
        g_auto(GStrv) parts = g_strsplit(cgroup + 1, "/", -1);
        for (guint j = g_strv_length(parts); unit == nullptr && j-- > 0;)
            if (g_str_has_suffix(parts[j], ".service") || g_str_has_suffix(parts[j], ".scope"))
                unit = g_strdup(parts[j]);
    }
    return unit;
}

/* What ps finds of a process's file: its state, and whether it, or the
 * way to it, changed since the process started. */
struct finding {
    file_state state;
    gboolean changed;
};

/* The state of APP's package.conf in the process whose files are in FILES,
 * started at START, as that file is now, through the process's own root;
 * and whether the file, or a directory or link from the package directory
 * down to it, changed since the start: a link switched there (ln -sfn), a
 * directory renamed into place, a link further down retargeted all change
 * something on the way.  A file that is not there, with a package
 * directory that has not changed since the start, was never there. */
static finding find_settings(const char *files, const char *app, gint64 start)
{
    g_autofree char *root_path = g_strconcat(files, "/root", nullptr);
    g_auto(owned_fd) root = open(root_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || start < 0)
        return {FILE_UNREADABLE, FALSE};
    const gint64 since = start - start_margin();
    g_autofree char *path = app_settings_path(app);
    /* From the application's entry in the packages directory on. */
    g_auto(resolved) r = RESOLVED_NONE;
    const int status = resolve_path(root, path, PACKAGES_DIR, 0, &r);
    if (status == -ENOENT || status == -ENOTDIR) {
        /* No package directory now: taken away, if its parent changed. */
        g_autofree char *packages = g_strconcat(root_path, PACKAGES_DIR, nullptr);
        struct stat st;
        if (stat(packages, &st) != 0)
            return {FILE_UNREADABLE, FALSE};
        return {FILE_MISSING, nanoseconds(st.st_mtim) > since};
    }
    if (status < 0)
        return {state_of_error(-status), FALSE};
    if (r.file < 0)
        return {FILE_MISSING, r.changed > since};
    return {S_ISREG(r.st.st_mode) ? FILE_READ : FILE_NOT_REGULAR, r.changed > since};
}

/* What find_settings_in_time looks at. */
struct settings_question {
    const char *files;
    const char *app;
    gint64 start;
};

/* find_settings for a settings_question, as an exit status. */
static int find_settings_now(void *user)
{
    const settings_question &q = *static_cast<const settings_question *>(user);
    const finding f = find_settings(q.files, q.app, q.start);
    return f.state * 2 + (f.changed ? 1 : 0);
}

/* find_settings in a child that ps does not wait on for more than
 * ANSWER_WAIT_MS: a file system that never answers holds the child, which
 * is then killed, and the file is FILE_UNANSWERED. */
static finding find_settings_in_time(const char *files, const char *app, gint64 start)
{
    settings_question q = {files, app, start};
    const int answer = run_in_time(find_settings_now, &q);
    if (answer < 0 || answer / 2 > FILE_REFUSED)
        return {FILE_UNANSWERED, FALSE};
    return {static_cast<file_state>(answer / 2), answer % 2 != 0};
}

/* Whether the process whose files are in FILES runs in secure mode
 * (set-user-ID, set-group-ID, file capabilities), as AT_SECURE in its
 * auxiliary vector says. */
static gboolean runs_in_secure_mode(const char *files)
{
    g_autofree char *path = g_strconcat(files, "/auxv", nullptr);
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

/* The name the library took for the process whose files are in FILES, by
 * the library's own rules: its argv[0]'s, or in secure mode its
 * executable's.  Its length in NAME, or 0 for none. */
static gsize process_app_name(const char *files, char name[CMDLINE_READ_SIZE])
{
    g_autofree char *exe = g_strconcat(files, "/exe", nullptr);
    if (runs_in_secure_mode(files))
        return read_exe_name(exe, name);
    g_autofree char *cmdline = g_strconcat(files, "/cmdline", nullptr);
    return read_app_name(cmdline, name);
}

static int compare_pids(gconstpointer a, gconstpointer b)
{
    const gint64 x = g_ascii_strtoll(*static_cast<char *const *>(a), nullptr, 10);
    const gint64 y = g_ascii_strtoll(*static_cast<char *const *>(b), nullptr, 10);
    return (x > y) - (x < y);
}

/* The names of /proc's process directories, by PID; NULL, having said why,
 * when /proc cannot be listed, to its end. */
static GPtrArray *process_ids(void)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        say(stderr, "zupackage: /proc: %s", g_strerror(errno));
        return nullptr;
    }
    g_autoptr(GPtrArray) pids = g_ptr_array_new_with_free_func(g_free);
    errno = 0;
    for (const dirent *e; (e = readdir(proc)) != nullptr; errno = 0) {
        gboolean digits = e->d_name[0] != '\0';
        for (const char *c = e->d_name; digits && *c != '\0'; c++)
            digits = isdigit(static_cast<guchar>(*c));
        if (digits)
            g_ptr_array_add(pids, g_strdup(e->d_name));
    }
    const int error = errno;
    closedir(proc);
    if (error != 0) {
        say(stderr, "zupackage: /proc: %s", g_strerror(error));
        return nullptr;
    }
    g_ptr_array_sort(pids, compare_pids);
    return static_cast<GPtrArray *>(g_steal_pointer(&pids));
}

int command_ps(const invocation &in)
{
    g_autoptr(GPtrArray) pids = process_ids();
    if (pids == nullptr)
        return STATUS_TROUBLE;
    if (pids->len == 0) {
        say(stderr, "zupackage: /proc: no processes to be seen");
        return STATUS_TROUBLE;
    }
    guint unreadable = 0;
    int unreadable_errno = 0;
    guint listed = 0;
    g_autoptr(GString) line = g_string_new(nullptr);
    for (guint i = 0; i < pids->len; i++) {
        const char *pid = static_cast<const char *>(pids->pdata[i]);
        g_autofree char *files = nullptr;
        if (!has_library(pid, &files)) {
            if (errno == EACCES || errno == EPERM) {
                unreadable++;
                unreadable_errno = errno;
            }
            continue;
        }
        char name[CMDLINE_READ_SIZE];
        const gsize len = process_app_name(files, name);
        const char *state = "no name";
        if (len != 0) {
            const finding f = find_settings_in_time(files, name, start_time(pid));
            state = ps_word(f.state, f.changed);
            if (strcmp(state, "unknown") == 0) {
                g_autofree char *what = g_strdup_printf("process %s", pid);
                say_file_state(what, f.state, 0);
            }
        }
        if (in.stale && strcmp(state, "stale") != 0 && strcmp(state, "gone") != 0)
            continue;
        g_autofree char *unit = unit_of(pid);
        g_string_printf(line, "%s\t", pid);
        if (len != 0)
            append_escaped(line, name, len);
        else
            g_string_append_c(line, '-');
        g_string_append_printf(line, "\t%s\t", state);
        if (unit != nullptr)
            append_escaped(line, unit, strlen(unit));
        else
            g_string_append_c(line, '-');
        g_string_append_c(line, '\n');
        (void)fwrite(line->str, 1, line->len, stdout); /* a failed write shows in flush_output */
        listed++;
    }
    if (unreadable != 0)
        say(stderr, "zupackage: %u process%s not looked at: %s maps cannot be read: %s", unreadable,
            unreadable == 1 ? "" : "es", unreadable == 1 ? "its" : "their", g_strerror(unreadable_errno));
    if (!flush_output())
        return STATUS_TROUBLE;
    /* As pgrep: whether anything was listed. */
    return listed != 0 ? STATUS_OK : STATUS_NOT_SET;
}
