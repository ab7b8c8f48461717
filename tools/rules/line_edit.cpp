/* SPDX-License-Identifier: MIT */
/* A change of settings as the edit of its file's lines (line_edit.h). */
#include <string.h>

#include <glib.h>

#include "output/escape.h"
#include "rules/line_edit.h"

namespace {

/* Whether LINE sets a key of REQUEST. */
gboolean sets_a_key_of(const line_span &line, const change_request &request)
{
    for (guint k = 0; k < request.keys->len; k++)
        if (line_sets_key(line, static_cast<const char *>(request.keys->pdata[k])))
            return TRUE;
    return FALSE;
}

/* Whether A and B hold the same text (their line feeds aside). */
gboolean same_text(const line_span &a, const line_span &b)
{
    return a.len == b.len && memcmp(a.start, b.start, a.len) == 0;
}

/* The lines of a file, a cursor over them. */
struct lines {
    const char *bytes;
    gsize size;
    gsize at;

    explicit lines(const GByteArray *b)
        : bytes(b != nullptr ? reinterpret_cast<const char *>(b->data) : ""), size(b != nullptr ? b->len : 0),
          at(0)
    {
    }
    gboolean next(line_span *line) { return next_line(bytes, size, &at, line); }
};

/* How many lines of context a hunk has. */
constexpr guint CONTEXT = 3;

/* The unified diff as the steps of the edit come: the lines kept since the
 * last change wait, until it is known whether they are context, the gap
 * between two hunks, or the lead of the next one. */
struct unified {
    GString *out;
    gboolean named; /* the --- and +++ lines are out */
    const char *names[2];
    guint old_seen; /* lines of each file so far */
    guint new_seen;
    GString *hunk;  /* the hunk's lines, NULL while none is open */
    guint hunk_old; /* lines of each file before it */
    guint hunk_new;
    guint old_count; /* and in it */
    guint new_count;
    line_span waiting[2 * CONTEXT + 1];
    guint n_waiting;
};

void append_line(GString *out, char sign, const line_span &l)
{
    g_string_append_c(out, sign);
    append_escaped(out, l.start, l.len);
    g_string_append(out, l.lf ? "\n" : "\n\\ No newline at end of file\n");
}

/* Puts the first N lines waiting into the open hunk, as context. */
void take_waiting(unified *u, guint n)
{
    for (guint i = 0; i < n; i++) {
        append_line(u->hunk, ' ', u->waiting[i]);
        u->old_count++;
        u->new_count++;
    }
    memmove(u->waiting, u->waiting + n, (u->n_waiting - n) * sizeof u->waiting[0]);
    u->n_waiting -= n;
}

/* Ends the open hunk with what context it has. */
void close_hunk(unified *u)
{
    take_waiting(u, MIN(u->n_waiting, CONTEXT));
    if (!u->named) {
        g_string_append(u->out, "--- ");
        append_escaped(u->out, u->names[0], strlen(u->names[0]));
        g_string_append(u->out, "\n+++ ");
        append_escaped(u->out, u->names[1], strlen(u->names[1]));
        g_string_append_c(u->out, '\n');
        u->named = TRUE;
    }
    g_string_append_printf(u->out, "@@ -%u,%u +%u,%u @@\n", u->old_count != 0 ? u->hunk_old + 1 : u->hunk_old,
                           u->old_count, u->new_count != 0 ? u->hunk_new + 1 : u->hunk_new, u->new_count);
    g_string_append_len(u->out, u->hunk->str, static_cast<gssize>(u->hunk->len));
    g_string_free(g_steal_pointer(&u->hunk), TRUE);
}

void unified_step(void *user, char step, const line_span &line)
{
    auto *u = static_cast<unified *>(user);
    if (step == ' ') {
        if (u->n_waiting == G_N_ELEMENTS(u->waiting)) {
            /* Too far from the last change for one hunk: it ends, and the
             * last of these lead the next. */
            if (u->hunk != nullptr)
                close_hunk(u);
            memmove(u->waiting, u->waiting + 1, (u->n_waiting - 1) * sizeof u->waiting[0]);
            u->n_waiting--;
        }
        u->waiting[u->n_waiting++] = line;
        u->old_seen++;
        u->new_seen++;
        return;
    }
    if (u->hunk == nullptr) {
        /* A hunk opens with what context it has before it. */
        const guint lead = MIN(u->n_waiting, CONTEXT);
        memmove(u->waiting, u->waiting + u->n_waiting - lead, lead * sizeof u->waiting[0]);
        u->n_waiting = lead;
        u->hunk = g_string_new(nullptr);
        /* The lines kept before it are the last seen of either file. */
        u->hunk_old = u->old_seen - lead;
        u->hunk_new = u->new_seen - lead;
        u->old_count = 0;
        u->new_count = 0;
    }
    take_waiting(u, u->n_waiting);
    append_line(u->hunk, step, line);
    if (step == '-') {
        u->old_count++;
        u->old_seen++;
    } else {
        u->new_count++;
        u->new_seen++;
    }
}

}  // namespace

