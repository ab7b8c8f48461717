/* SPDX-License-Identifier: MIT */
/* What /proc tells of another process: its stat fields, its memory maps
 * and the library's place in them, its memory, its auxiliary vector, the
 * name the library would take for it, when it started and its systemd
 * units. */
#ifndef ZUPACKAGE_TOOL_PROC_H
#define ZUPACKAGE_TOOL_PROC_H

#include "common.h"

/* The bytes of a file of /proc, PATH, into BUF[0, SIZE) and a NUL after
 * them: open, read to the end, close, and no more (a file longer than
 * that is cut).  Their length, or -1 with errno set. */
gssize read_proc_file(const char *path, char *buf, gsize size);

/* The same for NAME in the directory DIR (a process's, open O_PATH). */
gssize read_proc_file_at(int dir, const char *name, char *buf, gsize size);

/* The same for a file of any length (a process's maps) into OUT, which
 * is emptied first; FALSE with errno set.  And for one open as FD. */
gboolean read_proc_text(const char *path, GString *out);
gboolean read_proc_fd(int fd, GString *out);

/* N consecutive numeric fields of /proc/PID/stat from field FIRST (from 1,
 * as proc(5) counts them) into VALUES; FALSE if it cannot be read. */
gboolean proc_stat_fields(const char *pid, int first, int n, gint64 *values);

/* An address range of another process. */
struct address_range {
    guint64 start;
    guint64 end;
};

/* What the lines of a /proc/PID/maps file, MAPS[0, SIZE), say of the
 * library: *LOADED when an executable mapping of it is there (loaded, not
 * only mapped), and appended to RANGES (struct address_range) its writable
 * mappings and the anonymous one right after them (its .bss), those that
 * follow one another as one range, since the load record may lie across
 * the end of the file's last page and the .bss. */
void library_maps_in(const char *maps, gsize size, gboolean *loaded, GArray *ranges);

/* The same from the kernel's query of each mapping of the maps open as FD
 * (Linux 6.11 on): no lines of text, and each file's name asked for once,
 * kept in NAMES (a table of strings to be kept from one process to the
 * next).  0; -ENOENT where there is no executable mapping of a file to be
 * seen (a thread whose process has no memory of its own, a process gone);
 * or another -errno, as -ENOTTY from a kernel without the query. */
int library_maps_queried(int fd, GHashTable *names, gboolean *loaded, GArray *ranges);

/* LEN bytes of the memory of the task TID at ADDRESS into BUF; how many,
 * or -1 with errno set. */
gssize read_memory(pid_t tid, guint64 address, char *buf, gsize len);

/* Whether the process whose files are in FILES (/proc/PID) runs in secure
 * mode (set-user-ID, set-group-ID, file capabilities), as AT_SECURE in its
 * auxiliary vector says. */
gboolean runs_in_secure_mode(const char *files);

/* The name that the library would take for the process whose files are in
 * FILES, by its rules: argv[0]'s, or in secure mode its executable's.  Its
 * length in NAME, or 0 for none. */
gsize process_app_name(const char *files, char name[CMDLINE_READ_SIZE]);

/* When the process PID started, in nanoseconds of CLOCK_REALTIME, or -1. */
gint64 start_time(const char *pid);

/* The systemd units of a process in the cgroup CGROUP (a path), as
 * sd_pid_get_unit() and sd_pid_get_user_unit() find them: *SYSTEM_UNIT,
 * the first unit below the slices (a process of a user's manager belongs
 * to user@UID.service, never to a name from inside it), and *USER_UNIT,
 * its unit inside that manager; NULL for none. */
void units_of_cgroup(const char *cgroup, char **system_unit, char **user_unit);

/* The same for the process whose files are in the directory DIR (open
 * O_PATH), from its cgroup on the unified hierarchy or on name=systemd. */
void units_of(int dir, char **system_unit, char **user_unit);

#endif /* ZUPACKAGE_TOOL_PROC_H */
