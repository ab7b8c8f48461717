/* SPDX-License-Identifier: MIT */
/* Results as rows, and the one emitter that writes them.  A command puts
 * rows (put_row), raw bytes for its standard output (put_out) and lines for
 * standard error (say); where they go is the process's role: in the
 * command itself to the emitter, which writes each row as text, as -z's
 * raw records or as a member of one JSON document, all three from the same
 * row; in a child that works on the device (deadline.h), back to the
 * command, which writes them. */
#ifndef ZUPACKAGE_TOOL_ROWS_H
#define ZUPACKAGE_TOOL_ROWS_H

#include "common.h"

/* How rows are written. */
enum output_format {
    OUTPUT_TEXT, /* a line each, escaped */
    OUTPUT_RAW,  /* -z: raw records, each ended by NUL */
    OUTPUT_JSON, /* --json: one document */
};

/* One cell of a row. */
enum cell_kind : guint8 {
    CELL_NONE,    /* null */
    CELL_TEXT,    /* bytes: a JSON string (or base64) */
    CELL_NUMBER,  /* an integer */
    CELL_BOOLEAN, /* true or false */
    CELL_JSON,    /* JSON already made (an array of rows) */
};
struct cell {
    cell_kind kind;
    const char *text; /* CELL_TEXT, CELL_JSON */
    gsize len;
    gint64 number; /* CELL_NUMBER, CELL_BOOLEAN */
};

static inline cell text_cell(const char *text, gsize len)
{
    return {CELL_TEXT, text, len, 0};
}
cell text_cell(const char *text); /* a string, or none for NULL */
static inline cell number_cell(gint64 n)
{
    return {CELL_NUMBER, nullptr, 0, n};
}
static inline cell boolean_cell(gboolean b)
{
    return {CELL_BOOLEAN, nullptr, 0, b ? 1 : 0};
}
static inline cell no_cell(void)
{
    return {CELL_NONE, nullptr, 0, 0};
}
/* The bytes of C, or "-" where it has none (a text column). */
void append_cell_or_dash(GString *out, const cell &c);

/* What a command's rows hold and how each form writes them. */
struct row_layout {
    guint n;                  /* cells in a row */
    const char *const *names; /* their names in JSON (NULL: a cell for the text alone) */
    gboolean object;          /* --json is the one row as an object, not an array of them */
    /* The row as text (a line, escaped), and as -z's raw records; NULL:
     * the form does not exist for it. */
    void (*text)(GString *out, const cell *cells);
    void (*raw)(GString *out, const cell *cells);
};

/* Appends the row CELLS of LAYOUT to OUT as a JSON object. */
void append_json_row(GString *out, const row_layout &layout, const cell *cells);

/* Where what is put goes. */
struct result_sink {
    void (*row)(void *user, const cell *cells, guint n);
    void (*out)(void *user, const char *bytes, gsize len);
    void (*err)(void *user, const char *line, gsize len); /* a line of standard error, with its line feed */
    void *user;
};

/* Puts a row, bytes of standard output, or a line of standard error
 * (escaped already), where results now go. */
void put_row(const cell *cells, guint n);
void put_out(const char *bytes, gsize len);
void put_err(const char *line, gsize len);

/* Makes SINK where results go from now on (NULL: the emitter); the one
 * before. */
const result_sink *set_result_sink(const result_sink *to);

/* Rows put meanwhile, kept as LAYOUT's text lines in TEXT and as its JSON
 * objects, ", " apart, in JSON (either may be NULL) rather than emitted,
 * so that a command can show them its own way; what else is put passes on.
 * end_capture puts back where results went before. */
struct row_capture {
    const row_layout *layout;
    GString *text;
    GString *json;
    guint rows;
    const result_sink *was;
    result_sink sink;
};
void capture_rows(row_capture *c, const row_layout *layout, GString *text, GString *json = nullptr);
void end_capture(row_capture *c);

/* The emitter: the rows of LAYOUT (NULL for a command without rows) in
 * FORMAT, to standard output. */
void emit_begin(const row_layout *layout, output_format format);

/* How many rows have been emitted. */
guint emitted_rows(void);

/* Ends what was emitted (a JSON array or object; an empty array where no
 * row came, unless STATUS is TROUBLE, the status of the command's own
 * failures: a failure is a status and a message, never half a document)
 * and flushes standard output.  STATUS, or TROUBLE (having said why) when
 * the output could not be written. */
int emit_end(int status, int trouble = STATUS_TROUBLE);

#endif /* ZUPACKAGE_TOOL_ROWS_H */
