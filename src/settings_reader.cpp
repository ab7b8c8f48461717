/* SPDX-License-Identifier: MIT */
/* The settings reader: the line rules, and bytes from any source read into
 * one block and cut into lines.  It knows nothing of files or of the
 * process-wide table; the zupackage command reads with it too. */
#include "block_reader.h"
#include "bytes.h"
#include "zupackage-private.h"

/* Room for a file that says it is empty, such as a proc file. */
static constexpr gsize SMALL_START = 1024;
/* The most room to start with; a larger file grows the block. */
static constexpr gsize MAX_START = gsize{1} << 20;

gboolean split_setting_line(const char *line, gsize len, struct setting_span *out)
{
    /* The line is a C string: whatever follows a NUL byte is not part of it. */
    const char *nul = bytes::find(line, line + len, '\0');
    const char *line_end = nul != nullptr ? nul : line + len;
    const char *eq = bytes::find(line, line_end, '=');
    if (eq == nullptr)
        return FALSE;

    const char *value = eq + 1;
    const char *value_end = line_end;
    strip_quotes(&value, &value_end);

    out->key = line;
    out->key_len = static_cast<gsize>(eq - line);
    out->value = value;
    out->value_len = static_cast<gsize>(value_end - value);
    return TRUE;
}

gboolean start_block(struct block_reading *b, gsize head, gsize size_hint, settings_realloc_fn realloc_fn)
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

gboolean grow_block(struct block_reading *b)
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
    struct block_reading b;
    if (!start_block(&b, 0, size_hint, g_try_realloc))
        return ENOMEM;
    b.keep_all = keep_all;
    struct plain_lines {
        static gboolean on_line(block_reading *, gsize, gsize, gsize) { return TRUE; }
        static gboolean on_full(block_reading *block) { return grow_block(block); }
    };
    const int error = read_block<plain_lines>(&b, source);
    if (error != 0) {
        g_free(b.bytes);
        return error;
    }
    *bytes = b.bytes;
    *len = b.len;
    return 0;
}

static gssize read_memory(void *source, char *buf, gsize count)
{
    auto *m = static_cast<memory_source *>(source);
    if (m->size == 0 && m->fail_at_end)
        return -EIO;
    gsize n = MIN(count, m->size);
    if (m->step != 0)
        n = MIN(n, m->step);
    bytes::move(buf, m->data, n);
    m->data += n;
    m->size -= n;
    return static_cast<gssize>(n);
}

struct settings_source memory_source_of(struct memory_source *m)
{
    return {read_memory, nullptr, m};
}
