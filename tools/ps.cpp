/* SPDX-License-Identifier: MIT */
/* ps: the running processes that have the library loaded, and whether the
 * settings each holds are those its package.conf gives now.  The library
 * reads its file once, at load, and keeps a record of what it found (struct
 * load_record); ps reads that record out of each process and holds it
 * against what the process's path to its file gives now, resolved in the
 * process's own root: a fact about the process, not a guess from times.  A
 * process whose record cannot be read (a library from before the record,
 * memory that ps may not read) is judged by the times of what lies on the
 * way to its file, and ps says which. */
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "zupackage-tool.h"

namespace {

/* The most of a process's memory read to find its record: a copy of the
 * library's data is a page or two. */
constexpr gsize RECORD_SEARCH_MAX = gsize{1} << 20;

/* Whether a line of /proc/PID/maps, from its path on, maps the library: a
 * file named libzupackage.so.1 or libzupackage.so.1.*, deleted since or
 * not. */
gboolean maps_library(const char *line, gsize len)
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

/* What a process's maps say of the library. */
struct library_maps {
    gboolean loaded; /* an executable mapping of it: loaded, not only mapped */
    GArray *data;    /* struct address_range: as library_maps_in gives them */
};

/* Reads the maps file PATH into M; FALSE with errno set when it cannot be
 * read, and *EMPTY when it holds nothing (a process whose main thread has
 * exited shows no maps of its own). */
gboolean read_maps(const char *path, library_maps *m, gboolean *empty)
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
    library_maps_in(maps, size, &m->loaded, m->data);
    return TRUE;
}

/* What ps finds of one process. */
struct process {
    char *pid;   /* as /proc names it */
    char *files; /* where its files are: /proc/PID, or a thread's /proc/PID/task/TID */
    pid_t tid;   /* whose memory to read */
    library_maps maps;
    gboolean recorded; /* RECORD holds what its load found */
    load_record record;
    char name[CMDLINE_READ_SIZE];
    gsize name_len;
    gint64 start; /* when it started (ns, CLOCK_REALTIME), or -1 */
    guint where;  /* which of the places looked at is its file's */
};

void process_free(gpointer data)
{
    auto *p = static_cast<process *>(data);
    g_free(p->pid);
    g_free(p->files);
    if (p->maps.data != nullptr)
        g_array_unref(p->maps.data);
    g_free(p);
}

/* Whether the process P has the library loaded; FALSE with errno set when
 * its maps cannot be read (0 when it has not).  Its files and the task to
 * read are the thread's whose maps show it, where the main thread has
 * exited. */
gboolean has_library(process *p)
{
    p->files = g_strconcat("/proc/", p->pid, nullptr);
    p->tid = static_cast<pid_t>(g_ascii_strtoll(p->pid, nullptr, 10));
    p->maps = {FALSE, g_array_new(FALSE, FALSE, sizeof(address_range))};
    g_autofree char *path = g_strconcat(p->files, "/maps", nullptr);
    gboolean empty = FALSE;
    if (!read_maps(path, &p->maps, &empty))
        return FALSE;
    if (p->maps.loaded || !empty) {
        errno = 0;
        return p->maps.loaded;
    }
    g_autofree char *tasks = g_strconcat("/proc/", p->pid, "/task", nullptr);
    DIR *dir = opendir(tasks);
    if (dir == nullptr)
        return FALSE;
    for (const dirent *e; !p->maps.loaded && (e = readdir(dir)) != nullptr;) {
        if (e->d_name[0] == '.')
            continue;
        g_autofree char *task = g_strconcat(tasks, "/", e->d_name, nullptr);
        g_autofree char *task_maps = g_strconcat(task, "/maps", nullptr);
        g_array_set_size(p->maps.data, 0);
        gboolean task_empty = FALSE;
        if (read_maps(task_maps, &p->maps, &task_empty) && p->maps.loaded) {
            g_free(p->files);
            p->files = static_cast<char *>(g_steal_pointer(&task));
            p->tid = static_cast<pid_t>(g_ascii_strtoll(e->d_name, nullptr, 10));
        }
    }
    closedir(dir);
    errno = 0;
    return p->maps.loaded;
}

