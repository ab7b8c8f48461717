/* SPDX-License-Identifier: MIT */
/* What the library's stages give one another, beyond what they offer the
 * command (zupackage-private.h): how a source is read, how files are
 * opened and closed, the application name in raw bytes, the lookup, and the
 * table's memory.  The tests reach for these too; the command does not. */
#ifndef ZUPACKAGE_STAGES_H
#define ZUPACKAGE_STAGES_H

#include "zupackage-private.h"

/* Where bytes come from (source.cpp). */

/* SOURCE's read, tried again when a signal interrupts it, but not for
 * ever: after READ_INTERRUPTIONS_MAX interruptions in a row it gives up
 * with -EINTR. */
gssize read_source(const struct settings_source *source, char *buf, gsize count);
#define READ_INTERRUPTIONS_MAX 16

/* Opening a file safely (open.cpp). */

/* How a settings file or the command line is opened for reading:
 * close-on-exec, never as a controlling terminal, and non-blocking, so that
 * no read can wait on a file that only calls itself regular. */
#define READ_OPEN_FLAGS (O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)

/* Closes FD. */
void close_file(int fd);

/* The application name and its settings path (app_name.cpp). */

/* Room for the settings path of any name read_app_name gives. */
#define SETTINGS_PATH_MAX (CMDLINE_READ_SIZE + sizeof PACKAGES_DIR "//package.conf")
/* The longest name is a command line's bytes less argv[0]'s NUL. */
static_assert(SETTINGS_PATH_MAX >= sizeof PACKAGES_DIR "//package.conf" + CMDLINE_READ_SIZE - 1,
              "the settings path of the longest name fits");

/* The settings table (table.cpp). */

/* How the table has memory and gives it back: g_try_realloc's contract (a
 * size of 0 frees and returns NULL; NULL on failure, the old block kept). */
typedef gpointer (*settings_realloc_fn)(gpointer mem, gsize size);

/* settings_table_read, getting memory from REALLOC_FN. */
settings_table *settings_table_read_with(const struct settings_source *source, gsize size_hint,
                                         settings_realloc_fn realloc_fn, int *read_error);

/* Whether KEY is stored; if it is, points *VALUE (unless VALUE is NULL) at
 * its value, which belongs to the table and stays where it is, unchanged,
 * until the table is freed.  *VALUE is left alone when KEY is not there. */
gboolean settings_table_lookup(const settings_table *table, const char *key, const char **value);

#endif /* ZUPACKAGE_STAGES_H */
