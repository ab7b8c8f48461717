/* SPDX-License-Identifier: MIT */
/* Internal interfaces of libzupackage; nothing here is exported. */
#ifndef ZUPACKAGE_PRIVATE_H
#define ZUPACKAGE_PRIVATE_H

#include <glib.h>

/* Opening and reading the library's two inputs (regular_file.cpp). */

/* Opens PATH for reading if, once opened, it is a regular file: the open
 * never blocks on a FIFO or device and the descriptor is close-on-exec.
 * Returns the descriptor, or -1. */
int open_regular_file(const char *path);

/* read(2) on the descriptor *FD, retried when a signal interrupts it:
 * the number of bytes stored in BUF, 0 at the end, or -1 on an error.
 * Its shape is that of a settings_source_fn. */
gssize read_descriptor(void *fd, char *buf, gsize count);

/* The application name (app_name.cpp). */

/* Whether NAME can name an application: a single file name, neither "."
 * nor "..", without a slash, not empty. */
gboolean is_app_name(const char *name);

/* The application name from raw /proc/self/cmdline bytes: the last path
 * component of the first argument.  NULL when the bytes hold no complete
 * first argument, or when that component is not a single file name (".",
 * ".." or anything containing a slash).  Free with g_free. */
char *app_name_from_cmdline(const char *bytes, gsize n_bytes);

/* The running application's name, or NULL.  Free with g_free. */
char *get_app_name(void);

/* The settings reader: bytes to a table of settings (settings_reader.cpp). */

/* One setting line, as spans into the line it was split from. */
struct setting_span {
    const char *key;
    gsize key_len;
    const char *value;
    gsize value_len;
};

/* Narrows [*start, *end) past every quote character at either end. */
void strip_quotes(const char **start, const char **end);

/* Splits one line (without its line feed; it ends at its first NUL byte)
 * at its first '=' and strips the value's quotes.  Returns FALSE for a
 * line that holds no setting. */
gboolean split_setting_line(const char *line, gsize len, struct setting_span *out);

/* A new, empty table of settings.  Each entry is a single block holding the
 * key and then the value; the table owns it through the key. */
GHashTable *settings_table_new(void);

/* Where read_settings gets its bytes: like read(2), stores at most COUNT
 * bytes from SOURCE in BUF and returns how many, 0 at the end, or -1 on an
 * error. */
typedef gssize (*settings_source_fn)(void *source, char *buf, gsize count);

/* Called with each line, without its line feed.  The line ends at its first
 * NUL byte, if it has one; what follows that byte may be cut off.  FALSE
 * stops reading. */
typedef gboolean (*settings_line_fn)(void *user, const char *line, gsize len);

/* Cuts SOURCE into lines at each line feed and gives each to ON_LINE, a
 * last line without a line feed included.  TRUE when SOURCE was read to its
 * end; FALSE when a read error, memory that cannot be had for a line, or
 * ON_LINE stopped it, and then the line being read is dropped.  BLOCK_SIZE
 * is the first read size (0 picks one). */
gboolean cut_lines(settings_source_fn read_fn, void *source, gsize block_size, settings_line_fn on_line,
                   void *user);

/* Stores the setting on LINE, if it holds one, in TABLE (a table from
 * settings_table_new), replacing an earlier one of the same key.  FALSE
 * when there is no memory for it. */
gboolean settings_add_line(GHashTable *table, const char *line, gsize len);

/* Reads SOURCE to its end as settings lines into TABLE, a table from
 * settings_table_new, later lines replacing earlier ones.  A read error, or
 * memory that cannot be had for a line or a setting, ends reading; what was
 * read before it stays.  BLOCK_SIZE is the first read size (0 picks one).
 * FALSE when reading ended early. */
gboolean read_settings(settings_source_fn read_fn, void *source, GHashTable *table, gsize block_size);

#endif /* ZUPACKAGE_PRIVATE_H */