/* Whether R, read from another process, is a record that the library
 * could have written: every field in its range, the name one it would
 * take.  Anything else is no record. */
gboolean plausible(const load_record &r)
{
    if (r.record_size != sizeof r || r.outcome < LOAD_NO_NAME || r.outcome > LOAD_NO_MEMORY)
        return FALSE;
    if (r.outcome == LOAD_NO_NAME)
        return r.name_len == 0;
    return r.name_len < CMDLINE_READ_SIZE && is_app_name(r.name, r.name_len);
}

/* LEN bytes of the memory of the task TID at ADDRESS into BUF; how many,
 * or -1 with errno set. */
ssize_t read_memory(pid_t tid, guint64 address, char *buf, gsize len)
{
    const struct iovec local = {buf, len};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in another process
    const struct iovec remote = {reinterpret_cast<void *>(address), len};
    const ssize_t n = process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (n >= 0 || errno != ENOSYS)
        return n;
    /* A kernel without it: its memory file, under the same checks. */
    g_autofree char *path = g_strdup_printf("/proc/%d/mem", static_cast<int>(tid));
    g_auto(owned_fd) mem = open(path, O_RDONLY | O_CLOEXEC);
    return mem < 0 ? -1 : pread(mem, buf, len, static_cast<off_t>(address));
}

/* Finds the record of what P's load found in the library's data in P;
 * FALSE when there is none that could be the library's. */
gboolean read_record(process *p)
{
    gsize budget = RECORD_SEARCH_MAX;
    for (guint i = 0; i < p->maps.data->len && budget > 0; i++) {
        const address_range &r = reinterpret_cast<const address_range *>(p->maps.data->data)[i];
        const gsize len = static_cast<gsize>(MIN(r.end - r.start, budget));
        budget -= len;
        g_autofree char *bytes = static_cast<char *>(g_try_malloc(len));
        const ssize_t n = bytes != nullptr ? read_memory(p->tid, r.start, bytes, len) : -1;
        /* The record is aligned as its 64-bit fields are. */
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof p->record) <= n; at += 8) {
            if (memcmp(bytes + at, LOAD_RECORD_MAGIC, sizeof p->record.magic) != 0)
                continue;
            memcpy(&p->record, bytes + at, sizeof p->record);
            if (plausible(p->record))
                return TRUE;
        }
    }
    return FALSE;
}

/* Whether the process whose files are in FILES runs in secure mode
 * (set-user-ID, set-group-ID, file capabilities), as AT_SECURE in its
 * auxiliary vector says. */
gboolean runs_in_secure_mode(const char *files)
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

/* The name that the library would take for the process whose files are in
 * FILES, by its rules: argv[0]'s, or in secure mode its executable's.  Its
 * length in NAME, or 0 for none.  For a process without a record only: the
 * name a process used is in its record, whatever it did to argv[0] since. */
gsize process_app_name(const char *files, char name[CMDLINE_READ_SIZE])
{
    g_autofree char *exe = g_strconcat(files, "/exe", nullptr);
    if (runs_in_secure_mode(files))
        return read_exe_name(exe, name);
    g_autofree char *cmdline = g_strconcat(files, "/cmdline", nullptr);
    return read_app_name(cmdline, name, nullptr);
}

/* When the process PID started, in nanoseconds of CLOCK_REALTIME, or -1.
 * /proc/PID/stat counts clock ticks since boot (CLOCK_BOOTTIME), so the
 * time of the boot is the clocks' difference now. */
gint64 start_time(const char *pid)
{
    /* starttime is field 22. */
    gint64 ticks = 0;
    if (!proc_stat_fields(pid, 22, 1, &ticks))
        return -1;
    struct timespec real;
    struct timespec boot;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const gint64 booted = nanoseconds(real) - nanoseconds(boot);
    return booted + ticks * G_GINT64_CONSTANT(1000000000) / sysconf(_SC_CLK_TCK);
}

