/* SPDX-License-Identifier: MIT */
/* Lines: the line rule, and the block that bytes from a source are read
 * into and cut into lines (lines.h).  It knows nothing of files or of the
 * process-wide table; the zupackage command reads with it too. */
#include "lines.h"

/* Room for a file that says it is empty, such as a proc file. */
static constexpr gsize SMALL_START = 1024;
/* The most of the block filled at first; a larger file fills more of it. */
static constexpr gsize MAX_START = gsize{1} << 20;

gboolean split_setting_line(const char *line, gsize len, struct setting_span *out)
{
    /* The line is a C string: whatever follows a NUL byte is not part of it. */
    const char *nul = bytes::find(line, line + len, '\0');
    return split_text(line, nul != nullptr ? static_cast<gsize>(nul - line) : len, out);
}

gboolean start_block(block_reading *b, gsize head, gsize size_hint, settings_realloc_fn realloc_fn)
{
    /* The whole file and one byte more, where its size is known, so that
     * the read that sees its end needs no more room; and one byte for the
     * NUL that ends a last line without a line feed. */
    const gsize room = size_hint == 0 ? SMALL_START : MIN(size_hint, READ_LIMIT) + 1;
    const gsize capacity = head + room + 1;
    const gsize size = head + MIN(room, MAX_START) + 1;
    *b = {static_cast<char *>(realloc_fn(nullptr, capacity)),
          head,
          size,
          capacity,
          head,
          head,
          FALSE,
          0,
          realloc_fn};
    return b->bytes != nullptr;
}

gboolean grow_block(block_reading *b)
{
    if (b->size < b->capacity) {
        b->size = MIN(b->capacity, b->size * 2);
        return TRUE;
    }
    /* Never more than READ_LIMIT bytes are held: then room stays. */
    // cppcheck-suppress redundantAssignment ; it reads B, and assigns nothing
    const gsize largest = b->head + READ_LIMIT + 2;
    const gsize size = b->size < largest / 2 ? b->size * 2 : MAX(largest, b->size);
    char *grown = static_cast<char *>(b->realloc_fn(b->bytes, size));
    if (grown == nullptr)
        return FALSE;
    b->bytes = grown;
    b->size = size;
    b->capacity = size;
    return TRUE;
}

int read_all_bytes(const struct settings_source *source, gsize size_hint, char **bytes, gsize *len)
{
    block_reading b;
    if (!start_block(&b, 0, size_hint, g_try_realloc))
        return ENOMEM;
    /* The lines stay where they are; a full block grows. */
    struct plain_lines {
        block_reading *b;
        gboolean on_line(gsize, gsize, gsize) const { return TRUE; }
        gboolean on_full() const { return grow_block(b); }
    } lines = {&b};
    const int error = read_lines(&b, source, lines);
    if (error != 0) {
        g_free(b.bytes);
        return error;
    }
    *bytes = b.bytes;
    *len = b.len;
    return 0;
}

int read_raw_bytes(const struct settings_source *source, gsize size_hint, char **bytes, gsize *len)
{
    block_reading b;
    if (!start_block(&b, 0, size_hint, g_try_realloc))
        return ENOMEM;
    /* One byte past the limit says that there is more. */
    int error = 0;
    for (;;) {
        if (b.len + 1 == b.size && !grow_block(&b)) {
            error = ENOMEM;
            break;
        }
        const gsize room = b.size - 1 - b.len;
        const gsize allowed = READ_LIMIT + 1 - b.len;
        char *to = b.bytes + b.len;
        const gssize n = read_source(source, to, room < allowed ? room : allowed);
        if (n <= 0) {
            error = static_cast<int>(-n);
            break;
        }
        if (b.len + static_cast<gsize>(n) > READ_LIMIT) {
            error = EFBIG;
            break;
        }
        b.len += static_cast<gsize>(n);
    }
    if (error != 0) {
        g_free(b.bytes);
        return error;
    }
    *bytes = b.bytes;
    *len = b.len;
    return 0;
}

gboolean next_line(const char *bytes, gsize size, gsize *at, struct line_span *line)
{
    if (*at >= size)
        return FALSE;
    const char *start = bytes + *at;
    const char *end = bytes + size;
    const char *lf = bytes::find(start, end, '\n');
    const char *line_end = lf != nullptr ? lf : end;
    const char *nul = bytes::find(start, line_end, '\0');
    *line = {start, static_cast<gsize>((nul != nullptr ? nul : line_end) - start),
             static_cast<gsize>(line_end - start), lf != nullptr};
    *at = static_cast<gsize>(line_end - bytes) + (lf != nullptr ? 1 : 0);
    return TRUE;
}
