/* SPDX-License-Identifier: MIT */
/* What /proc tells of another process: its stat fields, its memory maps
 * and the library's place in them, its memory, its auxiliary vector, the
 * name the library would take for it, when it started and its systemd
 * units. */
#ifndef ZUPACKAGE_TOOL_PROC_H
#define ZUPACKAGE_TOOL_PROC_H

#include "common.h"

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

/* The same for the process PID, from its cgroup on the unified hierarchy
 * or on name=systemd. */
void units_of(const char *pid, char **system_unit, char **user_unit);

#endif /* ZUPACKAGE_TOOL_PROC_H */
