/* The settings file: its line rules, reading it, and the load hook. */
#include <string.h>

#include "zupackage-private.h"

/* First read size; a line longer than the buffer doubles it. */
static constexpr gsize READ_BLOCK_SIZE = 64 * gsize{1024};

/* Whether C is one of the two quote characters. */
static inline gboolean is_quote(char c)
{
    return c == '"' || c == '\'';
}

void strip_quotes(const char **start, const char **end)
{
    const char *s = *start;
    const char *e = *end;
    while (s < e && is_quote(*s))
        s++;
    while (e > s && is_quote(e[-1]))
        e--;
    *start = s;
    *end = e;
}

gboolean split_setting_line(const char *line, gsize len, struct setting_span *out)
{
    /* The line is a C string: whatever follows a NUL byte is not part of it. */
    len = strnlen(line, len);
    const char *eq = static_cast<const char *>(memchr(line, '=', len));
    if (eq == nullptr)
        return FALSE;

    const char *value = eq + 1;
    const char *value_end = line + len;
    strip_quotes(&value, &value_end);

    out->key = line;
    out->key_len = static_cast<gsize>(eq - line);
    out->value = value;
    out->value_len = static_cast<gsize>(value_end - value);
    return TRUE;
}

/* Stores the setting on LINE, if it holds one, in TABLE.  The entry is one
 * block, "KEY\0VALUE\0": the table's key owns it and the value points into
 * it, so a setting costs one allocation and one free. */
static void add_line(GHashTable *table, const char *line, gsize len)
{
    struct setting_span s;
    if (!split_setting_line(line, len, &s))
        return;

    char *key = static_cast<char *>(g_malloc(s.key_len + 1 + s.value_len + 1));
    char *value = key + s.key_len + 1;
    memcpy(key, s.key, s.key_len);
    key[s.key_len] = '\0';
    memcpy(value, s.value, s.value_len);
    value[s.value_len] = '\0';
    /* Replace, not insert: a repeated key must give up its old block, which
     * holds the old value, and keep the new one. */
    g_hash_table_replace(table, key, value);
}

void read_settings(GInputStream *stream, GHashTable *table, gsize block_size)
{
    gsize size = block_size != 0 ? block_size : READ_BLOCK_SIZE;
    g_autofree char *buf = static_cast<char *>(g_malloc(size));
    /* buf[0, pending) is the start of a line whose line feed has not come yet. */
    gsize pending = 0;

    for (;;) {
        if (pending == size) {
            size *= 2;
            buf = static_cast<char *>(g_realloc(buf, size));
        }

        gssize n = g_input_stream_read(stream, buf + pending, size - pending, nullptr, nullptr);
        if (n < 0)
            return; /* a read error ends the file here; the cut line is dropped */
        if (n == 0)
            break;

        const char *line = buf;
        const char *scan = buf + pending;
        const char *end = scan + n;
        const char *lf;
        while ((lf = static_cast<const char *>(memchr(scan, '\n', static_cast<gsize>(end - scan))))) {
            add_line(table, line, static_cast<gsize>(lf - line));
            line = scan = lf + 1;
        }
        pending = static_cast<gsize>(end - line);
        memmove(buf, line, pending);
    }

    /* A last line without a line feed counts like the others. */
    if (pending != 0)
        add_line(table, buf, pending);
}

__attribute__((constructor)) static void load_package_conf(void)
{
    g_autofree char *name = nullptr;
    if (!get_app_name(&name))
        return;

    g_autofree char *path = g_strdup_printf("/usr/local/packages/%s/package.conf", name);
    g_autoptr(GInputStream) stream = open_regular_stream(path);
    if (stream == nullptr)
        return;

    read_settings(stream, create_package_table(), 0);
    g_input_stream_close(stream, nullptr, nullptr);
}
