/* SPDX-License-Identifier: MIT */
/* The survey of the processes that have the library loaded (survey.h).
 * The library reads its file once, at load, and keeps a record of what it
 * found (struct load_record) and where its table is; the survey reads the
 * settings that each process holds out of its memory, and holds them
 * against what its path to its file gives now, read as that process would
 * read it: in its own root and mount namespace, with its own user, groups
 * and capabilities.  A verdict is a fact about the settings the process
 * holds, not a guess from times or digests; each comes from that
 * process's own view, whatever other processes do.  A process whose record
 * cannot be read (a library from before the record, memory that may not
 * be read) is judged by the times of what lies on the way to its file, and
 * the survey says which.
 *
 * Everything that touches another process (its maps, its memory, the file
 * systems of its view) is done in one child, given up on item by item, so
 * that the survey ends within two seconds whatever any process maps or
 * mounts; the processes it could not look at are named. */
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "device/deadline.h"
#include "device/file_state.h"
#include "device/resolve.h"
#include "device/target.h"
#include "output/escape.h"
#include "processes/identity.h"
#include "processes/proc.h"
#include "processes/survey.h"
#include "rules/settings_rules.h"

namespace {

/* The most of a process's memory read to find its record: a copy of the
 * library's data is a page or two. */
constexpr gsize RECORD_SEARCH_MAX = gsize{1} << 20;

/* How long the survey of every process may take, and one process's. */
constexpr int SURVEY_MS = 1800;
constexpr int PROCESS_MS = 400;

/* A process as the survey finds it: where its files are (/proc/PID, or a
 * live thread's /proc/PID/task/TID where the main thread has exited), the
 * task whose memory is read, and the library's data in it. */
struct process {
    const char *pid;
    char *files;
    owned_fd dir = -1; /* FILES, open O_PATH */
    pid_t tid;
    GArray *ranges;     /* address_range */
    gboolean recorded;  // cppcheck-suppress unusedStructMember
    load_record record;
    char name[CMDLINE_READ_SIZE];  // cppcheck-suppress unusedStructMember
    gsize name_len;                // cppcheck-suppress unusedStructMember
};

void process_clear(process *p)
{
    g_clear_pointer(&p->files, g_free);
    close_keeping_errno(g_steal_fd(&p->dir));
    g_clear_pointer(&p->ranges, g_array_unref);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(process, process_clear)

/* What reading a process's maps keeps from one process to the next: the
 * text of the maps, and which files are the library's. */
struct maps_reading {
    GString *text;
    GHashTable *names;
};

/* Reads the maps in the directory DIR into P's ranges, by way of M; FALSE with errno
 * set when they cannot be read, and *LOADED, whether an executable
 * mapping of the library is there (loaded, not only mapped), *EMPTY
 * whether they hold nothing (a process whose main thread has exited shows
 * none of its own).  The kernel's query of each mapping where it has one,
 * which makes no text of the thousands a process may have. */
gboolean read_maps(int dir, process *p, const maps_reading &m, gboolean *loaded, gboolean *empty)
{
    g_auto(owned_fd) fd = openat(dir, "maps", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && library_maps_queried(fd, m.names, loaded, p->ranges) == 0) {
        *empty = FALSE;
        return TRUE;
    }
    if (fd < 0 || !read_proc_fd(fd, m.text)) {
        if (errno != EACCES && errno != EPERM)
            errno = ESRCH; /* it has gone meanwhile */
        return FALSE;
    }
    *empty = m.text->len == 0;
    *loaded = FALSE;
    g_array_set_size(p->ranges, 0);
    library_maps_in(m.text->str, m.text->len, loaded, p->ranges);
    return TRUE;
}

/* Whether P has the library loaded, its maps read by way of M; FALSE
 * with errno set when they cannot be read (0 when it has not).  Where the
 * main thread has exited, one live thread's maps are read, which are
 * every thread's. */
gboolean has_library(process *p, const maps_reading &m)
{
    p->files = g_strconcat("/proc/", p->pid, nullptr);
    p->tid = static_cast<pid_t>(g_ascii_strtoll(p->pid, nullptr, 10));
    p->ranges = g_array_new(FALSE, FALSE, sizeof(address_range));
    p->dir = open(p->files, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (p->dir < 0) {
        errno = ESRCH;
        return FALSE;
    }
    gboolean loaded = FALSE;
    gboolean empty = FALSE;
    if (!read_maps(p->dir, p, m, &loaded, &empty))
        return FALSE;
    if (loaded || !empty) {
        errno = 0;
        return loaded;
    }
    g_autofree char *tasks = g_strconcat(p->files, "/task", nullptr);
    DIR *dir = opendir(tasks);
    if (dir == nullptr)
        return FALSE;
    for (const dirent *e; (e = readdir(dir)) != nullptr;) {
        if (e->d_name[0] == '.' || strcmp(e->d_name, p->pid) == 0)
            continue;
        g_autofree char *task = g_strconcat(tasks, "/", e->d_name, nullptr);
        g_auto(owned_fd) task_dir = open(task, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (task_dir < 0 || !read_maps(task_dir, p, m, &loaded, &empty) || empty)
            continue;
        if (loaded) {
            g_free(p->files);
            p->files = static_cast<char *>(g_steal_pointer(&task));
            close_keeping_errno(p->dir);
            p->dir = g_steal_fd(&task_dir);
            p->tid = static_cast<pid_t>(g_ascii_strtoll(e->d_name, nullptr, 10));
        }
        break; /* one live thread's maps are all of them */
    }
    closedir(dir);
    errno = 0;
    return loaded;
}

/* Whether R, read from another process, is a record that the library
 * could have written: every field in its range, the name one it would
 * take.  Anything else is no record. */
gboolean plausible(const load_record &r)
{
    if (r.record_size != sizeof r || r.outcome < LOAD_NO_NAME || r.outcome > LOAD_NOT_OPENED)
        return FALSE;
    if (r.outcome == LOAD_NO_NAME)
        return r.name_len == 0;
    return r.name_len < CMDLINE_READ_SIZE && is_app_name(r.name, r.name_len);
}

/* Finds the record of what P's load found in the library's data in P;
 * FALSE when there is none that could be the library's.  *HINT is where
 * in its range the last one was found, which is where the same library
 * has it in every process: looked at first, and kept. */
gboolean read_record(process *p, gsize *hint)
{
    if (p->ranges->len > 0) {
        const address_range &r = element<address_range>(p->ranges, 0);
        if (*hint + sizeof p->record <= r.end - r.start
            && read_memory(p->tid, r.start + *hint, reinterpret_cast<char *>(&p->record), sizeof p->record)
                   == static_cast<gssize>(sizeof p->record)
            && memcmp(p->record.magic, LOAD_RECORD_MAGIC, sizeof p->record.magic) == 0
            && plausible(p->record))
            return TRUE;
    }
    gsize budget = RECORD_SEARCH_MAX;
    for (guint i = 0; i < p->ranges->len && budget > 0; i++) {
        const address_range &r = element<address_range>(p->ranges, i);
        const gsize len = static_cast<gsize>(MIN(r.end - r.start, budget));
        budget -= len;
        g_autofree char *bytes = static_cast<char *>(g_try_malloc(len));
        const gssize n = bytes != nullptr ? read_memory(p->tid, r.start, bytes, len) : -1;
        /* The record is aligned as its 64-bit fields are. */
        for (gssize at = 0; at + static_cast<gssize>(sizeof p->record) <= n; at += 8) {
            if (memcmp(bytes + at, LOAD_RECORD_MAGIC, sizeof p->record.magic) != 0)
                continue;
            memcpy(&p->record, bytes + at, sizeof p->record);
            if (plausible(p->record)) {
                if (i == 0)
                    *hint = static_cast<gsize>(at);
                return TRUE;
            }
        }
    }
    return FALSE;
}

/* LEN bytes of P's memory at ADDRESS, or NULL. */
char *memory_of(const process &p, guint64 address, gsize len)
{
    auto *bytes = static_cast<char *>(g_try_malloc(MAX(len, 1)));
    if (bytes != nullptr && read_memory(p.tid, address, bytes, len) != static_cast<gssize>(len))
        g_clear_pointer(&bytes, g_free);
    return bytes;
}

/* The settings that P holds, as its library's table gives them, copied out
 * of its memory and read back as the library reads a file of them; NULL
 * when they cannot be read from it. */
settings_table *held_settings(const process &p)
{
    /* Its head, and as much of what follows as the page it starts in
     * holds: all of a small table at once. */
    const guint64 at = p.record.table;
    const gsize head_size = settings_table_head_size();
    const gsize first = MAX(head_size, 4096 - at % 4096);
    g_autofree char *head = at != 0 ? static_cast<char *>(g_malloc(first)) : nullptr;
    const gssize got = head != nullptr ? read_memory(p.tid, at, head, first) : -1;
    gsize size = 0;
    guint64 index_at = 0;
    gsize index_size = 0;
    if (got < static_cast<gssize>(head_size)
        || !settings_table_copy_layout(head, at, &size, &index_at, &index_size))
        return nullptr;
    g_autofree char *block = size <= static_cast<gsize>(got) ? static_cast<char *>(g_steal_pointer(&head))
                                                             : memory_of(p, at, size);
    g_autofree char *index = index_at != 0 ? memory_of(p, index_at, index_size) : nullptr;
    g_autoptr(GString) lines = g_string_new(nullptr);
    if (block == nullptr || (index_at != 0 && index == nullptr)
        || !settings_lines_of_copy(block, size, reinterpret_cast<const guint32 *>(index), index_size, lines))
        return nullptr;
    return table_of_bytes(lines->str, lines->len);
}

/* When the process PID started, in nanoseconds of CLOCK_REALTIME, or -1;
 * and how much earlier than that a change still counts as after it, for a
 * process judged by times: its start is known to a clock tick, and file
 * times come from the kernel's coarse clock, which lags by up to a tick of
 * its own.  A change just before a start then shows as stale (a restart
 * too many), never one just after it as fresh. */
gint64 start_margin(void)
{
    return G_GINT64_CONSTANT(1000000000) / sysconf(_SC_CLK_TCK) + 10 * G_GINT64_CONSTANT(1000000);
}

/* Where a process looks for its file: its root, open, and what tells it
 * apart: its mount namespace, the mount and inode of its root. */
struct view {
    owned_fd root = -1;
    char key[96] = {};
};

void view_clear(view *v)
{
    close_keeping_errno(g_steal_fd(&v->root));
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(view, view_clear)

/* What tells the root of the process whose files are in the directory
 * DIR apart (open as FD, or -1: by its name there), as a string, into
 * KEY: the mount and inode of the root, and so its mount namespace, whose
 * mounts are its own (where the kernel says no mount, the namespace is
 * asked for too).  FALSE when it cannot be had. */
gboolean key_of(int dir, int fd, char key[96])
{
    struct statx st;
    if (statx(fd >= 0 ? fd : dir, fd >= 0 ? "" : "root", fd >= 0 ? AT_EMPTY_PATH : 0,
              STATX_INO | STATX_MNT_ID, &st)
        != 0)
        return FALSE;
    char ns[64] = "";
    ssize_t n = 0;
    if ((st.stx_mask & STATX_MNT_ID) == 0 && (n = readlinkat(dir, "ns/mnt", ns, sizeof ns - 1)) <= 0)
        return FALSE;
    const guint64 mount = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;
    g_snprintf(key, 96, "%.*s %" G_GUINT64_FORMAT " %u:%u %" G_GUINT64_FORMAT, static_cast<int>(n), ns, mount,
               st.stx_dev_major, st.stx_dev_minor, static_cast<guint64>(st.stx_ino));
    return TRUE;
}

/* Opens the root of the process whose files are in the directory DIR into V. */
gboolean open_view(int dir, view *v)
{
    v->root = openat(dir, "root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return v->root >= 0 && key_of(dir, v->root, v->key);
}

/* Whether the process whose files are in the directory DIR still has the
 * root of V. */
gboolean still_in(int dir, const view &v)
{
    char now[96];
    return key_of(dir, -1, now) && strcmp(now, v.key) == 0;
}

/* What a process's path to its file gives now, read as it would read it. */
struct file_now {
    file_state state = FILE_UNREADABLE;
    gboolean as_it = TRUE;           /* read with its very rights: what was denied, it is denied too */
    int error = 0;                   /* for FILE_UNREADABLE: why */
    char *refusal = nullptr;         /* for FILE_REFUSED: why */
    struct stat st = {};             /* FILE_READ: its status */
    settings_table *table = nullptr; /* FILE_READ: what it gives */
    gint64 changed = 0; /* the latest change time of what lies on the way below the packages directory */
};

/* A file_now of its own, as it starts. */
file_now *new_file_now(void)
{
    auto *now = static_cast<file_now *>(g_malloc(sizeof(file_now)));
    *now = {};
    return now;
}

void file_now_free(gpointer data)
{
    auto *now = static_cast<file_now *>(data);
    g_free(now->refusal);
    g_clear_pointer(&now->table, settings_table_free);
    g_free(now);
}

/* Keeps the latest change time (ns, mtime or ctime) of what ST describes
 * in the file_now USER. */
void note_change(void *user, const struct stat &st)
{
    auto *now = static_cast<file_now *>(user);
    now->changed = MAX(now->changed, MAX(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)));
}

/* The packages directory of a view, walked to with some rights, for the
 * walks below it; or where it could not be, none (each walk then goes
 * the whole way, and says why). */
struct packages_base {
    gboolean walked = FALSE;
    resolve_base base;
};

void packages_base_free(gpointer data)
{
    auto *b = static_cast<packages_base *>(data);
    resolve_base_clear(&b->base);
    g_free(b);
}

/* What APP's file gives in the root ROOT, whose packages directory is
 * BASE (as walked with the same rights), read with the rights the caller
 * has now, into NOW. */
void read_file_now(int root, const packages_base &base, const char *app, file_now *now)
{
    g_autofree char *path = app_settings_path(app);
    g_auto(resolved) r;
    const resolve_watch watch = {PACKAGES_DIR, note_change, now};
    const char *below = path + strlen(PACKAGES_DIR) + 1;
    const int status =
        base.walked ? resolve_below(base.base, below, &r, &watch) : resolve_path(root, path, &r, &watch);
    if (status < 0) {
        now->state = state_of_error(-status, r.refusal);
        now->error = -status;
        now->refusal = static_cast<char *>(g_steal_pointer(&r.refusal));
        return;
    }
    if (r.file < 0 || !S_ISREG(r.st.st_mode)) {
        now->state = r.file < 0 ? FILE_MISSING : FILE_NOT_REGULAR;
        return;
    }
    now->st = r.st;
    gsize size;
    g_auto(owned_fd) fd = open_resolved(&r, &size);
    if (fd < 0) {
        now->state = state_of_error(errno);
        now->error = errno;
        return;
    }
    /* Read as the library reads: what it would hold, to its limit. */
    open_file f = {fd, 0, size};
    const struct settings_source source = descriptor_source(&f);
    int read_error;
    now->table = settings_table_read(&source, size, &read_error);
    now->state = now->table != nullptr ? FILE_READ : FILE_UNREADABLE;
    now->error = now->table != nullptr ? 0 : ENOMEM;
}

/* A process of the library's, known, whose settings were being looked at. */
constexpr gint32 PROCESS_LOOKING = -3;

/* What a survey hands back of one process. */
struct verdict {
    gint32 pid;
    gint32 state;         /* process_state; -1: no process of the library's */
    gboolean by_times;    /* judged by times: what it read cannot be read from it */
    gboolean turns_stale; /* for a change: it would hold other settings once the file holds the new */
    guint32 name_len;
    char name[CMDLINE_READ_SIZE];
    char reason[200]; /* "" for none */
    char unit[256];   /* "" for none */
    char user_unit[256];
};

/* Says in V why it is in its state. */
G_GNUC_PRINTF(2, 3)
void give_reason(verdict *v, const char *format, ...)  // NOLINT(cert-dcl50-cpp): printf-checked
{
    va_list args;
    va_start(args, format);
    g_vsnprintf(v->reason, sizeof v->reason, format, args);
    va_end(args);
}

/* The state of a process whose record says R, which holds HELD (NULL: it
 * holds none), when its file, read as it would read it, is as NOW; the
 * reason into V where there is one. */
process_state judged(const load_record &r, const settings_table *held, const file_now &now, verdict *v)
{
    if (now.state == FILE_REFUSED) {
        give_reason(v, "%s", now.refusal != nullptr ? now.refusal : file_state_message(FILE_REFUSED, 0));
        return PROCESS_UNKNOWN;
    }
    /* It cannot read its file now: a restart would give it none.  Only
     * where its rights were had whole: else it might read what ps may not. */
    const gboolean denied =
        now.as_it && now.state == FILE_UNREADABLE && (now.error == EACCES || now.error == EPERM);
    switch (r.outcome) {
    case LOAD_READ:
        if (now.state == FILE_READ)
            return settings_differences(held, now.table, FALSE, nullptr, nullptr) == 0 ? PROCESS_FRESH
                                                                                       : PROCESS_STALE;
        if (now.state == FILE_MISSING || now.state == FILE_NOT_REGULAR)
            return PROCESS_GONE;
        if (denied) {
            give_reason(v, "it can no longer read its package.conf: %s", g_strerror(now.error));
            return PROCESS_STALE;
        }
        break;
    case LOAD_NO_FILE:
    case LOAD_NO_MEMORY:
        if (now.state == FILE_READ)
            return PROCESS_STALE;
        if (now.state == FILE_MISSING || now.state == FILE_NOT_REGULAR || denied)
            return r.outcome == LOAD_NO_FILE ? PROCESS_NONE : PROCESS_STALE;
        break;
    case LOAD_NOT_OPENED:
        /* Its file was there, and it holds none: not for a restart to
         * mend (it would fail the same way, or loop for ever), but for
         * whoever runs it to look into. */
        if (now.state == FILE_MISSING || now.state == FILE_NOT_REGULAR)
            return PROCESS_NONE;
        give_reason(v, "it could not open its package.conf: %s%s", g_strerror(r.error),
                    now.state == FILE_READ && now.as_it ? " (it could now)" : "");
        return PROCESS_UNREADABLE;
    default:
        break;
    }
    give_reason(v, "%s", now.error != 0 ? g_strerror(now.error) : file_state_message(now.state, 0));
    return PROCESS_UNKNOWN;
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

/* What the looking child keeps: the request, this process's own view (for
 * a new file, those that look where it looks), and the files read, by the
 * view and the rights they were read in, so that processes that share
 * both are read for once. */
struct looking {
    const survey_request *request;
    GPtrArray *pids;
    maps_reading maps;
    gsize record_at; /* where in the library's data the last record was */
    char mine[96];
    GHashTable *read;  /* key -> file_now */
    GHashTable *bases; /* the key less the name -> packages_base */
    /* Here, what each process's look handed back. */
    GArray *verdicts;  // cppcheck-suppress unusedStructMember
};

/* Looks at the process of ITEM, handing back its verdict. */
int look_at(void *user, guint item)
{
    auto &l = *static_cast<looking *>(user);
    const survey_request &request = *l.request;
    g_auto(process) p = {};
    p.pid = static_cast<const char *>(l.pids->pdata[item]);
    verdict v = {};
    v.pid = static_cast<gint32>(g_ascii_strtoll(p.pid, nullptr, 10));
    v.state = -1;
    if (!has_library(&p, l.maps)) {
        /* No maps to be read is said by the parent, which counts them. */
        if (errno == EACCES || errno == EPERM)
            give_reason(&v, "%s", g_strerror(errno));
        hand_back(&v, sizeof v);
        return STATUS_OK;
    }
    p.recorded = read_record(&p, &l.record_at);
    gint64 start = -1;
    if (p.recorded) {
        p.name_len = p.record.name_len;
        memcpy(p.name, p.record.name, p.name_len);
    } else {
        p.name_len = process_app_name(p.files, p.name);
        start = start_time(p.pid);
    }
    v.name_len = static_cast<guint32>(p.name_len);
    memcpy(v.name, p.name, p.name_len);
    v.by_times = p.name_len != 0 && !p.recorded;
    {
        g_autofree char *unit = nullptr;
        g_autofree char *user_unit = nullptr;
        units_of(p.dir, &unit, &user_unit);
        g_strlcpy(v.unit, unit != nullptr ? unit : "", sizeof v.unit);
        g_strlcpy(v.user_unit, user_unit != nullptr ? user_unit : "", sizeof v.user_unit);
    }
    if (p.name_len == 0) {
        v.state = PROCESS_NO_NAME;
        hand_back(&v, sizeof v);
        return STATUS_OK;
    }
    p.name[p.name_len] = '\0';
    /* What is known of it so far, should what follows not answer: its
     * memory and the file systems of its view. */
    v.state = PROCESS_LOOKING;
    hand_back(&v, sizeof v);
    g_auto(view) where;
    identity id;
    if (!open_view(p.dir, &where) || !identity_of(p.dir, &id)) {
        v.state = PROCESS_UNKNOWN;
        give_reason(&v, "its root or its rights cannot be read");
        hand_back(&v, sizeof v);
        return STATUS_OK;
    }
    /* Its file, read in its view with its rights: once for all that share both. */
    g_autoptr(GString) rights = g_string_new(nullptr);
    g_string_printf(rights, "%s %u %u %d %" G_GINT64_MODIFIER "x %d", where.key, id.fsuid, id.fsgid,
                    id.n_groups, id.caps, id.own_ns);
    for (int i = 0; i < id.n_groups; i++)
        g_string_append_printf(rights, ",%u", id.groups[i]);
    g_autofree char *key = g_strconcat(rights->str, " ", p.name, nullptr);
    auto *now = static_cast<file_now *>(g_hash_table_lookup(l.read, key));
    if (now == nullptr) {
        now = new_file_now();
        saved_identity saved;
        if (take_on(id, &saved, &now->as_it)) {
            /* The packages directory, walked to once for all who share
             * the view and the rights. */
            auto *base = static_cast<packages_base *>(g_hash_table_lookup(l.bases, rights->str));
            if (base == nullptr) {
                base = static_cast<packages_base *>(g_malloc(sizeof *base));
                *base = {};
                base->walked = resolve_base_at(where.root, PACKAGES_DIR, &base->base, nullptr) == 0;
                g_hash_table_insert(l.bases, g_strdup(rights->str), base);
            }
            read_file_now(where.root, *base, p.name, now);
            give_back(&saved);
        } else {
            now->state = FILE_UNREADABLE;
            now->error = EPERM;
            now->as_it = FALSE;
        }
        g_hash_table_insert(l.read, g_steal_pointer(&key), now);
    }
    g_autoptr(settings_table) held = nullptr;
    if (p.recorded && p.record.outcome == LOAD_READ && (held = held_settings(p)) == nullptr) {
        v.state = PROCESS_UNKNOWN;
        give_reason(&v, "the settings it holds cannot be read from it");
    } else {
        v.state = p.recorded ? judged(p.record, held, *now, &v) : judged_by_times(start, *now);
        if (!p.recorded && v.state == PROCESS_UNKNOWN)
            give_reason(&v, "%s", file_state_message(now->state, now->error));
    }
    /* The verdict holds for the root it had while its file was read for it. */
    if (!still_in(p.dir, where)) {
        v.state = PROCESS_UNKNOWN;
        give_reason(&v, "its root changed while it was looked at");
    }
    if (request.for_change && (v.state == PROCESS_FRESH || v.state == PROCESS_NONE)) {
        gboolean reads_it;
        if (request.changed != nullptr)
            reads_it = now->state == FILE_READ && now->st.st_dev == request.changed->st_dev
                       && now->st.st_ino == request.changed->st_ino;
        else
            reads_it =
                v.state == PROCESS_NONE && strcmp(p.name, request.app) == 0 && strcmp(where.key, l.mine) == 0;
        /* It would hold other settings than the new file gives: those it
         * holds, or none. */
        g_autoptr(settings_table) none = held == nullptr ? table_of_bytes("", 0) : nullptr;
        const settings_table *holds = held != nullptr ? held : none;
        v.turns_stale = reads_it && holds != nullptr
                        && settings_differences(holds, request.new_settings, FALSE, nullptr, nullptr) != 0;
    }
    hand_back(&v, sizeof v);
    return STATUS_OK;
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

/* Puts V's row. */
void put_verdict(const verdict &v, process_state state)
{
    g_autofree char *name = v.name_len != 0 ? g_strndup(v.name, v.name_len) : nullptr;
    g_autofree char *path = name != nullptr ? app_settings_path(name) : nullptr;
    const cell cells[] = {number_cell(v.pid),
                          text_cell(name),
                          text_cell(process_state_word(state)),
                          v.unit[0] != '\0' ? text_cell(v.unit) : no_cell(),
                          v.user_unit[0] != '\0' ? text_cell(v.user_unit) : no_cell(),
                          text_cell(path),
                          v.reason[0] != '\0' ? text_cell(v.reason) : no_cell()};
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

/* Whether V is of one of the applications APPS (NULL: of any). */
gboolean is_of(const verdict &v, char *const *apps)
{
    if (apps == nullptr)
        return TRUE;
    for (char *const *a = apps; *a != nullptr; a++)
        if (strlen(*a) == v.name_len && memcmp(*a, v.name, v.name_len) == 0)
            return TRUE;
    return FALSE;
}

/* The reason of a process that was not looked at in time. */
constexpr char NOT_LOOKED_AT[] = "not looked at in time: its memory, maps or file system answered too slowly";

}  // namespace

const row_layout PROCESS_ROWS = {7, PROCESS_NAMES, FALSE, process_text, process_raw};

int survey_processes(const survey_request &request)
{
    g_autoptr(GPtrArray) pids = process_ids();
    if (pids == nullptr)
        return -1;
    if (pids->len == 0) {
        say("zupackage: /proc: no processes to be seen");
        return -1;
    }
    /* Every process looked at in one child, given up on item by item,
     * which hands back a verdict on each. */
    g_autoptr(GArray) verdicts = g_array_sized_new(FALSE, TRUE, sizeof(verdict), pids->len);
    g_array_set_size(verdicts, pids->len);
    for (guint i = 0; i < pids->len; i++) {
        verdict &v = element<verdict>(verdicts, i);
        v.pid = static_cast<gint32>(g_ascii_strtoll(static_cast<const char *>(pids->pdata[i]), nullptr, 10));
        v.state = -2; /* not looked at */
    }
    g_autoptr(GString) text = g_string_new(nullptr);
    g_autoptr(GHashTable) names = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    looking l = {&request,
                 pids,
                 {text, names},
                 0,
                 {},
                 g_hash_table_new_full(g_str_hash, g_str_equal, g_free, file_now_free),
                 g_hash_table_new_full(g_str_hash, g_str_equal, g_free, packages_base_free),
                 verdicts};
    {
        g_auto(view) own;
        g_auto(owned_fd) self = open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (request.for_change && request.changed == nullptr && self >= 0 && open_view(self, &own))
            g_strlcpy(l.mine, own.key, sizeof l.mine);
    }
    g_autofree int *statuses = new_statuses(pids->len);
    timed_work w;
    w.n = pids->len;
    w.run = look_at;
    w.data = [](void *user, guint item, const char *bytes, gsize len) {
        if (len == sizeof(verdict))
            memcpy(&element<verdict>(static_cast<looking *>(user)->verdicts, item), bytes, len);
    };
    w.user = &l;
    w.apart = TRUE;
    w.total_ms = SURVEY_MS;
    w.item_ms = PROCESS_MS;
    w.slot_size = sizeof(verdict);
    in_time(w, statuses);
    g_hash_table_unref(l.read);
    g_hash_table_unref(l.bases);

    int listed = 0;
    g_autoptr(GString) by_times = g_string_new(nullptr);
    g_autoptr(GString) not_looked_at = g_string_new(nullptr);
    guint unreadable = 0;
    int unreadable_errno = 0;
    guint n_not_looked_at = 0;
    for (guint i = 0; i < pids->len; i++) {
        verdict &v = element<verdict>(verdicts, i);
        if (v.state == -1) {
            if (v.reason[0] != '\0') {
                unreadable++;
                unreadable_errno = strcmp(v.reason, g_strerror(EPERM)) == 0 ? EPERM : EACCES;
            }
            continue;
        }
        if (v.state == PROCESS_LOOKING) {
            /* Given up on while its memory or its file was read. */
            v.state = PROCESS_UNKNOWN;
            g_strlcpy(v.reason, file_state_message(FILE_UNANSWERED, 0), sizeof v.reason);
        }
        if (v.state == -2) {
            /* Given up on: whether it has the library at all is not known. */
            v.state = PROCESS_UNKNOWN;
            g_strlcpy(v.reason, NOT_LOOKED_AT, sizeof v.reason);
            n_not_looked_at++;
            g_string_append_printf(not_looked_at, " %d", v.pid);
            if (request.for_change)
                continue;
        }
        const auto state = static_cast<process_state>(v.state);
        if (request.for_change) {
            if (v.turns_stale) {
                put_verdict(v, PROCESS_STALE);
                listed++;
            }
            continue;
        }
        /* Asked for by name: a process the library named nothing holds no
         * application's settings, and one not looked at may be any. */
        if (request.apps != nullptr && !is_of(v, request.apps) && strcmp(v.reason, NOT_LOOKED_AT) != 0)
            continue;
        if (v.by_times)
            g_string_append_printf(by_times, " %d", v.pid);
        /* Why, where there is more to it than its state: those not looked
         * at are named together below. */
        if ((is_explained(state) || v.reason[0] != '\0') && strcmp(v.reason, NOT_LOOKED_AT) != 0)
            say("zupackage: process %d: %s", v.pid,
                v.reason[0] != '\0' ? v.reason : "it cannot be looked at");
        if (request.stale_only && !needs_restart(state))
            continue;
        put_verdict(v, state);
        listed++;
    }
    if (request.for_change)
        return listed;
    if (by_times->len != 0)
        say("zupackage: judged by the times of their files, as what they read cannot be read from them:%s",
            by_times->str);
    if (unreadable != 0)
        say("zupackage: %u process%s not looked at: %s maps cannot be read: %s", unreadable,
            unreadable == 1 ? "" : "es", unreadable == 1 ? "its" : "their", g_strerror(unreadable_errno));
    if (n_not_looked_at != 0)
        say("zupackage: %u process%s not looked at in time (%s memory, maps or file system answered too "
            "slowly):%s",
            n_not_looked_at, n_not_looked_at == 1 ? "" : "es", n_not_looked_at == 1 ? "its" : "their",
            not_looked_at->str);
    return listed;
}