gboolean walk_change(const GByteArray *old, const GByteArray *now, const change_request &request,
                     edit_step_fn fn, void *user)
{
    const auto step = [fn, user](char s, const line_span &l) {
        if (fn != nullptr)
            fn(user, s, l);
    };
    lines from(old);
    lines to(now);
    line_span l;
    line_span n;
    while (from.next(&l)) {
        if (sets_a_key_of(l, request)) {
            step('-', l);
            continue;
        }
        /* The next line of NOW with its text, past lines put in, each of
         * which sets a key of the request: no other line can come between. */
        for (;;) {
            if (!to.next(&n))
                return FALSE; /* a line of OLD that NOW lost */
            if (same_text(n, l))
                break;
            if (!sets_a_key_of(n, request))
                return FALSE; /* a line that OLD did not have */
            step('+', n);
        }
        /* A kept line whose line feed the rewrite added goes out and comes
         * in again; one that lost its line feed was not kept. */
        if (n.lf == l.lf) {
            step(' ', l);
        } else if (n.lf) {
            step('-', l);
            step('+', n);
        } else {
            return FALSE;
        }
    }
    while (to.next(&n)) {
        if (!sets_a_key_of(n, request))
            return FALSE;
        step('+', n);
    }
    return TRUE;
}

gboolean append_change_diff(GString *out, const GByteArray *old, const GByteArray *now,
                            const change_request &request, const char *old_name, const char *new_name)
{
    unified u = {out, FALSE, {old != nullptr ? old_name : "/dev/null", new_name}, 0, 0, nullptr, 0, 0, 0, 0,
                 {},  0};
    const gboolean kept = walk_change(old, now, request, unified_step, &u);
    if (u.hunk != nullptr) {
        if (kept)
            close_hunk(&u);
        else
            g_string_free(g_steal_pointer(&u.hunk), TRUE);
    }
    return kept;
}

const char *misread_key(const settings_table *after, const change_request &request)
{
    for (guint i = 0; i < request.keys->len; i++) {
        const char *key = static_cast<const char *>(request.keys->pdata[i]);
        const char *value = static_cast<const char *>(request.values->pdata[i]);
        const char *read = settings_table_get(after, key);
        if (value != nullptr ? read == nullptr || strcmp(read, value) != 0 : read != nullptr)
            return key;
    }
    return nullptr;
}

