/* SPDX-License-Identifier: MIT */
/* What /proc tells of another process (proc.h). */
#include <fcntl.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <time.h>

#include "processes/proc.h"

gssize read_proc_file(const char *path, char *buf, gsize size)
{
    return read_proc_file_at(AT_FDCWD, path, buf, size);
}

gssize read_proc_file_at(int dir, const char *name, char *buf, gsize size)
{
    g_auto(owned_fd) fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    gsize len = 0;
    while (len + 1 < size) {
        const ssize_t n = read(fd, buf + len, size - 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        len += static_cast<gsize>(n);
    }
    buf[len] = '\0';
    return static_cast<gssize>(len);
}

gboolean read_proc_text(const char *path, GString *out)
{
    g_string_truncate(out, 0);
    g_auto(owned_fd) fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd >= 0 && read_proc_fd(fd, out);
}

gboolean read_proc_fd(int fd, GString *out)
{
    constexpr gsize CHUNK = 65536;
    g_string_truncate(out, 0);
    for (gsize len = 0;;) {
        g_string_set_size(out, len + CHUNK);
        const ssize_t n = read(fd, out->str + len, CHUNK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            g_string_set_size(out, len);
            return n == 0;
        }
        len += static_cast<gsize>(n);
    }
}

gboolean proc_stat_fields(const char *pid, int first, int n, gint64 *values)
{
    char path[64];
    g_snprintf(path, sizeof path, "/proc/%s/stat", pid);
    char stat[1024];
    if (read_proc_file(path, stat, sizeof stat) < 0)
        return FALSE;
    /* The command name, in parentheses, may hold anything: the fields that
     * count come after its last ')', which ends field 2. */
    const char *at = strrchr(stat, ')');
    for (int field = 2; at != nullptr && field < first; field++)
        at = strchr(at + 1, ' ');
    for (int i = 0; i < n; i++) {
        if (at == nullptr)
            return FALSE;
        char *end = nullptr;
        values[i] = g_ascii_strtoll(at + 1, &end, 10);
        at = end;
    }
    return TRUE;
}

namespace {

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

namespace {

/* The kernel's query of one mapping of a process's maps (PROCMAP_QUERY,
 * Linux 6.11), as <linux/fs.h> has it there. */
struct procmap_query {
    guint64 size;
    guint64 query_flags;
    guint64 query_addr;
    guint64 vma_start;
    guint64 vma_end;
    guint64 vma_flags;
    guint64 vma_page_size;  // cppcheck-suppress unusedStructMember
    guint64 vma_offset;     // cppcheck-suppress unusedStructMember
    guint64 inode;
    guint32 dev_major;
    guint32 dev_minor;
    guint32 vma_name_size;
    guint32 build_id_size;  // cppcheck-suppress unusedStructMember
    guint64 vma_name_addr;
    guint64 build_id_addr;  // cppcheck-suppress unusedStructMember
};
constexpr unsigned long QUERY = _IOWR('f', 17, struct procmap_query);
constexpr guint64 VMA_WRITABLE = 0x02;
constexpr guint64 VMA_EXECUTABLE = 0x04;
constexpr guint64 COVERING_OR_NEXT = 0x10;
constexpr guint64 FILE_BACKED = 0x20;

/* The mapping at or after ADDRESS that FLAGS ask for, into Q, and with
 * NAME (of SIZE bytes) its name; -errno (ENOENT: none). */
// NOLINTNEXTLINE(readability-non-const-parameter): the kernel writes the name there
int query_maps(int fd, guint64 flags, guint64 address, procmap_query *q, char *name = nullptr, gsize size = 0)
{
    *q = {};
    q->size = sizeof *q;
    q->query_flags = flags;
    q->query_addr = address;
    q->vma_name_addr = reinterpret_cast<guintptr>(name);
    q->vma_name_size = static_cast<guint32>(size);
    return ioctl(fd, QUERY, q) == 0 ? 0 : -errno;
}

/* Appends [START, END) to RANGES, one range with the last where it follows it. */
void add_range(GArray *ranges, guint64 start, guint64 end)
{
    address_range *last =
        ranges->len > 0 ? &reinterpret_cast<address_range *>(ranges->data)[ranges->len - 1] : nullptr;
    if (last != nullptr && last->end == start) {
        last->end = end;
        return;
    }
    const address_range r = {start, end};
    g_array_append_val(ranges, r);
}

/* Whether the file of Q is the library's, by its name: asked of the kernel
 * once for each file, kept in NAMES. */
gboolean is_library_file(int fd, const procmap_query &q, GHashTable *names)
{
    char key[64];
    g_snprintf(key, sizeof key, "%u:%u:%" G_GUINT64_FORMAT, q.dev_major, q.dev_minor, q.inode);
    gpointer known = nullptr;
    if (g_hash_table_lookup_extended(names, key, nullptr, &known))
        return known != nullptr;
    char name[4096];
    procmap_query named;
    const gboolean library = query_maps(fd, q.query_flags, q.vma_start, &named, name, sizeof name) == 0
                             && named.vma_start == q.vma_start && named.vma_name_size > 0
                             && maps_library(name, strnlen(name, named.vma_name_size));
    /* A value that is not NULL says "the library's". */
    static char yes;
    g_hash_table_insert(names, g_strdup(key), library ? &yes : nullptr);
    return library;
}

}  // namespace

int library_maps_queried(int fd, GHashTable *names, gboolean *loaded, GArray *ranges)
{
    *loaded = FALSE;
    g_array_set_size(ranges, 0);
    gboolean any = FALSE;
    procmap_query q;
    for (guint64 at = 0;; at = q.vma_end) {
        const int status = query_maps(fd, COVERING_OR_NEXT | FILE_BACKED | VMA_EXECUTABLE, at, &q);
        if (status == -ENOENT)
            return any ? 0 : -ENOENT;
        if (status != 0)
            return status;
        any = TRUE;
        if (!is_library_file(fd, q, names))
            continue;
        *loaded = TRUE;
        /* Its writable mappings that follow, and the anonymous one right
         * after the last (its .bss). */
        const procmap_query exec = q;
        guint64 library_end = 0;
        for (guint64 next = exec.vma_end;; next = q.vma_end) {
            if (query_maps(fd, COVERING_OR_NEXT, next, &q) != 0)
                return 0;
            const gboolean writable = (q.vma_flags & VMA_WRITABLE) != 0;
            const gboolean same =
                q.inode == exec.inode && q.dev_major == exec.dev_major && q.dev_minor == exec.dev_minor;
            char name[64];
            procmap_query named;
            if (same) {
                if (writable)
                    add_range(ranges, q.vma_start, q.vma_end);
                library_end = writable ? q.vma_end : 0;
            } else if (q.inode == 0 && writable && library_end != 0 && q.vma_start == library_end
                       && query_maps(fd, COVERING_OR_NEXT, q.vma_start, &named, name, sizeof name) == 0
                       && named.vma_name_size == 0) {
                add_range(ranges, q.vma_start, q.vma_end);
                library_end = 0;
            } else {
                break;
            }
        }
    }
}

gssize read_memory(pid_t tid, guint64 address, char *buf, gsize len)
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

gsize process_app_name(const char *files, char name[CMDLINE_READ_SIZE])
{
    g_autofree char *exe = g_strconcat(files, "/exe", nullptr);
    if (runs_in_secure_mode(files))
        return read_exe_name(exe, name);
    g_autofree char *cmdline = g_strconcat(files, "/cmdline", nullptr);
    return read_app_name(cmdline, name, nullptr);
}

/* /proc/PID/stat counts clock ticks since boot (CLOCK_BOOTTIME), so the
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

void units_of(int dir, char **system_unit, char **user_unit)
{
    *system_unit = nullptr;
    *user_unit = nullptr;
    char cgroups[4096];
    if (read_proc_file_at(dir, "cgroup", cgroups, sizeof cgroups) < 0)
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
