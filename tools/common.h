/* SPDX-License-Identifier: MIT */
/* What every part of the zupackage command shares: the exit statuses, a
 * descriptor that closes itself, and the library's own offer to the
 * command (zupackage-private.h).
 *
 * Names, as in the library (names say what a thing is):
 * - types, functions and variables in lower_snake_case: struct command,
 *   struct target, enum file_state; no CamelCase;
 * - constants and enumerators in UPPER_SNAKE_CASE: STATUS_OK, FILE_MISSING;
 * - a settings_table is a "table": table_of_file reads one from a
 *   descriptor, table_of_bytes from memory, read_target_table a command's
 *   file, saying why not;
 * - a function that says why it failed (it says "zupackage: NAME: why")
 *   says so in its comment; one that does not leaves errno set, or
 *   answers a negative errno as the library does. */
#ifndef ZUPACKAGE_TOOL_COMMON_H
#define ZUPACKAGE_TOOL_COMMON_H

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "zupackage-private.h"

/* Exit statuses, as grep and git config give them; and run's, which are
 * the program's own, or env(1)'s for what keeps it from running. */
enum {
    STATUS_OK = 0,
    STATUS_NOT_SET = 1,      /* the setting is not there, check found problems, merge met conflicts */
    STATUS_TROUBLE = 2,      /* a usage error, or a file that cannot be read */
    STATUS_RUN_FAILED = 125, /* run itself failed */
    STATUS_CANNOT_RUN = 126, /* the program cannot be run */
    STATUS_NOT_FOUND = 127,  /* the program is not found */
};

/* Whether C is a blank: a space or a tab, which a key keeps at its ends. */
static inline gboolean is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* A file descriptor that is closed when it goes out of scope, as g_autofd
 * (GLib 2.76) will be: g_auto(owned_fd) fd = open(...); hand it over with
 * g_steal_fd(&fd).  Closing leaves errno as it was, so that a message after
 * it can still say why something failed; -1 is no descriptor to close. */
typedef int owned_fd;
static inline void close_keeping_errno(int fd)
{
    if (fd < 0)
        return;
    const int error = errno;
    close(fd);
    errno = error;
}
G_DEFINE_AUTO_CLEANUP_FREE_FUNC(owned_fd, close_keeping_errno, -1)

/* T in nanoseconds. */
static inline gint64 nanoseconds(const struct timespec &t)
{
    return t.tv_sec * G_GINT64_CONSTANT(1000000000) + t.tv_nsec;
}

/* Element I of the GArray A of T. */
template <typename T> static inline T &element(GArray *a, guint i)
{
    return reinterpret_cast<T *>(a->data)[i];
}
template <typename T> static inline const T &element(const GArray *a, guint i)
{
    return reinterpret_cast<const T *>(a->data)[i];
}

/* A status for each of N items, each 0 (g_free it). */
static inline int *new_statuses(guint n)
{
    return static_cast<int *>(g_malloc0_n(MAX(n, 1U), sizeof(int)));
}

/* Sorts the N strings of A bytewise (strcmp), in place: no memory of its
 * own, and in n log n whatever the strings (an introsort). */
void sort_strings(const char **a, gsize n);

/* A string hash for tables keyed by what came from outside (a file, a
 * process): keyed anew in each run, so that no input can be made of keys
 * that all collide, as they can be for g_str_hash. */
guint keyed_str_hash(gconstpointer key);

/* The same for BYTES[0, LEN), in 64 bits. */
guint64 keyed_hash(const char *bytes, gsize len);

#endif /* ZUPACKAGE_TOOL_COMMON_H */