namespace {

/* The lines of BYTES (none for NULL), as an array of line_span. */
GArray *lines_of(const GByteArray *bytes)
{
    GArray *all = g_array_new(FALSE, FALSE, sizeof(line_span));
    lines l(bytes);
    for (line_span line; l.next(&line);)
        g_array_append_val(all, line);
    return all;
}

/* Whether lines A and B are the same, line feed and all. */
gboolean same_line(const line_span &a, const line_span &b)
{
    return a.lf == b.lf && same_text(a, b);
}

/* The most differences the shortest edit is looked for among. */
constexpr gsize MOST_DIFFERENCES = 1024;

/* The steps of the shortest edit from A[0, N) to B[0, M), as a string of
 * ' ', '-' and '+', found by Myers's greedy walk, or NULL when it has more
 * than MOST_DIFFERENCES steps that are not ' '. */
GString *shortest_edit(const line_span *a, gsize n, const line_span *b, gsize m)
{
    const gsize most = MIN(n + m, MOST_DIFFERENCES);
    const gssize offset = static_cast<gssize>(most) + 1;
    const gsize width = 2 * most + 3;
    /* V for each D, kept to walk back: (D + 1) * width at the most. */
    g_autoptr(GArray) trace = g_array_new(FALSE, TRUE, sizeof(gssize));
    g_autoptr(GArray) row = g_array_sized_new(FALSE, TRUE, sizeof(gssize), static_cast<guint>(width));
    g_array_set_size(row, static_cast<guint>(width));
    auto *v = reinterpret_cast<gssize *>(row->data);
    for (gsize d = 0; d <= most; d++) {
        for (gssize k = -static_cast<gssize>(d); k <= static_cast<gssize>(d); k += 2) {
            gssize x;
            if (k == -static_cast<gssize>(d)
                || (k != static_cast<gssize>(d) && v[offset + k - 1] < v[offset + k + 1]))
                x = v[offset + k + 1];
            else
                x = v[offset + k - 1] + 1;
            gssize y = x - k;
            while (x < static_cast<gssize>(n) && y < static_cast<gssize>(m) && same_line(a[x], b[y])) {
                x++;
                y++;
            }
            v[offset + k] = x;
            if (x >= static_cast<gssize>(n) && y >= static_cast<gssize>(m)) {
                g_array_append_vals(trace, v, static_cast<guint>(width));
                /* Back from the end, D by D. */
                GString *steps = g_string_new(nullptr);
                gssize px = static_cast<gssize>(n);
                gssize py = static_cast<gssize>(m);
                for (gssize e = static_cast<gssize>(d); e > 0; e--) {
                    const gssize *w =
                        &element<gssize>(trace, static_cast<guint>((e - 1) * static_cast<gssize>(width)));
                    const gssize kk = px - py;
                    const gboolean down = kk == -e || (kk != e && w[offset + kk - 1] < w[offset + kk + 1]);
                    const gssize pk = down ? kk + 1 : kk - 1;
                    const gssize sx = w[offset + pk];
                    const gssize sy = sx - pk;
                    while (px > sx + (down ? 0 : 1) && py > sy + (down ? 1 : 0)) {
                        g_string_append_c(steps, ' ');
                        px--;
                        py--;
                    }
                    g_string_append_c(steps, down ? '+' : '-');
                    if (down)
                        py--;
                    else
                        px--;
                }
                for (; px > 0; px--)
                    g_string_append_c(steps, ' ');
                g_strreverse(steps->str);
                return steps;
            }
        }
        g_array_append_vals(trace, v, static_cast<guint>(width));
    }
    return nullptr;
}

}  // namespace

void append_unified_diff(GString *out, const GByteArray *old, const GByteArray *now, const char *old_name,
                         const char *new_name)
{
    g_autoptr(GArray) a = lines_of(old);
    g_autoptr(GArray) b = lines_of(now);
    const auto *x = reinterpret_cast<const line_span *>(a->data);
    const auto *y = reinterpret_cast<const line_span *>(b->data);
    /* What the two begin and end with alike is kept, and needs no search. */
    gsize head = 0;
    while (head < a->len && head < b->len && same_line(x[head], y[head]))
        head++;
    gsize tail = 0;
    while (tail < a->len - head && tail < b->len - head
           && same_line(x[a->len - 1 - tail], y[b->len - 1 - tail]))
        tail++;
    const gsize n = a->len - head - tail;
    const gsize m = b->len - head - tail;
    g_autoptr(GString) middle = shortest_edit(x + head, n, y + head, m);
    if (middle == nullptr) {
        middle = g_string_new(nullptr);
        for (gsize i = 0; i < n; i++)
            g_string_append_c(middle, '-');
        for (gsize i = 0; i < m; i++)
            g_string_append_c(middle, '+');
    }
    unified u = {out, FALSE, {old != nullptr ? old_name : "/dev/null", new_name}, 0, 0, nullptr, 0, 0, 0, 0,
                 {},  0};
    gsize i = 0;
    gsize j = 0;
    for (; i < head; i++, j++)
        unified_step(&u, ' ', x[i]);
    for (const char *s = middle->str; *s != '\0'; s++) {
        if (*s == '+') {
            unified_step(&u, '+', y[j++]);
            continue;
        }
        unified_step(&u, *s, x[i++]);
        if (*s == ' ')
            j++;
    }
    for (; i < a->len; i++)
        unified_step(&u, ' ', x[i]);
    if (u.hunk != nullptr)
        close_hunk(&u);
}
