/* SPDX-License-Identifier: MIT */
/* The survey of the processes that have the library loaded (survey.h).
 * The library reads its file once, at load, and keeps a record of what it
 * found (struct load_record); the survey reads that record out of each
 * process and holds it against what the process's path to its file gives
 * now, resolved in the process's own root: a fact about the process, not
 * a guess from times.  A process whose record cannot be read (a library
 * from before the record, memory that may not be read) is judged by the
 * times of what lies on the way to its file, and the survey says which. */
#include <dirent.h>
#include <stdint.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>

#include "device/deadline.h"
#include "device/file_state.h"
#include "device/resolve.h"
#include "device/target.h"
#include "output/escape.h"
#include "processes/proc.h"
#include "processes/survey.h"

namespace {

/* The most of a process's memory read to find its record: a copy of the
 * library's data is a page or two. */
constexpr gsize RECORD_SEARCH_MAX = gsize{1} << 20;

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

/* How much earlier than a process's start a change still counts as after
 * it, for a process judged by times: its start is known to a clock tick,
 * and file times come from the kernel's coarse clock, which lags by up to a
 * tick of its own.  A change just before a start then shows as stale (a
 * restart too many), never one just after it as fresh. */
gint64 start_margin(void)
{
    return G_GINT64_CONSTANT(1000000000) / sysconf(_SC_CLK_TCK) + 10 * G_GINT64_CONSTANT(1000000);
}

/* What the path to an application's file gives now, in a process's root. */
struct file_now {
    file_state state;
    struct stat st; /* FILE_READ: its status */
    guint64 digest; /* FILE_READ: settings_table_digest of what it holds */
    gint64 changed; /* the latest change time of what lies on the way below the packages directory */
};

/* A place to look at: APP's package.conf in the root of the process whose
 * files are in FILES. */
struct place {
    const char *files;
    const char *app;
};

/* Keeps the latest change time (ns, mtime or ctime) of what ST describes
 * in the file_now USER. */
void note_change(void *user, const struct stat &st)
{
    auto *now = static_cast<file_now *>(user);
    now->changed = MAX(now->changed, MAX(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)));
}

