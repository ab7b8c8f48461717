/* SPDX-License-Identifier: MIT */
/* The settings reader: the line rules, and bytes from any source cut into
 * lines and stored in a table.  It knows nothing of files or of the
 * process-wide table; the zupackage command reads with it too. */
#include <errno.h>
#include <string.h>

#include "zupackage-private.h"

/* First read size when the caller names none; a line longer than the
 * buffer doubles it. */
static constexpr gsize READ_BLOCK_SIZE = 64 * gsize{1024};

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
    const char *nul = static_cast<const char *>(memchr(line, '\0', len));
    if (nul != nullptr)
        len = static_cast<gsize>(nul - line);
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

gboolean settings_add_line(settings_table *table, const char *line, gsize len)
{
    struct setting_span s;
    if (!split_setting_line(line, len, &s))
        return TRUE;
    return settings_table_put(table, s.key, s.key_len, s.value, s.value_len);
}

gboolean cut_lines(const struct settings_source *source, gsize block_size, settings_line_fn on_line,
                   void *user)
{
    gsize size = block_size != 0 ? block_size : READ_BLOCK_SIZE;
    g_autofree char *buf = static_cast<char *>(g_try_realloc(nullptr, size));
    if (buf == nullptr)
        return no_memory();
    /* buf[0, pending) is the start of a line whose line feed has not come
     * yet.  Once it holds a NUL byte it ends there (CUT): the rest of the
     * line is not part of it, so it is not kept. */
    gsize pending = 0;
    gboolean cut = FALSE;
    gsize total = 0; /* bytes read, at most READ_LIMIT and one more */

    for (;;) {
        if (pending == size) {
            char *bigger =
                size <= G_MAXSIZE / 2 ? static_cast<char *>(g_try_realloc(buf, size * 2)) : nullptr;
            if (bigger == nullptr)
                return no_memory(); /* as at a read error: the cut line is dropped */
            buf = bigger;
            size *= 2;
        }

        const gsize room = size - pending;
        const gsize allowed = READ_LIMIT + 1 - total;
        const gsize want = MIN(room, allowed);
        gssize n = read_source(source, buf + pending, want);
        if (n < 0)
            return FALSE; /* a read error ends the file here; the cut line is dropped */
        if (n == 0)
            break;
        total += static_cast<gsize>(n);
        if (total > READ_LIMIT) {
            errno = EFBIG;
            return FALSE;
        }

        const char *line = buf;
        const char *scan = buf + pending;
        const char *end = scan + n;
        const gboolean ends_in_nul = end[-1] == '\0';
        const char *lf;
        while ((lf = static_cast<const char *>(memchr(scan, '\n', static_cast<gsize>(end - scan))))) {
            if (!on_line(user, line, static_cast<gsize>(lf - line)))
                return FALSE;
            line = scan = lf + 1;
            cut = FALSE;
        }
        if (!cut) {
            const char *nul = static_cast<const char *>(memchr(scan, '\0', static_cast<gsize>(end - scan)));
            if (nul != nullptr) {
                end = nul + 1;
                cut = TRUE;
            }
            pending = static_cast<gsize>(end - line);
            memmove(buf, line, pending);
        }
        /* Past its NUL byte, what comes of the line is dropped as it is
         * read (pending stays), and a run of NUL bytes that the file keeps
         * as a hole is skipped unread: it holds no line feed. */
        if (cut && ends_in_nul && source->skip_zeros != nullptr && !source->skip_zeros(source->data))
            break;
    }

    /* A last line without a line feed counts like the others. */
    return pending == 0 || on_line(user, buf, pending);
}

/* settings_add_line in the shape of a settings_line_fn. */
static gboolean add_to_table(void *table, const char *line, gsize len)
{
    return settings_add_line(static_cast<settings_table *>(table), line, len);
}

gboolean read_settings(const struct settings_source *source, settings_table *table, gsize block_size)
{
    return cut_lines(source, block_size, add_to_table, table);
}

static gssize read_memory(void *source, char *buf, gsize count)
{
    auto *m = static_cast<memory_source *>(source);
    if (m->size == 0 && m->fail_at_end) {
        errno = EIO;
        return -1;
    }
    gsize n = MIN(count, m->size);
    if (m->step != 0)
        n = MIN(n, m->step);
    if (n == 0)
        return 0; /* and DATA may be NULL */
    memcpy(buf, m->data, n);
    m->data += n;
    m->size -= n;
    return static_cast<gssize>(n);
}

struct settings_source memory_source_of(struct memory_source *m)
{
    return {read_memory, nullptr, m};
}
