/* SPDX-License-Identifier: MIT */
/* check's rules: what makes a line of package.conf mean something other
 * than it looks like, told line by line as the library's reader cuts them. */
#include <stdarg.h>
#include <string.h>

#include "zupackage-tool.h"

struct checker {
    check_warn_fn warn;
    void *user;
    guint line_number;
    settings_table *settings;  /* as the library would hold them */
    settings_table *last_line; /* key -> the number of the line that last set it */
};

struct checker *checker_new(check_warn_fn warn, void *user, gsize file_size)
{
    g_autoptr(settings_table) settings = settings_table_new(settings_arena_hint(file_size));
    g_autoptr(settings_table) last_line = settings_table_new(0);
    if (settings == nullptr || last_line == nullptr)
        return nullptr;
    auto *c = static_cast<checker *>(g_malloc0(sizeof(checker)));
    c->warn = warn;
    c->user = user;
    c->settings = static_cast<settings_table *>(g_steal_pointer(&settings));
    c->last_line = static_cast<settings_table *>(g_steal_pointer(&last_line));
    return c;
}

void checker_free(struct checker *c)
{
    settings_table_free(c->settings);
    settings_table_free(c->last_line);
    g_free(c);
}

const settings_table *checker_settings(const struct checker *c)
{
    return c->settings;
}

/* Tells one warning about the line being checked. */
G_GNUC_PRINTF(2, 3)
static void warn(checker *c, const char *format, ...)  // NOLINT(cert-dcl50-cpp): printf-checked
{
    va_list args;
    va_start(args, format);
    g_autofree char *message = g_strdup_vprintf(format, args);
    va_end(args);
    c->warn(c->user, c->line_number, message);
}

/* The warnings about the raw value [V, END) of a setting line: blanks that
 * keep a quote, and quotes that do not pair up. */
static void check_quotes(checker *c, const char *v, const char *end)
{
    const char *first = v;
    while (first < end && is_blank(*first))
        first++;
    const gboolean blank_before = first > v && first < end && is_quote(*first);
    if (blank_before)
        warn(c, "blank between '=' and the opening quote: the quote stays part of the value");
    const char *last = end;
    while (last > v && is_blank(last[-1]))
        last--;
    const gboolean blank_after = last < end && last > v && is_quote(last[-1]);
    if (blank_after)
        warn(c, "blank after the closing quote: the quote stays part of the value");
    if (blank_before || blank_after)
        return; /* the quotes do not pair, and that is why */

    /* The quotes that the library removes, at the very ends: asked of the
     * library's own rule, so that the two cannot disagree. */
    const char *kept = v;
    const char *kept_end = end;
    strip_quotes(&kept, &kept_end);
    const gsize n_open = static_cast<gsize>(kept - v);
    const gsize n_close = static_cast<gsize>(end - kept_end);
    if (n_open == 0 && n_close == 0)
        return;
    if (kept == end) {
        /* Only quotes: fine as "" or '', else nothing pairs. */
        if (!(n_open == 2 && v[0] == v[1]))
            warn(c, "the value is only quotes, which are all removed: it is empty");
        return;
    }
    gboolean paired = n_open == n_close;
    for (gsize i = 0; paired && i < n_open; i++)
        paired = v[i] == end[-1 - static_cast<gssize>(i)];
    if (paired)
        return;
    if (n_open != 0 && n_close != 0 && v[0] != end[-1])
        warn(c, "the value opens with %c and closes with %c: both are removed", v[0], end[-1]);
    else
        warn(c,
             "unbalanced quotes (%" G_GSIZE_FORMAT " at the start, %" G_GSIZE_FORMAT
             " at the end): all are removed",
             n_open, n_close);
}

gboolean check_line(void *user, const char *line, gsize len)
{
    checker *c = static_cast<checker *>(user);
    c->line_number++;
    const char *nul = static_cast<const char *>(memchr(line, '\0', len));
    const gsize visible = nul != nullptr ? static_cast<gsize>(nul - line) : len;

    if (c->line_number == 1 && visible >= 3 && memcmp(line, "\xef\xbb\xbf", 3) == 0)
        warn(c, "a UTF-8 byte-order mark starts the file: it becomes part of the first key");
    if (visible < len)
        warn(c, "NUL byte in column %" G_GSIZE_FORMAT ": the rest of the line is ignored", visible + 1);
    const gboolean cr = visible > 0 && line[visible - 1] == '\r';
    if (cr)
        warn(c, "the line ends with a carriage return (a Windows line end): it stays part of the line");

    struct setting_span s;
    if (!split_setting_line(line, len, &s)) {
        if (visible > (cr ? 1U : 0U) && line[0] != '#')
            warn(c, "no '=': the line gives no setting");
        return TRUE;
    }

    /* Keys are shown in quotes, as they are: the warning is escaped as a
     * whole when it is printed. */
    const int key_len = static_cast<int>(MIN(s.key_len, static_cast<gsize>(G_MAXINT)));
    if (s.key_len == 0)
        warn(c, "empty key: the line sets the key \"\"");
    else if (s.key[0] == '#')
        warn(c, "'#' starts no comment on a line with '=': the line sets the key \"%.*s\"", key_len, s.key);
    if (s.key_len != 0 && (is_blank(s.key[0]) || is_blank(s.key[s.key_len - 1])))
        warn(c, "blank at an end of the key \"%.*s\": it is part of the key", key_len, s.key);
    check_quotes(c, s.key + s.key_len + 1, line + visible);

    g_autofree char *key = g_strndup(s.key, s.key_len);
    const char *last = settings_table_get(c->last_line, key);
    if (last != nullptr)
        warn(c, "the key \"%.*s\" is set again (it was set on line %s): the last one wins", key_len, s.key,
             last);
    char number[G_ASCII_DTOSTR_BUF_SIZE];
    const int n = g_snprintf(number, sizeof number, "%u", c->line_number);
    return settings_table_put(c->last_line, s.key, s.key_len, number, static_cast<gsize>(n))
           && settings_add_line(c->settings, line, len);
}
