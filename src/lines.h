/* SPDX-License-Identifier: MIT */
/* Bytes from a source read into one block and cut into lines as they come
 * (the stage between source.cpp and table.cpp): a template on what is done
 * with each line, so that the table's own work on a line is compiled into
 * the loop that finds it. */
#ifndef ZUPACKAGE_LINES_H
#define ZUPACKAGE_LINES_H

#include "bytes.h"
#include "stages.h"

/* The line rule, for the text of a line that holds no NUL byte, TEXT[0,
 * LEN): split at its first '=' into a key and a value, and every quote at
 * either end of the value stripped.  FALSE for a line without '=', which
 * holds no setting. */
__attribute__((always_inline)) inline gboolean split_text(const char *text, gsize len, setting_span *out)
{
    const char *end = text + len;
    const char *eq = bytes::find(text, end, '=');
    if (eq == nullptr)
        return FALSE;
    const char *value = eq + 1;
    strip_quotes(&value, &end);
    *out = {text, static_cast<gsize>(eq - text), value, static_cast<gsize>(end - value)};
    return TRUE;
}

/* A file read into one block: its bytes, at most READ_LIMIT of them, and of
 * a line that holds a NUL byte nothing after that byte, so that a long run
 * of NUL bytes costs no memory, and a hole of a sparse file there is
 * skipped unread. */
struct block_reading {
    char *bytes; /* the block; [0, head) is its owner's */
    gsize head;
    gsize size;     /* its bytes in use: where it is full, for now */
    gsize capacity; /* its bytes, had once: the file's size where it is known */
    gsize len;      /* bytes held, the head's included */
    gsize line;     /* where the line being read starts */
    gboolean cut;   /* that line has met its NUL byte */
    gsize total;    /* bytes read from the source */
    settings_realloc_fn realloc_fn;
};

/* Starts B with a block of HEAD bytes and room after them for a file of
 * SIZE_HINT bytes (what it holds, as fstat says; 0 for not known), from
 * REALLOC_FN: the block is had once, as large as the file (and no larger
 * than what READ_LIMIT needs), but is full at first at a megabyte, so that
 * its owner can make room in what it has touched before it touches more.
 * FALSE when there is no memory. */
gboolean start_block(block_reading *b, gsize head, gsize size_hint, settings_realloc_fn realloc_fn);

/* Doubles what B's block may fill, within what it has, else the block
 * itself, at most to what READ_LIMIT needs.  FALSE when there is no
 * memory. */
gboolean grow_block(block_reading *b);

/* Reads SOURCE into B's block to its end.  Each line goes, as soon as it
 * is complete, to LINES.on_line(START, TEXT_END, LINE_END): it starts at
 * START of the block, its text ends at TEXT_END (its first NUL byte or its
 * end) and the line at LINE_END (its line feed, or for a last line without
 * one B's len, where the block has room for a NUL byte).  LINES.on_full()
 * makes room when the block is full (grow_block, or its own that may also
 * move what the block holds).  Both answer FALSE when there is no memory.
 * Returns 0, or the errno that ended reading: a read error (read_source's:
 * interruptions end it too), EFBIG past READ_LIMIT (every line that ends
 * within it given), or ENOMEM.  A line that an error cuts short is not
 * given. */
template <typename Lines> int read_lines(block_reading *b, const settings_source *source, Lines &lines)
{
    /* Gives LINES the line that starts at B's line, its text ending at
     * TEXT_END and its line feed at LINE_END. */
    const auto give =
        [ b, &lines ](const char *text_end, const char *line_end) __attribute__((always_inline))->gboolean
    {
        const gsize at = static_cast<gsize>(line_end - b->bytes);
        if (!lines.on_line(b->line, static_cast<gsize>(text_end - b->bytes), at))
            return FALSE;
        b->line = at + 1;
        return TRUE;
    };
    for (;;) {
        if (b->len + 1 == b->size && !lines.on_full())
            return ENOMEM;
        const gsize room = b->size - 1 - b->len;
        const gsize allowed = READ_LIMIT + 1 - b->total;
        const gssize n = read_source(source, b->bytes + b->len, MIN(room, allowed));
        if (n < 0)
            return static_cast<int>(-n); /* the line being read is dropped */
        if (n == 0)
            break;
        /* A byte past the limit says that there is more: the lines that
         * end within it are kept, and reading ends there. */
        const gsize fits = READ_LIMIT - b->total;
        const gboolean over = static_cast<gsize>(n) > fits;
        const gsize kept = over ? fits : static_cast<gsize>(n);
        b->total += kept;
        char *from = b->bytes + b->len;
        char *end = from + kept;
        const gboolean ends_in_nul = kept != 0 && end[-1] == '\0';
        const char *scan = from;
        if (b->cut) {
            /* The line past its NUL byte (the last byte held): dropped up
             * to its line feed. */
            const char *lf = bytes::find(from, end, '\n');
            if (lf != nullptr) {
                bytes::move(from, lf, static_cast<gsize>(end - lf));
                end = from + (end - lf);
                b->cut = FALSE;
                if (!give(from - 1, from))
                    return ENOMEM;
                scan = from + 1;
            } else {
                end = from;
            }
        }
        /* Each line is scanned once: for its line feed, or for a NUL byte
         * that ends its text first. */
        while (!b->cut) {
            const char *hit = bytes::find_either(scan, end, '\n', '\0');
            if (hit == nullptr)
                break;
            const char *lf = *hit == '\n' ? hit : bytes::find(hit + 1, end, '\n');
            if (lf == nullptr) {
                /* The line being read keeps nothing past its NUL byte. */
                end = const_cast<char *>(hit) + 1;
                b->cut = TRUE;
                break;
            }
            if (!give(hit, lf))
                return ENOMEM;
            scan = lf + 1;
        }
        b->len = static_cast<gsize>(end - b->bytes);
        if (over)
            return EFBIG; /* the line being read is dropped */
        /* A run of NUL bytes that the source keeps as a hole is skipped
         * unread, past a line's NUL byte: it holds no line feed. */
        if (b->cut && ends_in_nul && source->skip_zeros != nullptr && !source->skip_zeros(source->data))
            break;
    }
    /* A last line without a line feed counts like the others. */
    if (b->line < b->len && !give(b->bytes + b->len - (b->cut ? 1 : 0), b->bytes + b->len))
        return ENOMEM;
    return 0;
}

#endif /* ZUPACKAGE_LINES_H */
