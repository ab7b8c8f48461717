/* SPDX-License-Identifier: MIT */
/* Where bytes come from: a file open at a descriptor, read no further than
 * its size when it was opened and with its holes skipped, or bytes in
 * memory; and a read that a run of interruptions cannot hold for ever. */
#include "bytes.h"
#include "syscalls.h"
#include "stages.h"

/* Reads from the open_file FILE no further than its size at open: once it
 * is there, that is its end, with no system call to find it. */
static gssize read_descriptor(void *file, char *buf, gsize count)
{
    auto *f = static_cast<open_file *>(file);
    if (f->size != SIZE_UNKNOWN)
        count = MIN(count, f->size - MIN(f->at, f->size));
    if (count == 0)
        return 0;
    const long n = sys_read(f->fd, buf, count);
    if (n > 0)
        f->at += static_cast<gsize>(n);
    return n;
}

/* Past a hole where the open_file FILE stands: lseek(SEEK_DATA) from there,
 * which lands where it stands when it stands in data; ENXIO says that no
 * data follows.  A file that cannot tell (a pipe) is read as it comes. */
static gboolean skip_descriptor_hole(void *file)
{
    auto *f = static_cast<open_file *>(file);
    const long at = sys_lseek(f->fd, static_cast<off_t>(f->at), SEEK_DATA);
    if (at == -ENXIO)
        return FALSE;
    if (at >= 0)
        f->at = static_cast<gsize>(at);
    return TRUE;
}

struct settings_source descriptor_source(struct open_file *f)
{
    return {read_descriptor, skip_descriptor_hole, f};
}

gssize read_source(const struct settings_source *source, char *buf, gsize count)
{
    for (int interrupted = 0;;) {
        const gssize n = source->read(source->data, buf, count);
        if (n != -EINTR || ++interrupted == READ_INTERRUPTIONS_MAX)
            return n;
    }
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
