/* SPDX-License-Identifier: MIT */
/* Rows, where they go, and the emitter that writes them to standard output. */
#include <string.h>

#include "escape.h"
#include "rows.h"

cell text_cell(const char *text)
{
    return text != nullptr ? text_cell(text, strlen(text)) : no_cell();
}

void append_cell_or_dash(GString *out, const cell &c)
{
    if (c.kind == CELL_TEXT && c.len != 0)
        append_escaped(out, c.text, c.len);
    else if (c.kind == CELL_NUMBER)
        g_string_append_printf(out, "%" G_GINT64_FORMAT, c.number);
    else
        g_string_append_c(out, '-');
}

/* Appends C as a JSON value to OUT. */
static void append_json_cell(GString *out, const cell &c)
{
    switch (c.kind) {
    case CELL_NONE:
        g_string_append(out, "null");
        break;
    case CELL_TEXT:
        append_json_string(out, c.text, c.len);
        break;
    case CELL_NUMBER:
        g_string_append_printf(out, "%" G_GINT64_FORMAT, c.number);
        break;
    case CELL_BOOLEAN:
        g_string_append(out, c.number != 0 ? "true" : "false");
        break;
    case CELL_JSON:
        g_string_append_len(out, c.text, static_cast<gssize>(c.len));
        break;
    }
}

void append_json_row(GString *out, const row_layout &layout, const cell *cells)
{
    g_string_append_c(out, '{');
    gboolean first = TRUE;
    for (guint i = 0; i < layout.n; i++) {
        if (layout.names[i] == nullptr)
            continue; /* a cell for the text alone */
        g_string_append_printf(out, "%s\"%s\": ", first ? "" : ", ", layout.names[i]);
        append_json_cell(out, cells[i]);
        first = FALSE;
    }
    g_string_append_c(out, '}');
}

namespace {

/* What the emitter holds: the layout and form of the rows, how many were
 * written, and what is on its way to standard output. */
struct emitter {
    const row_layout *layout;
    output_format format;
    guint rows;
    GString *pending;
};
emitter emitting = {nullptr, OUTPUT_TEXT, 0, nullptr};

/* Standard output is written a block at a time: a listing of millions of
 * rows is never held whole. */
constexpr gsize WRITE_AT = gsize{64} * 1024;

void write_pending(gboolean all)
{
    GString *p = emitting.pending;
    if (p == nullptr || (!all && p->len < WRITE_AT))
        return;
    (void)fwrite(p->str, 1, p->len, stdout); /* a failed write shows in emit_end */
    g_string_truncate(p, 0);
}

GString *pending(void)
{
    if (emitting.pending == nullptr)
        emitting.pending = g_string_sized_new(WRITE_AT + 4096);
    return emitting.pending;
}

void emit_row(void *, const cell *cells, guint n)
{
    const row_layout *layout = emitting.layout;
    if (layout == nullptr || n != layout->n)
        return; /* no row of this command's: nothing comes of it */
    GString *out = pending();
    switch (emitting.format) {
    case OUTPUT_TEXT:
        layout->text(out, cells);
        break;
    case OUTPUT_RAW:
        layout->raw(out, cells);
        break;
    case OUTPUT_JSON:
        if (layout->object) {
            if (emitting.rows != 0)
                return; /* one object: the first row */
        } else {
            g_string_append(out, emitting.rows == 0 ? "[\n  " : ",\n  ");
        }
        append_json_row(out, *layout, cells);
        break;
    }
    emitting.rows++;
    write_pending(FALSE);
}

void emit_out(void *, const char *bytes, gsize len)
{
    g_string_append_len(pending(), bytes, static_cast<gssize>(len));
    write_pending(FALSE);
}

void emit_err(void *, const char *line, gsize len)
{
    /* In the order things happened: what standard output has so far goes first. */
    write_pending(TRUE);
    (void)fflush(stdout);
    /* To standard error there is nowhere left to say that it failed. */
    (void)fwrite(line, 1, len, stderr);
}

const result_sink EMITTER = {emit_row, emit_out, emit_err, nullptr};
const result_sink *sink = &EMITTER;

}  // namespace

void put_row(const cell *cells, guint n)
{
    sink->row(sink->user, cells, n);
}

void put_out(const char *bytes, gsize len)
{
    sink->out(sink->user, bytes, len);
}

void put_err(const char *line, gsize len)
{
    sink->err(sink->user, line, len);
}

const result_sink *set_result_sink(const result_sink *to)
{
    const result_sink *was = sink;
    sink = to != nullptr ? to : &EMITTER;
    return was;
}

void capture_rows(row_capture *c, const row_layout *layout, GString *text, GString *json)
{
    *c = {layout, text, json, 0, nullptr, {}};
    c->sink = {[](void *user, const cell *cells, guint n) {
                   auto *c = static_cast<row_capture *>(user);
                   if (n != c->layout->n)
                       return;
                   if (c->json != nullptr) {
                       if (c->rows != 0)
                           g_string_append(c->json, ", ");
                       append_json_row(c->json, *c->layout, cells);
                   }
                   if (c->text != nullptr)
                       c->layout->text(c->text, cells);
                   c->rows++;
               },
               [](void *user, const char *bytes, gsize len) {
                   const result_sink *was = static_cast<row_capture *>(user)->was;
                   was->out(was->user, bytes, len);
               },
               [](void *user, const char *line, gsize len) {
                   const result_sink *was = static_cast<row_capture *>(user)->was;
                   was->err(was->user, line, len);
               },
               c};
    c->was = set_result_sink(&c->sink);
}

void end_capture(row_capture *c)
{
    (void)set_result_sink(c->was);
}

void emit_begin(const row_layout *layout, output_format format)
{
    emitting.layout = layout;
    emitting.format = format;
    emitting.rows = 0;
}

guint emitted_rows(void)
{
    return emitting.rows;
}

int emit_end(int status, int trouble)
{
    const row_layout *layout = emitting.layout;
    if (layout != nullptr && emitting.format == OUTPUT_JSON) {
        if (emitting.rows != 0 && !layout->object)
            g_string_append(pending(), "\n]\n");
        else if (emitting.rows != 0)
            g_string_append_c(pending(), '\n');
        else if (status != trouble && !layout->object)
            g_string_append(pending(), "[]\n");
    }
    write_pending(TRUE);
    if (emitting.pending != nullptr)
        g_string_free(g_steal_pointer(&emitting.pending), TRUE);
    emitting.layout = nullptr;
    if (fflush(stdout) == 0 && !ferror(stdout))
        return status;
    say("zupackage: cannot write the output: %s", g_strerror(errno));
    return trouble;
}