/* How much earlier than a process's start a change still counts as after
 * it, for a process judged by times: its start is known to a clock tick,
 * and file times come from the kernel's coarse clock, which lags by up to a
 * tick of its own.  A change just before a start then shows as stale (a
 * restart too many), never one just after it as fresh. */
gint64 start_margin(void)
{
    return G_GINT64_CONSTANT(1000000000) / sysconf(_SC_CLK_TCK) + 10 * G_GINT64_CONSTANT(1000000);
}

/* Whether NAME, a component of a cgroup's path, names a unit that can be
 * one's own: NAME.TYPE of a type that holds processes, a slice not. */
gboolean is_unit_name(const char *name)
{
    static const char *const types[] = {".service", ".scope", ".socket", ".mount", ".swap"};
    for (const char *type : types)
        if (g_str_has_suffix(name, type) && strlen(name) > strlen(type))
            return TRUE;
    return FALSE;
}

/* The first unit below the slices in COMPONENTS from I on (its index), or
 * -1: how systemd names the unit a cgroup belongs to. */
int first_unit(char **components, int i)
{
    for (; components[i] != nullptr; i++) {
        if (components[i][0] == '\0' || g_str_has_suffix(components[i], ".slice"))
            continue;
        return is_unit_name(components[i]) ? i : -1;
    }
    return -1;
}

}  // namespace

void library_maps_in(const char *maps, gsize size, gboolean *loaded, GArray *ranges)
{
    guint64 library_end = 0; /* where a writable mapping of the library ended */
    for (const char *at = maps; at < maps + size;) {
        const char *lf = static_cast<const char *>(memchr(at, '\n', static_cast<gsize>(maps + size - at)));
        const char *end = lf != nullptr ? lf : maps + size;
        /* START-END PERMS OFFSET DEV INODE PATH */
        char *p = const_cast<char *>(at);
        const address_range r = {g_ascii_strtoull(p, &p, 16), g_ascii_strtoull(p + 1, &p, 16)};
        const char *perms = p + 1;
        const char *path_start = perms;
        for (int field = 0; field < 4 && path_start < end; field++) {
            path_start =
                static_cast<const char *>(memchr(path_start, ' ', static_cast<gsize>(end - path_start)));
            path_start = path_start != nullptr ? path_start + 1 : end;
        }
        while (path_start < end && *path_start == ' ')
            path_start++;
        const gboolean library = maps_library(path_start, static_cast<gsize>(end - path_start));
        const gboolean writable = end - perms >= 2 && perms[0] == 'r' && perms[1] == 'w';
        if (library && end - perms >= 3 && perms[2] == 'x')
            *loaded = TRUE;
        if (writable && (library || (path_start == end && r.start == library_end))) {
            /* One range for mappings that follow one another: the record
             * may lie across the end of the file's last page and the
             * start of the .bss after it. */
            address_range *last =
                ranges->len > 0 ? &reinterpret_cast<address_range *>(ranges->data)[ranges->len - 1] : nullptr;
            if (last != nullptr && last->end == r.start)
                last->end = r.end;
            else
                g_array_append_val(ranges, r);
        }
        library_end = writable && library ? r.end : 0;
        at = end + 1;
    }
}

void units_of_cgroup(const char *cgroup, char **system_unit, char **user_unit)
{
    *system_unit = nullptr;
    *user_unit = nullptr;
    g_auto(GStrv) parts = g_strsplit(cgroup, "/", -1);
    const int unit = first_unit(parts, 0);
    if (unit < 0)
        return;
    *system_unit = g_strdup(parts[unit]);
    if (g_str_has_prefix(parts[unit], "user@") && g_str_has_suffix(parts[unit], ".service")) {
        const int inside = first_unit(parts, unit + 1);
        if (inside >= 0)
            *user_unit = g_strdup(parts[inside]);
    }
}

