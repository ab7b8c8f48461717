/* Internal interfaces of libzupackage; nothing here is exported. */
#ifndef ZUPACKAGE_PRIVATE_H
#define ZUPACKAGE_PRIVATE_H

#include <gio/gio.h>

/* The settings table.  Each entry is a single block holding the key and then
 * the value; the table owns it through the key and releases it with g_free.
 * Entries must be added with g_hash_table_replace. */
GHashTable *settings_table_new(void);

/* Creates the process-wide table, stores it and returns it (still owned by
 * the library) for the load hook to fill. */
GHashTable *create_package_table(void);

/* Opens PATH for reading if, once opened, it is a regular file: the open
 * never blocks on a FIFO or device and the descriptor is close-on-exec.
 * Returns a new stream that owns the descriptor, or NULL. */
GInputStream *open_regular_stream(const char *path);

/* The application name from raw /proc/self/cmdline bytes: the last path
 * component of the first argument.  NULL when the bytes hold no complete
 * first argument, or when that component is not a single file name (".",
 * ".." or anything containing a slash).  Free with g_free. */
char *app_name_from_cmdline(const char *bytes, gsize n_bytes);

/* Stores the running application's name in *NAME_OUT and returns 1, or
 * returns 0 and leaves *NAME_OUT alone. */
int get_app_name(char **name_out);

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

/* Reads STREAM to its end as settings lines into TABLE, a table from
 * settings_table_new, later lines replacing earlier ones.  A read error ends
 * reading; what was read before it stays.  BLOCK_SIZE is the first read size
 * (0 picks one). */
void read_settings(GInputStream *stream, GHashTable *table, gsize block_size);

#endif /* ZUPACKAGE_PRIVATE_H */