/* What the place P gives now, into NOW. */
void look_at(const place &p, file_now &now)
{
    now = {FILE_UNREADABLE, {}, 0, 0};
    g_autofree char *root_path = g_strconcat(p.files, "/root", nullptr);
    g_auto(owned_fd) root = open(root_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return;
    g_autofree char *path = app_settings_path(p.app);
    g_auto(resolved) r;
    const resolve_watch watch = {PACKAGES_DIR, note_change, &now};
    const int status = resolve_path(root, path, &r, &watch);
    if (status < 0) {
        now.state = state_of_error(-status, r.refusal);
        return;
    }
    if (r.file < 0 || !S_ISREG(r.st.st_mode)) {
        now.state = r.file < 0 ? FILE_MISSING : FILE_NOT_REGULAR;
        return;
    }
    now.st = r.st;
    gsize size;
    g_auto(owned_fd) fd = open_resolved(&r, &size);
    if (fd < 0) {
        now.state = state_of_error(errno);
        return;
    }
    /* Read as the library reads: what it would hold, to its limit. */
    open_file f = {fd, 0, size};
    const struct settings_source source = descriptor_source(&f);
    int read_error;
    g_autoptr(settings_table) table = settings_table_read(&source, size, &read_error);
    if (table != nullptr) {
        now.digest = settings_table_digest(table);
        now.state = FILE_READ;
    }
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
        say("zupackage: /proc: %s", g_strerror(errno));
        return nullptr;
    }
    g_autoptr(GPtrArray) pids = g_ptr_array_new_with_free_func(g_free);
    errno = 0;
    for (const dirent *e; (e = readdir(proc)) != nullptr; errno = 0) {
        gboolean digits = e->d_name[0] != '\0';
        for (const char *c = e->d_name; digits && *c != '\0'; c++)
            digits = g_ascii_isdigit(*c);
        if (digits)
            g_ptr_array_add(pids, g_strdup(e->d_name));
    }
    const int error = errno;
    closedir(proc);
    if (error != 0) {
        say("zupackage: /proc: %s", g_strerror(error));
        return nullptr;
    }
    g_ptr_array_sort(pids, compare_pids);
    return static_cast<GPtrArray *>(g_steal_pointer(&pids));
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
        say("zupackage: /proc: no processes to be seen");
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

    /* Every place looked at, in a child given up on should its file
     * system fall silent, which hands back what it found. */
    s->answers = g_array_sized_new(FALSE, TRUE, sizeof(file_now), places->len);
    g_array_set_size(s->answers, places->len);
    g_autofree int *statuses = new_statuses(places->len);
    struct looking {
        GPtrArray *places;
        GArray *answers;
    } l = {places, s->answers};
    timed_work w;
    w.n = places->len;
    w.run = [](void *user, guint item) {
        const auto *l = static_cast<const looking *>(user);
        file_now now;
        look_at(*static_cast<const place *>(l->places->pdata[item]), now);
        hand_back(&now, sizeof now);
        return int{STATUS_OK};
    };
    w.data = [](void *user, guint item, const char *bytes, gsize len) {
        const auto *l = static_cast<const looking *>(user);
        if (len == sizeof(file_now))
            memcpy(&element<file_now>(l->answers, item), bytes, len);
    };
    w.user = &l;
    w.apart = TRUE;
    in_time(w, statuses);
    for (guint i = 0; i < places->len; i++)
        if (statuses[i] == STATUS_UNANSWERED)
            element<file_now>(s->answers, i).state = FILE_UNANSWERED;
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

/* Puts P's row, of state STATE, for REASON (NULL: none said). */
void put_process(const process &p, process_state state, const char *reason)
{
    g_autofree char *unit = nullptr;
    g_autofree char *user_unit = nullptr;
    units_of(p.pid, &unit, &user_unit);
    g_autofree char *name = p.name_len != 0 ? g_strndup(p.name, p.name_len) : nullptr;
    g_autofree char *path = name != nullptr ? app_settings_path(name) : nullptr;
    const cell cells[] = {number_cell(g_ascii_strtoll(p.pid, nullptr, 10)),
                          text_cell(name),
                          text_cell(process_state_word(state)),
                          text_cell(unit),
                          text_cell(user_unit),
                          text_cell(path),
                          text_cell(reason)};
    put_row(cells, G_N_ELEMENTS(cells));
}

/* In JSON, besides the columns of the text: the file the process reads
 * (in its own root), and why it is in its state, where that is said. */
const char *const PROCESS_NAMES[] = {"pid", "app", "state", "unit", "user_unit", "path", "reason"};

void process_text(GString *out, const cell *c)
{
    g_string_append_printf(out, "%" G_GINT64_FORMAT, c[0].number);
    for (int i = 1; i < 5; i++) {
        g_string_append_c(out, '\t');
        append_cell_or_dash(out, c[i]);
    }
    g_string_append_c(out, '\n');
}

void process_raw(GString *out, const cell *c)
{
    g_string_append_printf(out, "%" G_GINT64_FORMAT, c[0].number);
    g_string_append_c(out, '\0');
    for (int i = 1; i < 5; i++) {
        if (c[i].kind == CELL_TEXT)
            g_string_append_len(out, c[i].text, static_cast<gssize>(c[i].len));
        g_string_append_c(out, '\0');
    }
}

/* Whether P is of one of the applications APPS (NULL: of any). */
gboolean is_of(const process &p, char *const *apps)
{
    if (apps == nullptr)
        return TRUE;
    for (char *const *a = apps; *a != nullptr; a++)
        if (strlen(*a) == p.name_len && memcmp(*a, p.name, p.name_len) == 0)
            return TRUE;
    return FALSE;
}

/* Whether P, in survey S, reads the file that REQUEST's change writes and
 * would hold other settings once it is written. */
gboolean turns_stale(const survey &s, const process &p, process_state state, const survey_request &request,
                     const char *mine)
{
    if (state != PROCESS_FRESH && state != PROCESS_NONE)
        return FALSE; /* stale already, or not to be judged */
    const file_now &now = now_of(s, p);
    gboolean reads_it;
    if (request.changed != nullptr)
        reads_it = now.state == FILE_READ && now.st.st_dev == request.changed->st_dev
                   && now.st.st_ino == request.changed->st_ino;
    else
        reads_it = state == PROCESS_NONE && p.name_len == strlen(request.app)
                   && memcmp(p.name, request.app, p.name_len) == 0 && looks_in(p, mine);
    return reads_it
           && !(p.recorded && p.record.outcome == LOAD_READ && p.record.digest == request.new_digest);
}

}  // namespace

const row_layout PROCESS_ROWS = {7, PROCESS_NAMES, FALSE, process_text, process_raw};

int survey_processes(const survey_request &request)
{
    g_auto(survey) s = {};
    if (!take_survey(&s))
        return -1;
    g_autofree char *mine =
        request.for_change && request.changed == nullptr ? view_of("/proc/self") : nullptr;
    int listed = 0;
    g_autoptr(GString) by_times = g_string_new(nullptr);
    for (guint i = 0; i < s.processes->len; i++) {
        const process &p = *static_cast<const process *>(s.processes->pdata[i]);
        const process_state state = state_of(s, p);
        if (request.for_change) {
            if (turns_stale(s, p, state, request, mine)) {
                put_process(p, PROCESS_STALE, nullptr);
                listed++;
            }
            continue;
        }
        if (!is_of(p, request.apps))
            continue;
        if (p.name_len != 0 && !p.recorded)
            g_string_append_printf(by_times, " %s", p.pid);
        const char *reason = nullptr;
        if (is_explained(state)) {
            const file_state file = now_of(s, p).state;
            reason = file_state_message(file == FILE_READ ? FILE_UNREADABLE : file, 0);
            g_autofree char *what = g_strdup_printf("process %s", p.pid);
            say("zupackage: %s: %s", what, reason);
        }
        if (request.stale_only && !needs_restart(state))
            continue;
        put_process(p, state, reason);
        listed++;
    }
    if (request.for_change)
        return listed;
    if (by_times->len != 0)
        say("zupackage: judged by the times of their files, as what they read cannot be read from them:%s",
            by_times->str);
    if (s.unreadable != 0)
        say("zupackage: %u process%s not looked at: %s maps cannot be read: %s", s.unreadable,
            s.unreadable == 1 ? "" : "es", s.unreadable == 1 ? "its" : "their",
            g_strerror(s.unreadable_errno));
    return listed;
}
