/* SPDX-License-Identifier: MIT */
/* check's rules: what makes a line of package.conf mean something other
 * than it looks like, told line by line as the library's reader cuts them. */
#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "rules/check_rules.h"

/* Where each key was last set: open addressing, each place the offset of
 * a line that sets a key (the key starts the line) and its number, sized
 * once for the lines that can set one, never more than three quarters
 * taken.  The hash is keyed anew in each run, so that no file can be made
 * of keys that collide. */
struct key_lines {
    struct place {
        guint32 offset; /* of the line, from 1 (0: empty) */
        guint32 line;
    };
    place *places;
    gsize mask;
    gsize keys;
};

struct checker {
    check_warn_fn warn;
    void *user;
    const char *bytes;
    guint line_number;
    key_lines last_line;
};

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
    if (first > v)
        warn(c, "blank after '=': it is part of the value");
    if (last < end && last > v)
        warn(c, "blank at the end of the value: it is part of the value");
    for (const char *p = v; p + 1 < end; p++)
        if (is_blank(p[0]) && p[1] == '#') {
            warn(c, "'#' after a blank starts no comment: it and what follows are part of the value");
            break;
        }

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

/* The number of the line that last set the key that LINE (which sets
 * one, of key length KEY_LEN) sets, or 0; and LINE now its place. */
static guint replace_last_line(checker *c, const line_span &line, gsize key_len)
{
    key_lines &k = c->last_line;
    const guint64 h = keyed_hash(line.start, key_len);
    for (gsize i = h & k.mask;; i = (i + 1) & k.mask) {
        key_lines::place &p = k.places[i];
        if (p.offset == 0) {
            p = {static_cast<guint32>(line.start - c->bytes + 1), c->line_number};
            k.keys++;
            return 0;
        }
        const char *other = c->bytes + p.offset - 1;
        if (memcmp(other, line.start, key_len) == 0 && other[key_len] == '=') {
            const guint last = p.line;
            p.line = c->line_number;
            return last;
        }
    }
}

/* Checks one line. */
static void check_line(checker *c, const line_span &l)
{
    c->line_number++;
    const char *line = l.start;
    const gsize len = l.len;
    const gsize visible = l.text_len;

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
        return;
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

    const guint last = replace_last_line(c, l, s.key_len);
    if (last != 0)
        warn(c, "the key \"%.*s\" is set again (it was set on line %u): the last one wins", key_len, s.key,
             last);
}

gboolean check_file_bytes(const char *bytes, gsize len, check_warn_fn warn, void *user, gsize *n_settings)
{
    /* The lines that can set a key bound the keys: the places are had once. */
    gsize settable = 0;
    line_span line;
    for (gsize at = 0; next_line(bytes, len, &at, &line);)
        settable += memchr(line.start, '=', line.text_len) != nullptr ? 1 : 0;
    gsize places = 16;
    while (places - places / 4 < settable)
        places *= 2;
    auto *table = static_cast<key_lines::place *>(g_try_malloc0_n(places, sizeof(key_lines::place)));
    if (table == nullptr) {
        errno = ENOMEM;
        return FALSE;
    }
    checker c = {warn, user, bytes, 0, {table, places - 1, 0}};
    for (gsize at = 0; next_line(bytes, len, &at, &line);)
        check_line(&c, line);
    g_free(table);
    /* The settings the library would hold: one a key, by its line rule. */
    *n_settings = c.last_line.keys;
    return TRUE;
}
