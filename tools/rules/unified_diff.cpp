/* SPDX-License-Identifier: MIT */
/* A change of settings shown as the unified diff of its file
 * (unified_diff.h). */
#include <string.h>

#include "output/escape.h"
#include "rules/unified_diff.h"

/* The lines of BYTES (none for NULL), into LINES. */
static void split_into_lines(const GByteArray *bytes, GArray *lines)
{
    if (bytes == nullptr)
        return;
    line_span line;
    for (gsize at = 0; next_line(reinterpret_cast<const char *>(bytes->data), bytes->len, &at, &line);)
        g_array_append_val(lines, line);
}

/* The edit that a change makes of a file's lines: its steps, ' ' for a line
 * kept, '-' for one of OLD's taken out, '+' for one of NEW's put in. */
struct line_edit {
    GArray *old_lines; /* line_span */
    GArray *new_lines; /* line_span */
    GString *steps;
};

static void line_edit_clear(line_edit *e)
{
    g_clear_pointer(&e->old_lines, g_array_unref);
    g_clear_pointer(&e->new_lines, g_array_unref);
    if (e->steps != nullptr)
        g_string_free(g_steal_pointer(&e->steps), TRUE);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(line_edit, line_edit_clear)

/* An array of N guint, each 0. */
static GArray *zeroed_counts(guint n)
{
    GArray *a = g_array_sized_new(FALSE, TRUE, sizeof(guint), n);
    g_array_set_size(a, n);
    return a;
}

/* The guint of A, made by zeroed_counts. */
static guint *counts_of(GArray *a)
{
    return reinterpret_cast<guint *>(a->data);
}

/* Line I of LINES, an array of line_span. */
static const line_span &line_at(const GArray *lines, guint i)
{
    return reinterpret_cast<const line_span *>(lines->data)[i];
}

/* Whether L sets a key of REQUEST. */
static gboolean sets_a_key_of(const line_span &l, const change_request &request)
{
    for (guint k = 0; k < request.keys->len; k++)
        if (line_sets_key(l, static_cast<const char *>(request.keys->pdata[k])))
            return TRUE;
    return FALSE;
}

/* The first line of LINES from FROM on with the text of L, or the number
 * of LINES. */
static guint next_with_text(const GArray *lines, guint from, const line_span &l)
{
    guint k = from;
    while (k < lines->len
           && !(line_at(lines, k).len == l.len && memcmp(line_at(lines, k).start, l.start, l.len) == 0))
        k++;
    return k;
}

/* The edit that makes NOW of OLD, into E, NOW being what REQUEST's rewrite
 * made of OLD: the lines that set a key of REQUEST go; every other line
 * stays, since the rewrite keeps them in their order, and so is the next
 * line of NOW with its text (no line put in can have it: that line would
 * set a key of REQUEST); the lines of NOW between them come in.  A kept
 * line whose line feed the rewrite added goes out and comes in again.
 * Made so, the edit makes NOW of OLD whatever the bytes. */
static void edit_of_change(const GByteArray *old, const GByteArray *now, const change_request &request,
                           line_edit *e)
{
    *e = {g_array_new(FALSE, FALSE, sizeof(line_span)), g_array_new(FALSE, FALSE, sizeof(line_span)),
          g_string_new(nullptr)};
    split_into_lines(old, e->old_lines);
    split_into_lines(now, e->new_lines);
    const guint n_new = e->new_lines->len;
    guint j = 0; /* the next line of NOW */
    for (guint i = 0; i < e->old_lines->len; i++) {
        const line_span &l = line_at(e->old_lines, i);
        const guint k = sets_a_key_of(l, request) ? n_new : next_with_text(e->new_lines, j, l);
        if (k == n_new) {
            g_string_append_c(e->steps, '-');
            continue;
        }
        for (; j < k; j++)
            g_string_append_c(e->steps, '+');
        g_string_append(e->steps, line_at(e->new_lines, j).lf == l.lf ? " " : "-+");
        j++;
    }
    for (; j < n_new; j++)
        g_string_append_c(e->steps, '+');
}

/* Appends to OUT the unified diff, three lines of context, of E: the file
 * OLD_NAME (NULL: there was none) becoming NEW_NAME, each line escaped as
 * list escapes values. */
static void append_unified_diff(GString *out, const line_edit &e, const char *old_name, const char *new_name)
{
    constexpr guint CONTEXT = 3;
    const char *steps = e.steps->str;
    const guint n = static_cast<guint>(e.steps->len);
    if (n == 0)
        return;
    /* The names, as every name that came from outside, escaped. */
    g_string_append(out, "--- ");
    const char *from = old_name != nullptr ? old_name : "/dev/null";
    append_escaped(out, from, strlen(from));
    g_string_append(out, "\n+++ ");
    append_escaped(out, new_name, strlen(new_name));
    g_string_append_c(out, '\n');
    /* Where each step stands in the old lines and in the new. */
    g_autoptr(GArray) old_steps = zeroed_counts(n + 1);
    g_autoptr(GArray) new_steps = zeroed_counts(n + 1);
    guint *old_at = counts_of(old_steps);
    guint *new_at = counts_of(new_steps);
    old_at[0] = new_at[0] = 0;
    for (guint i = 0; i < n; i++) {
        old_at[i + 1] = old_at[i] + (steps[i] != '+' ? 1 : 0);
        new_at[i + 1] = new_at[i] + (steps[i] != '-' ? 1 : 0);
    }
    const auto append_line = [out](char sign, const line_span &l) {
        g_string_append_c(out, sign);
        append_escaped(out, l.start, l.len);
        g_string_append(out, l.lf ? "\n" : "\n\\ No newline at end of file\n");
    };
    for (guint i = 0, done = 0; i < n;) {
        while (i < n && steps[i] == ' ')
            i++;
        if (i == n)
            break;
        /* A hunk: changes no more than twice the context apart. */
        const guint first = MAX(done, i >= CONTEXT ? i - CONTEXT : 0);
        guint end = i;
        for (;;) {
            while (end < n && steps[end] != ' ')
                end++;
            guint next = end;
            while (next < n && steps[next] == ' ')
                next++;
            if (next == n || next - end > 2 * CONTEXT)
                break;
            end = next;
        }
        const guint to = MIN(end + CONTEXT, n);
        const guint old_count = old_at[to] - old_at[first];
        const guint new_count = new_at[to] - new_at[first];
        g_string_append_printf(out, "@@ -%u,%u +%u,%u @@\n",
                               old_count != 0 ? old_at[first] + 1 : old_at[first], old_count,
                               new_count != 0 ? new_at[first] + 1 : new_at[first], new_count);
        for (guint j = first; j < to; j++) {
            if (steps[j] == '+')
                append_line('+', line_at(e.new_lines, new_at[j]));
            else
                append_line(steps[j], line_at(e.old_lines, old_at[j]));
        }
        done = i = to;
    }
}

void append_change_diff(GString *out, const GByteArray *old, const GByteArray *now,
                        const change_request &request, const char *old_name, const char *new_name)
{
    g_auto(line_edit) edit = {};
    edit_of_change(old, now, request, &edit);
    append_unified_diff(out, edit, old != nullptr ? old_name : nullptr, new_name);
}
