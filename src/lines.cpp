/* SPDX-License-Identifier: MIT */
/* Lines: the line rule, and the block that bytes from a source are read
 * into and cut into lines (lines.h).  It knows nothing of files or of the
 * process-wide table; the zupackage command reads with it too. */
#include "lines.h"

/* Room for a file that says it is empty, such as a proc file. */
static constexpr gsize SMALL_START = 1024;
/* The most room to start with; a larger file grows the block. */
static constexpr gsize MAX_START = gsize{1} << 20;

gboolean split_setting_line(const char *line, gsize len, struct setting_span *out)
{
    /* The line is a C string: whatever follows a NUL byte is not part of it. */
    const char *nul = bytes::find(line, line + len, '\0');
    return split_text(line, nul != nullptr ? static_cast<gsize>(nul - line) : len, out);
}

gboolean start_block(block_reading *b, gsize head, gsize size_hint, settings_realloc_fn realloc_fn)
{
    /* The whole file and one byte more, where its size is known and not
     * large, so that the read that sees its end needs no more room; and
     * one byte for the NUL that ends a last line without a line feed. */
    const gsize room = size_hint == 0 ? SMALL_START : MIN(size_hint, MAX_START) + 1;
    const gsize size = head + room + 1;
    *b = {
        static_cast<char *>(realloc_fn(nullptr, size)), head, size, head, head, FALSE, FALSE, 0, realloc_fn};
    return b->bytes != nullptr;
}

gboolean grow_block(block_reading *b)
{
    /* Never more than READ_LIMIT bytes are held: then room stays. */
    // cppcheck-suppress redundantAssignment ; it reads B, and assigns nothing
    const gsize largest = b->head + READ_LIMIT + 2;
    const gsize size = b->size < largest / 2 ? b->size * 2 : MAX(largest, b->size);
    char *grown = static_cast<char *>(b->realloc_fn(b->bytes, size));
    if (grown == nullptr)
        return FALSE;
    b->bytes = grown;
    b->size = size;
    return TRUE;
}

int read_all_bytes(const struct settings_source *source, gsize size_hint, gboolean keep_all, char **bytes,
                   gsize *len)
{
    block_reading b;
    if (!start_block(&b, 0, size_hint, g_try_realloc))
        return ENOMEM;
    b.keep_all = keep_all;
    /* The lines stay where they are; a full block grows. */
    struct plain_lines {
        block_reading *b;
        void on_bytes(const char *, gsize) const {}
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