namespace {

/* The systemd units of the process PID (units_of_cgroup), from its cgroup
 * on the unified hierarchy or on name=systemd. */
void units_of(const char *pid, char **system_unit, char **user_unit)
{
    *system_unit = nullptr;
    *user_unit = nullptr;
    g_autofree char *path = g_strconcat("/proc/", pid, "/cgroup", nullptr);
    g_autofree char *cgroups = nullptr;
    if (!g_file_get_contents(path, &cgroups, nullptr, nullptr))
        return;
    g_auto(GStrv) lines = g_strsplit(cgroups, "\n", -1);
    for (guint i = 0; *system_unit == nullptr && lines[i] != nullptr; i++) {
        /* ID:CONTROLLERS:PATH, "0::" on the unified hierarchy. */
        const char *controllers = strchr(lines[i], ':');
        const char *cgroup = controllers != nullptr ? strchr(controllers + 1, ':') : nullptr;
        if (cgroup == nullptr)
            continue;
        const gsize n = static_cast<gsize>(cgroup - controllers - 1);
        if (n == 0 || (n == 12 && memcmp(controllers + 1, "name=systemd", 12) == 0))
            units_of_cgroup(cgroup + 1, system_unit, user_unit);
    }
}

/* What the path to an application's file gives now, in a process's root. */
struct file_now {
    file_state state;
    struct stat st; /* FILE_READ: its status */
    guint64 digest; /* FILE_READ: settings_table_digest of what it holds */
    gint64 changed; /* the latest change time of what lies on the way below the packages directory */
};

/* A place to look at: APP's package.conf in the root of the process whose
 * files are in FILES, and what was found there (in memory the looking
 * child shares). */
struct place {
    const char *files;
    const char *app;
    file_now *now;
};

/* Looks at the place USER; the status. */
int look_at(void *user)
{
    const place &p = *static_cast<const place *>(user);
    file_now &now = *p.now;
    now = {FILE_UNREADABLE, {}, 0, 0};
    g_autofree char *root_path = g_strconcat(p.files, "/root", nullptr);
    g_auto(owned_fd) root = open(root_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return STATUS_OK;
    g_autofree char *path = app_settings_path(p.app);
    g_auto(resolved) r = RESOLVED_NONE;
    const int status = resolve_path(root, path, PACKAGES_DIR, RESOLVE_SAFE, &r);
    now.changed = r.changed;
    if (status < 0) {
        now.state = state_of_error(-status, r.refusal);
        return STATUS_OK;
    }
    if (r.file < 0 || !S_ISREG(r.st.st_mode)) {
        now.state = r.file < 0 ? FILE_MISSING : FILE_NOT_REGULAR;
        return STATUS_OK;
    }
    now.st = r.st;
    gsize size;
    g_auto(owned_fd) fd = open_resolved(&r, &size);
    if (fd < 0) {
        now.state = state_of_error(errno);
        return STATUS_OK;
    }
    /* Read as the library reads: what it would hold, to its limit. */
    open_file f = {fd, 0, size};
    const struct settings_source source = watched_source(&f);
    int read_error;
    g_autoptr(settings_table) table = settings_table_read(&source, size, &read_error);
    if (table != nullptr) {
        now.digest = settings_table_digest(table);
        now.state = FILE_READ;
    }
    return STATUS_OK;
}

/* Whether the file that R says its process read is the one NOW found: the
 * same inode, size and times (to the nanosecond, which a file system of
 * whole seconds cannot tell), or else the same lines. */
gboolean same_file(const load_record &r, const file_now &now)
{
    const gboolean same_inode =
        now.st.st_dev == r.dev && now.st.st_ino == r.ino && static_cast<guint64>(now.st.st_size) == r.size
        && now.st.st_mtim.tv_sec == r.mtime_sec && now.st.st_mtim.tv_nsec == r.mtime_nsec
        && now.st.st_ctim.tv_sec == r.ctime_sec && now.st.st_ctim.tv_nsec == r.ctime_nsec;
    return (same_inode && r.ctime_nsec != 0) || now.digest == r.digest;
}

/* The state of a process whose record says R, when its file is as NOW. */
process_state judged(const load_record &r, const file_now &now)
{
    switch (now.state) {
    case FILE_READ:
        /* A file where it found none has settings it does not. */
        return r.outcome == LOAD_READ && same_file(r, now) ? PROCESS_FRESH : PROCESS_STALE;
    case FILE_MISSING:
    case FILE_NOT_REGULAR:
        return r.outcome == LOAD_READ ? PROCESS_GONE : PROCESS_NONE;
    default:
        return PROCESS_UNKNOWN;
    }
}

/* The state of a process without a record, started at START, when its
 * file is as NOW: by the times of what lies on the way to it. */
process_state judged_by_times(gint64 start, const file_now &now)
{
    if (start < 0)
        return PROCESS_UNKNOWN;
    const gboolean changed = now.changed > start - start_margin();
    switch (now.state) {
    case FILE_READ:
        return changed ? PROCESS_STALE : PROCESS_FRESH;
    case FILE_MISSING:
    case FILE_NOT_REGULAR:
        return changed ? PROCESS_GONE : PROCESS_NONE;
    default:
        return PROCESS_UNKNOWN;
    }
}

/* The mount namespace and root in which the process whose files are FILES
 * resolves paths, as a string; NULL when they cannot be read. */
char *view_of(const char *files)
{
    g_autofree char *ns_path = g_strconcat(files, "/ns/mnt", nullptr);
    g_autofree char *root_path = g_strconcat(files, "/root", nullptr);
    char ns[64];
    const ssize_t n = readlink(ns_path, ns, sizeof ns - 1);
    struct stat root;
    if (n <= 0 || stat(root_path, &root) != 0)
        return nullptr;
    return g_strdup_printf("%.*s %ju:%ju", static_cast<int>(n), ns, static_cast<uintmax_t>(root.st_dev),
                           static_cast<uintmax_t>(root.st_ino));
}

/* Where the file of a process with the name NAME is to be found: its
 * mount namespace, its root and NAME, so that processes that share them
 * are looked at once. */
char *place_key(const process &p, const char *name, gsize len)
{
    g_autofree char *view = view_of(p.files);
    if (view == nullptr)
        return g_strdup_printf("pid %s", p.pid); /* a place of its own */
    return g_strdup_printf("%s %.*s", view, static_cast<int>(len), name);
}

int compare_pids(gconstpointer a, gconstpointer b)
{
    const gint64 x = g_ascii_strtoll(*static_cast<char *const *>(a), nullptr, 10);
    const gint64 y = g_ascii_strtoll(*static_cast<char *const *>(b), nullptr, 10);
    return (x > y) - (x < y);
}

/* The names of /proc's process directories, by PID; NULL, having said why,
 * when /proc cannot be listed, to its end. */
GPtrArray *process_ids(void)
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

/* Appends "\tWORD", WORD escaped, or "\t-" for none, to LINE. */
void append_column(GString *line, const char *word, gsize len)
{
    g_string_append_c(line, '\t');
    if (word != nullptr && len != 0)
        append_escaped(line, word, len);
    else
        g_string_append_c(line, '-');
}

/* Every process that has the library loaded, and what the path to its
 * file gives now: each place looked at once. */
struct survey {
    GPtrArray *processes; /* process * */
    GArray *answers;      /* file_now, by place */
    guint unreadable;     /* processes whose maps could not be read */
    int unreadable_errno;
};

void survey_clear(survey *s)
{
    g_clear_pointer(&s->processes, g_ptr_array_unref);
    g_clear_pointer(&s->answers, g_array_unref);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(survey, survey_clear)

/* Takes S: FALSE, having said why, when /proc cannot be read. */
gboolean take_survey(survey *s)
{
    *s = {};
    g_autoptr(GPtrArray) pids = process_ids();
    if (pids == nullptr)
        return FALSE;
    if (pids->len == 0) {
        say(stderr, "zupackage: /proc: no processes to be seen");
        return FALSE;
    }
    /* The processes that have the library loaded, each with its record or
     * the name the library would have taken, and the places of their
     * files, each looked at once. */
    s->processes = g_ptr_array_new_with_free_func(process_free);
    g_autoptr(GHashTable) place_of = g_hash_table_new_full(keyed_str_hash, g_str_equal, g_free, nullptr);
    g_autoptr(GPtrArray) places = g_ptr_array_new_with_free_func(g_free);
    for (guint i = 0; i < pids->len; i++) {
        auto *p = static_cast<process *>(g_malloc0(sizeof(process)));
        g_ptr_array_add(s->processes, p);
        p->pid = g_strdup(static_cast<const char *>(pids->pdata[i]));
        if (!has_library(p)) {
            if (errno == EACCES || errno == EPERM) {
                s->unreadable++;
                s->unreadable_errno = errno;
            }
            g_ptr_array_remove_index(s->processes, s->processes->len - 1);
            continue;
        }
        p->recorded = read_record(p);
        if (p->recorded) {
            p->name_len = p->record.name_len;
            memcpy(p->name, p->record.name, p->name_len);
            p->name[p->name_len] = '\0';
        } else {
            p->name_len = process_app_name(p->files, p->name);
            p->start = start_time(p->pid);
        }
        if (p->name_len == 0)
            continue;
        g_autofree char *key = place_key(*p, p->name, p->name_len);
        gpointer found = nullptr;
        if (g_hash_table_lookup_extended(place_of, key, nullptr, &found)) {
            p->where = GPOINTER_TO_UINT(found);
            continue;
        }
        p->where = places->len;
        // cppcheck-suppress cstyleCast
        g_hash_table_insert(place_of, g_steal_pointer(&key), GUINT_TO_POINTER(p->where));
        auto *pl = static_cast<place *>(g_malloc0(sizeof(place)));
        pl->files = p->files;
        pl->app = p->name;
        g_ptr_array_add(places, pl);
    }

    /* Every place looked at side by side, each in a child given up on
     * should its file system fall silent, into memory they share. */
    const gsize answers_size = MAX(places->len, 1U) * sizeof(file_now);
    auto *answers = static_cast<file_now *>(
        mmap(nullptr, answers_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (answers == MAP_FAILED) {
        say(stderr, "zupackage: %s", g_strerror(errno));
        return FALSE;
    }
    g_autofree int *statuses = static_cast<int *>(g_malloc0(sizeof(int) * MAX(places->len, 1U)));
    for (guint i = 0; i < places->len; i++)
        static_cast<place *>(places->pdata[i])->now = &answers[i];
    run_all_in_time(look_at, places->pdata, statuses, places->len);
    for (guint i = 0; i < places->len; i++)
        if (statuses[i] == STATUS_UNANSWERED)
            answers[i].state = FILE_UNANSWERED;
    s->answers = g_array_sized_new(FALSE, FALSE, sizeof(file_now), places->len);
    g_array_append_vals(s->answers, answers, places->len);
    munmap(answers, answers_size);
    return TRUE;
}

/* What the file of P, of survey S, gives now. */
const file_now &now_of(const survey &s, const process &p)
{
    return reinterpret_cast<const file_now *>(s.answers->data)[p.where];
}

/* The state of P's settings, of survey S. */
process_state state_of(const survey &s, const process &p)
{
    if (p.name_len == 0)
        return PROCESS_NO_NAME;
    return p.recorded ? judged(p.record, now_of(s, p)) : judged_by_times(p.start, now_of(s, p));
}

/* Whether P looks for its file in the view MINE (view_of this process): the
 * same mount namespace and root. */
gboolean looks_in(const process &p, const char *mine)
{
    g_autofree char *its = view_of(p.files);
    return mine != nullptr && its != nullptr && strcmp(mine, its) == 0;
}

/* P's line: PID, name, WORD (its state) and its units, tab-separated, or
 * as a JSON object; appended to OUT. */
void append_process(GString *out, const process &p, const char *word, gboolean json)
{
    g_autofree char *unit = nullptr;
    g_autofree char *user_unit = nullptr;
    units_of(p.pid, &unit, &user_unit);
    if (!json) {
        g_string_append(out, p.pid);
        append_column(out, p.name, p.name_len);
        g_string_append_printf(out, "\t%s", word);
        append_column(out, unit, unit != nullptr ? strlen(unit) : 0);
        append_column(out, user_unit, user_unit != nullptr ? strlen(user_unit) : 0);
        g_string_append_c(out, '\n');
        return;
    }
    g_string_append_printf(out, "{\"pid\": %s, \"app\": ", p.pid);
    append_json_or_null(out, p.name_len != 0 ? p.name : nullptr, p.name_len);
    g_string_append_printf(out, ", \"state\": \"%s\", \"unit\": ", word);
    append_json_or_null(out, unit, unit != nullptr ? strlen(unit) : 0);
    g_string_append(out, ", \"user_unit\": ");
    append_json_or_null(out, user_unit, user_unit != nullptr ? strlen(user_unit) : 0);
    g_string_append_c(out, '}');
}

}  // namespace

int command_ps(const invocation &in)
{
    g_auto(survey) s = {};
    if (!take_survey(&s))
        return STATUS_TROUBLE;
    guint listed = 0;
    g_autoptr(GString) out = g_string_new(in.json ? "[" : nullptr);
    g_autoptr(GString) by_times = g_string_new(nullptr);
    for (guint i = 0; i < s.processes->len; i++) {
        const process &p = *static_cast<const process *>(s.processes->pdata[i]);
        const process_state state = state_of(s, p);
        if (p.name_len != 0 && !p.recorded)
            g_string_append_printf(by_times, " %s", p.pid);
        if (is_explained(state)) {
            const file_state file = now_of(s, p).state;
            g_autofree char *what = g_strdup_printf("process %s", p.pid);
            say_file_state(what, file == FILE_READ ? FILE_UNREADABLE : file, 0);
        }
        if (in.stale && !needs_restart(state))
            continue;
        if (in.json)
            g_string_append(out, json_item_start(listed));
        append_process(out, p, process_state_word(state), in.json);
        listed++;
        if (!in.json) {
            (void)fwrite(out->str, 1, out->len, stdout); /* a failed write shows in flush_output */
            g_string_truncate(out, 0);
        }
    }
    if (in.json) {
        g_string_append(out, json_array_end(listed));
        (void)fwrite(out->str, 1, out->len, stdout); /* a failed write shows in flush_output */
    }
    if (by_times->len != 0)
        say(stderr,
            "zupackage: judged by the times of their files, as what they read cannot be read from them:%s",
            by_times->str);
    if (s.unreadable != 0)
        say(stderr, "zupackage: %u process%s not looked at: %s maps cannot be read: %s", s.unreadable,
            s.unreadable == 1 ? "" : "es", s.unreadable == 1 ? "its" : "their",
            g_strerror(s.unreadable_errno));
    if (!flush_output())
        return STATUS_TROUBLE;
    /* As pgrep: whether anything was listed. */
    return listed != 0 ? STATUS_OK : STATUS_NOT_SET;
}

guint append_would_turn_stale(GString *out, const char *app, const struct stat *old, guint64 digest)
{
    g_auto(survey) s = {};
    if (!take_survey(&s))
        return 0;
    g_autofree char *mine = old == nullptr ? view_of("/proc/self") : nullptr;
    guint listed = 0;
    for (guint i = 0; i < s.processes->len; i++) {
        const process &p = *static_cast<const process *>(s.processes->pdata[i]);
        const process_state state = state_of(s, p);
        if (state != PROCESS_FRESH && state != PROCESS_NONE)
            continue; /* stale already, or not to be judged */
        const file_now &now = now_of(s, p);
        gboolean reads_it;
        if (old != nullptr)
            reads_it = now.state == FILE_READ && now.st.st_dev == old->st_dev && now.st.st_ino == old->st_ino;
        else
            reads_it = state == PROCESS_NONE && p.name_len == strlen(app)
                       && memcmp(p.name, app, p.name_len) == 0 && looks_in(p, mine);
        if (!reads_it || (p.recorded && p.record.outcome == LOAD_READ && p.record.digest == digest))
            continue;
        append_process(out, p, "stale", FALSE);
        listed++;
    }
    return listed;
}
