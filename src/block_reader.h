/* SPDX-License-Identifier: MIT */
/* Reading a source into one block, cut into lines as they come: a template
 * on what is done with each line (LINES::on_line, LINES::on_full; see
 * struct block_reading), so that the table's own work on a line is
 * compiled into the loop that finds it. */
#ifndef ZUPACKAGE_BLOCK_READER_H
#define ZUPACKAGE_BLOCK_READER_H

#include "bytes.h"
#include "zupackage-private.h"

/* Gives B's on_line the line that starts at B's line, its text ending at
 * TEXT_END and its line feed at LINE_END; FALSE when it had no memory. */
template <typename Lines>
__attribute__((always_inline)) inline gboolean give_line(block_reading *b, const char *text_end,
                                                         const char *line_end)
{
    const gsize at = static_cast<gsize>(line_end - b->bytes);
    if (!Lines::on_line(b, b->line, static_cast<gsize>(text_end - b->bytes), at))
        return FALSE;
    b->line = at + 1;
    return TRUE;
}

/* Reads SOURCE into B's block to its end, giving each line to
 * LINES::on_line, and calling LINES::on_full when the block is full.
 * Returns 0, or the errno that ended reading: a read error (read_source's:
 * interruptions end it too), EFBIG past READ_LIMIT (every line that ends
 * within it given), or ENOMEM.  A line that an error cuts short is not
 * given. */
template <typename Lines> int read_block(block_reading *b, const settings_source *source)
{
    for (;;) {
        if (b->len + 1 == b->size && !Lines::on_full(b))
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
        if (b->keep_all) {
            if (over)
                return EFBIG;
            b->len += kept;
            continue;
        }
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
                if (!give_line<Lines>(b, from - 1, from))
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
            if (!give_line<Lines>(b, hit, lf))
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
    if (b->keep_all)
        return 0;
    /* A last line without a line feed counts like the others. */
    if (b->line < b->len && !give_line<Lines>(b, b->bytes + b->len - (b->cut ? 1 : 0), b->bytes + b->len))
        return ENOMEM;
    return 0;
}

#endif /* ZUPACKAGE_BLOCK_READER_H */
