/* SPDX-License-Identifier: MIT */
/* The settings table, and reading a file into it.
 *
 * The file's bytes are read into one block, which the table heads, and cut
 * into records where they lie as each line comes: the key is moved up to
 * its value over any opening quotes, and each ends with a NUL byte, so that
 * a record is "KEY\0VALUE\0" and a key's offset in the block is all that
 * finds both.
 *
 * One index finds the keys: open addressing, each place a key's offset and
 * a few bits of its hash, never more than half of them taken.  Its hash
 * reads the whole key under a key of this process's own, so that no file
 * can be made of keys that collide for it, and should a key still land far
 * from home, the index turns to SipHash-1-3, which bounds every search
 * whatever the keys.  Up to 32 keys it lives in the table's head, so that
 * a small file needs one allocation; past them it has one of its own,
 * sized once, from how many keys the file's size foretells.  There a
 * record reaches the index a few lines after it was cut, so that the place
 * it goes to is fetched from memory while the next lines are cut, in the
 * file's order all the same.  Records that later lines replaced are
 * reclaimed as the block fills, so that memory follows the keys, not the
 * lines.
 *
 * Every allocation may fail; reading then ends, and the caller gets no
 * table, never part of one: a part could answer a value that a later line
 * replaced.  The table is filled inside other people's processes, at load,
 * from a file anyone may write. */
#include <sys/auxv.h>

#include "bytes.h"
#include "fast_hash.h"
#include "lines.h"
#include "sip_hash.h"
#include "stages.h"
#include "zupackage-testing.h"

namespace {

using hash::fast_hash;
using hash::long_hash;

constexpr guint HEAD_BITS = 6; /* the index in the head: 64 places, for 32 keys */
constexpr guint TAG_BITS = 5;  /* a place: a key's offset, and this many bits of its hash */
constexpr guint32 TAG_MASK = (1U << TAG_BITS) - 1;
constexpr guint PENDING = 16; /* records on their way to the index */
/* The fewest bytes of lines past the packed records that a full block is
 * made room in by moving the line being read down: fewer are left, and the
 * block grows. */
constexpr gsize PACKED_GAP = 4096;

/* A key placed this many places past its home, or more, in an index of up
 * to 2^16 places, turns the index to SipHash, and once it is SipHash's,
 * grows it; a larger index allows four more for each doubling, as the
 * farthest of many keys lies farther.  A fair hash needs fewer by far (at
 * most 9/16 of the places taken).  Tests set it lower. */
gsize far_from_home = 48;
/* Indexes built while reading, for tests. */
guint index_builds;

/* How far from home is too far in an index of 1 << BITS places. */
gsize far_for(guint bits)
{
    return far_from_home + (bits > 16 ? (bits - 16) * 4 : 0);
}

}  // namespace

/* The index's hash. */
enum index_hash_kind : guint8 { FAST_HASH, SIP_HASH };

struct settings_table {
    settings_realloc_fn realloc_fn;
    gsize size;     /* bytes of the block, this head included */
    gsize count;    /* keys */
    guint32 *index; /* 1 << bits places: HEAD_INDEX, or an allocation of its own */
    guint bits;
    index_hash_kind hash;
    guint64 fast_key[2]; /* the fast hash's key: HEAD_KEY, then this process's */
    sip::state sip;      /* and for SipHash, once the index turned to it */
    guint32 head_index[1U << HEAD_BITS];
    /* Then the file's bytes, records cut in place among what no setting
     * needs (lines without '=', quotes, replaced records). */
};

namespace {

/* Offsets must fit in a place beside a tag, and no record starts at 0. */
constexpr gsize DATA_START = sizeof(settings_table);
static_assert(DATA_START + READ_LIMIT + 2 < (gsize{1} << (32 - TAG_BITS)), "offsets fit in a place");

/* Lookups are what applications pay for again and again, so the few
 * functions on their path are inlined into it. */
#define HOT __attribute__((always_inline)) inline

/* The fast hash's key while the index is the head's: one that anyone may
 * know, since a table of 32 keys cannot be made slow; the index of its own
 * that follows has this process's. */
const guint64 HEAD_KEY[2] = {0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL};

/* SipHash of KEY[0, LEN) under T's key: out of the lookup's line, since an
 * index turns to it only when keys were made to collide. */
__attribute__((noinline)) guint64 sip_index_hash(const settings_table *t, const char *key, gsize len)
{
    return sip_hash<1, 3>(t->sip, key, len);
}

/* The hash that T's index is in, of KEY[0, LEN). */
HOT guint64 index_hash(const settings_table *t, const char *key, gsize len)
{
    return t->hash == FAST_HASH ? fast_hash(t->fast_key, key, len) : sip_index_hash(t, key, len);
}

HOT const char *block_of(const settings_table *t)
{
    return reinterpret_cast<const char *>(t);
}

/* A place of the index: the key's offset in the block, and the low bits of
 * its hash as a tag. */
HOT guint32 place_of(gsize offset, guint64 h)
{
    return static_cast<guint32>(offset << TAG_BITS) | (static_cast<guint32>(h) & TAG_MASK);
}

/* The offset of the key that PLACE holds, or 0 for an empty place. */
HOT gsize offset_of(guint32 place)
{
    return place >> TAG_BITS;
}

/* Where a key of hash H is first looked for in an index of 1 << BITS. */
HOT gsize home_of(guint64 h, guint bits)
{
    return static_cast<gsize>(h >> (64 - bits));
}

/* Whether the key stored at OFFSET is KEY[0, LEN), which holds no NUL byte:
 * the stored one ends at its NUL, and no comparison reads past the block. */
HOT gboolean key_at_is(const settings_table *t, gsize offset, const char *key, gsize len)
{
    if (offset + len >= t->size)
        return FALSE;
    const char *stored = block_of(t) + offset;
    return bytes::same(stored, key, len) && stored[len] == '\0';
}

/* The place of the index that holds KEY[0, LEN), of hash H, or the empty
 * one where it would go.  The index is never more than 9/16 full (half,
 * but at a file's end), so the search ends, and soon. */
HOT guint32 *find_place(const settings_table *t, const char *key, gsize len, guint64 h)
{
    const gsize mask = (gsize{1} << t->bits) - 1;
    const guint32 tag = static_cast<guint32>(h) & TAG_MASK;
    for (gsize i = home_of(h, t->bits);; i = (i + 1) & mask) {
        guint32 *place = &t->index[i];
        if (*place == 0 || ((*place & TAG_MASK) == tag && key_at_is(t, offset_of(*place), key, len)))
            return place;
    }
}

/* This process's key for the fast hash, or with SIP its key for SipHash.
 * The kernel hands every process 16 random bytes (AT_RANDOM, no system
 * call); they also seed glibc's stack guard, so the keys are derived from
 * them, never the bytes themselves. */
void set_hash_key(settings_table *t, gboolean sip)
{
    guint64 seed[2];
    /* getauxval gives the bytes' address as an integer. */
    const char *random =
        reinterpret_cast<const char *>(getauxval(AT_RANDOM));  // NOLINT(performance-no-int-to-ptr)
    if (random != nullptr) {
        seed[0] = bytes::load64(random);
        seed[1] = bytes::load64(random + 8);
    } else {
        /* Where the library and the stack were mapped, which ASLR varies. */
        seed[0] = reinterpret_cast<guintptr>(&set_hash_key);
        seed[1] = reinterpret_cast<guintptr>(&seed);
    }
    static const char kLabels[] = "zupackage fast 0zupackage fast 1zupackage sip 0 zupackage sip 1 ";
    const char *labels = kLabels + (sip ? 32 : 0);
    const guint64 key[2] = {sip_hash<1, 3>(seed, labels, 16), sip_hash<1, 3>(seed, labels + 16, 16)};
    if (sip) {
        t->sip = sip_start(key);
        t->hash = SIP_HASH;
    } else {
        /* Odd: a multiply by an even key would lose its low bit. */
        t->fast_key[0] = key[0] | 1;
        t->fast_key[1] = key[1] | 1;
    }
}

/* Puts the key at OFFSET, of hash H, into the empty place that INDEX, of
 * 1 << BITS places, has for it (the key is not there); how far past its
 * home that place lies. */
gsize place_new(guint32 *index, guint bits, gsize offset, guint64 h)
{
    const gsize mask = (gsize{1} << bits) - 1;
    const gsize home = home_of(h, bits);
    gsize i = home;
    while (index[i] != 0)
        i = (i + 1) & mask;
    index[i] = place_of(offset, h);
    return (i - home) & mask;
}

/* The bytes of the record whose key is at OFFSET. */
gsize record_size(const settings_table *t, gsize offset)
{
    const char *key = block_of(t) + offset;
    const gsize key_len = bytes::length(key);
    return key_len + 1 + bytes::length(key + key_len + 1) + 1;
}

/* Moves every key to a new index of 1 << BITS places, hashing each anew (a
 * place keeps too few bits of its hash to be moved without), under this
 * process's key from the first index of its own on; turning to SipHash,
 * should the fast hash place one far from home, and once in it, growing.
 * FALSE when there is no memory. */
gboolean rebuild_index(settings_table *t, guint bits)
{
    const gboolean from_head = t->index == t->head_index;
    if (from_head)
        set_hash_key(t, FALSE);
    for (;;) {
        if (bits >= 32 - TAG_BITS)
            return FALSE;
        const gsize size = sizeof(guint32) << bits;
        auto *index = static_cast<guint32 *>(t->realloc_fn(nullptr, size));
        if (index == nullptr)
            return FALSE;
        index_builds++;
        bytes::zero(index, size);
        gsize farthest = 0;
        for (gsize i = 0, n = gsize{1} << t->bits; i < n; i++) {
            const gsize offset = offset_of(t->index[i]);
            if (offset == 0)
                continue;
            const char *key = block_of(t) + offset;
            const gsize len = bytes::length(key);
            const gsize from_home =
                place_new(index, bits, offset, index_hash(t, key, len)); /* once: MAX is a macro */
            farthest = MAX(farthest, from_home);
        }
        if (farthest >= far_for(bits)) {
            t->realloc_fn(index, 0);
            if (t->hash == FAST_HASH)
                set_hash_key(t, TRUE);
            else
                bits++;
            continue;
        }
        if (t->index != t->head_index)
            t->realloc_fn(t->index, 0);
        t->index = index;
        t->bits = bits;
        return TRUE;
    }
}

/* A record cut but not yet in the index, oldest first: while the next
 * lines are cut, its home place is on its way from memory, which a large
 * index would otherwise be waited for at every line.  They go in in the
 * file's order, so that the last line of a key still wins. */
struct pending_record {
    guint32 offset;
    guint32 len;
    guint64 hash;
    index_hash_kind kind; /* the hash it is, should the index change hash meanwhile */
};

/* What reading keeps while it fills a table: the block is the table. */
struct reading {
    block_reading block;
    gsize dead;      /* bytes of the block that no key holds, but for the lines past packed_to */
    gsize packed_to; /* where the next record is packed, once records are (else 0) */
    gsize file_size; /* as the source says, or 0 */
    gsize given;     /* bytes of the lines given so far */
    pending_record pending[PENDING];
    guint first_pending; /* where the oldest is in pending */
    guint pending_count;

    settings_table *table() const { return reinterpret_cast<settings_table *>(block.bytes); }
    gboolean on_line(gsize start, gsize text_end, gsize line_end);
    gboolean on_full();
};

/* The places (as bits) of the first index of a table's own: for 512 keys.
 * What the first lines of a file foretell of it says little (a file that
 * sets 33 keys again and again begins as one of a million keys does), so
 * the index that is sized from them comes once there have been as many. */
constexpr guint FIRST_OWN_BITS = HEAD_BITS + 4;

/* How many places (as bits) the index of T should have once it has
 * outgrown its own: after the first, for as many keys as the lines given
 * so far foretell of a file of known size, at most half of them taken, so
 * that a large file is indexed once; after that, or where there is no
 * guide, for twice as many as now.  Lines tend to grow longer as a file
 * goes on (their numbers do), so the first lines foretell a little too
 * many keys: where what they foretell is no more than an eighth past a
 * size, that size is taken, and should the file still outgrow it, the
 * index grows once more. */
guint grown_bits(const reading &r, const settings_table *t)
{
    if (t->index == t->head_index)
        return FIRST_OWN_BITS;
    const gsize size = MIN(r.file_size, READ_LIMIT);
    /* A key takes a byte and a line feed at the least. */
    const gboolean first = t->bits == FIRST_OWN_BITS && r.given != 0 && size > r.given;
    const gsize foretold = first ? MIN(t->count * (size / r.given + 1), size / 2) : 0;
    const gsize keys = MAX(foretold, t->count * 2);
    guint bits = t->bits + 1;
    while ((keys + 1) * 2 > gsize{1} << bits)
        bits++;
    if (foretold > t->count * 2 && bits > t->bits + 1 && (keys + 1) * 2 <= (gsize{1} << (bits - 1)) / 8 * 9)
        bits--;
    return bits;
}

/* Stores the record whose key KEY[0, LEN) is at OFFSET, of hash H, in the
 * index, replacing the one of the same key.  FALSE when there is no memory
 * for it. */
gboolean add_to_index(reading &r, const char *key, gsize len, gsize offset, guint64 h)
{
    settings_table *t = r.table();
    guint32 *place = find_place(t, key, len, h);
    if (*place != 0) {
        r.dead += record_size(t, offset_of(*place));
    } else {
        /* More than half full; but for an index sized from the file's
         * size whose last eighth is being read, as much as 9/16: the one
         * that lines a little longer than the first foretold (a size
         * taken an eighth short) then holds the file to its end, rather
         * than being built again, twice as large, for its last keys.  So
         * full, a fair hash lands keys a little farther from home. */
        const gsize places = gsize{1} << t->bits;
        const gsize size = MIN(r.file_size, READ_LIMIT);
        const gboolean ending = t->bits > FIRST_OWN_BITS && size != 0 && r.given >= size - size / 8;
        const gboolean full = ending ? (t->count + 1) * 16 > places * 9 : (t->count + 1) * 2 > places;
        const gsize from_home = (static_cast<gsize>(place - t->index) - home_of(h, t->bits)) & (places - 1);
        const gboolean far = from_home >= far_for(t->bits) + (ending ? 16 : 0);
        if (far || full) {
            /* Full: grown; far: hashed again with SipHash, or if it is
             * SipHash's already, grown: the same keys in the same places
             * would land as far again. */
            const gboolean grow = full || t->hash == SIP_HASH;
            if (far && t->hash == FAST_HASH)
                set_hash_key(t, TRUE);
            if (!rebuild_index(t, grow ? grown_bits(r, t) : t->bits))
                return FALSE;
            h = index_hash(t, key, len);
            place = find_place(t, key, len, h);
        }
        t->count++;
    }
    *place = place_of(offset, h);
    return TRUE;
}

/* Stores the oldest pending record in the index. */
gboolean add_oldest_pending(reading &r)
{
    const settings_table *t = r.table();
    const pending_record p = r.pending[r.first_pending];
    r.first_pending = (r.first_pending + 1) % PENDING;
    r.pending_count--;
    const char *key = block_of(t) + p.offset;
    return add_to_index(r, key, p.len, p.offset, p.kind == t->hash ? p.hash : index_hash(t, key, p.len));
}

/* Stores every pending record in the index: the table is whole once they
 * are in. */
gboolean add_pending(reading &r)
{
    while (r.pending_count != 0)
        if (!add_oldest_pending(r))
            return FALSE;
    return TRUE;
}

/* Stores the record whose key, of LEN bytes, is at OFFSET, replacing the
 * one of the same key: at once in the head's index, which is in the cache;
 * in one of its own once its home place has been fetched.  FALSE when there
 * is no memory for it (or for one before it). */
HOT gboolean add_record(reading &r, gsize offset, gsize len)
{
    settings_table *t = r.table();
    const char *key = block_of(t) + offset;
    if (t->index == t->head_index) {
        /* The fast hash under a key known to all, and no key far from
         * home, in so few places: keys made to collide cost 32 comparisons
         * at the worst. */
        const guint64 h = fast_hash(t->fast_key, key, len);
        guint32 *place = find_place(t, key, len, h);
        if (*place != 0) {
            r.dead += record_size(t, offset_of(*place));
            *place = place_of(offset, h);
            return TRUE;
        }
        if ((t->count + 1) * 2 <= gsize{1} << HEAD_BITS) {
            t->count++;
            *place = place_of(offset, h);
            return TRUE;
        }
        return add_to_index(r, key, len, offset, h); /* the index of its own, from here on */
    }
    if (r.pending_count == PENDING && !add_oldest_pending(r))
        return FALSE;
    const guint64 h = index_hash(t, key, len);
    __builtin_prefetch(&t->index[home_of(h, t->bits)], 1);
    r.pending[(r.first_pending + r.pending_count++) % PENDING] = {static_cast<guint32>(offset),
                                                                  static_cast<guint32>(len), h, t->hash};
    return TRUE;
}

/* Cuts the line that starts at START of the block, its text ending at
 * TEXT_END and the line at LINE_END, into a record, if it holds a setting
 * (the line rule, split_text): its key moved beside its value, over the
 * opening quotes, and each ended by a NUL byte. */
HOT gboolean reading::on_line(gsize start, gsize text_end, gsize line_end)
{
    given += line_end + 1 - start;
    char *bytes = block.bytes;
    char *line = bytes + start;
    setting_span s;
    if (!split_text(line, text_end - start, &s)) {
        if (packed_to == 0)
            dead += line_end + 1 - start;
        return TRUE;
    }
    char *key;
    if (packed_to == 0) {
        key = const_cast<char *>(s.value) - 1 - s.key_len; /* beside its value, over the opening quotes */
        bytes::move(key, line, s.key_len);
        const_cast<char *>(s.value)[s.value_len] = '\0';
        dead += line_end + 1 - start - (s.key_len + 1 + s.value_len + 1);
    } else {
        /* Right after the record before, the value after the key; neither
         * move reaches what the other has yet to read. */
        key = bytes + packed_to;
        bytes::move(key, line, s.key_len);
        bytes::move(key + s.key_len + 1, s.value, s.value_len);
        key[s.key_len + 1 + s.value_len] = '\0';
        packed_to += s.key_len + 1 + s.value_len + 1;
    }
    key[s.key_len] = '\0';
    if (!add_record(*this, static_cast<gsize>(key - bytes), s.key_len))
        return FALSE;
    /* Past the head's index, records are packed one after another: a large
     * file then needs no more memory than its settings' bytes. */
    if (packed_to == 0 && table()->index != table()->head_index)
        packed_to = line_end + 1;
    return TRUE;
}

/* Sorts the N places in PLACES (offset << 32 | place) by offset: a heap
 * sort, in place, as compaction needs no more memory than it has. */
void sort_by_offset(guint64 *places, gsize n)
{
    const auto sift = [places](gsize root, gsize end) {
        for (gsize child; (child = 2 * root + 1) < end; root = child) {
            if (child + 1 < end && places[child] < places[child + 1])
                child++;
            if (places[root] >= places[child])
                return;
            const guint64 x = places[root];
            places[root] = places[child];
            places[child] = x;
        }
    };
    for (gsize i = n / 2; i-- > 0;)
        sift(i, n);
    for (gsize end = n; end-- > 1;) {
        const guint64 x = places[0];
        places[0] = places[end];
        places[end] = x;
        sift(0, end);
    }
}

/* Moves the line being read in B down to TO, where it starts then. */
void move_line_down(block_reading *b, gsize to)
{
    bytes::move(b->bytes + to, b->bytes + b->line, b->len - b->line);
    b->len -= b->line - to;
    b->line = to;
}

/* Moves every key's record down over what no key holds, in place, and the
 * line being read after them: the keys in the order of their records, so
 * that none lands on one not yet moved.  FALSE when there is no memory for
 * that order (a table past the head's index). */
gboolean compact(reading &r)
{
    if (!add_pending(r))
        return FALSE;
    block_reading *b = &r.block;
    settings_table *t = r.table();
    const gsize n_places = gsize{1} << t->bits;
    guint64 small[1U << HEAD_BITS];
    guint64 *order = t->index == t->head_index
                         ? small
                         : static_cast<guint64 *>(t->realloc_fn(nullptr, sizeof(guint64) * t->count));
    if (order == nullptr)
        return FALSE;
    gsize n = 0;
    for (gsize i = 0; i < n_places; i++)
        if (t->index[i] != 0)
            order[n++] = static_cast<guint64>(offset_of(t->index[i])) << 32 | i;
    sort_by_offset(order, n);
    char *block = b->bytes;
    gsize to = DATA_START;
    for (gsize k = 0; k < n; k++) {
        const gsize from = order[k] >> 32;
        guint32 &place = t->index[order[k] & 0xffffffff];
        const gsize size = record_size(t, from);
        bytes::move(block + to, block + from, size);
        place = static_cast<guint32>(to << TAG_BITS) | (place & TAG_MASK);
        to += size;
    }
    if (order != small)
        t->realloc_fn(order, 0);
    move_line_down(b, to);
    if (r.packed_to != 0)
        r.packed_to = to;
    r.dead = 0;
    return TRUE;
}

/* Makes room in the block for more bytes: by compacting, when a quarter or
 * more of what it holds is dead and that makes room (so that a key set again
 * and again needs no more memory than its last value), else by doubling it.
 * Each compaction reclaims a quarter of what it moves, so that, amortised,
 * it costs a few times the bytes read.  FALSE when there is no memory. */
gboolean reading::on_full()
{
    /* The lines read since the records were packed hold no record: the
     * line being read moves down to the last, when that is worth a move. */
    if (packed_to != 0 && block.line - packed_to >= PACKED_GAP) {
        move_line_down(&block, packed_to);
        if (block.len + 1 < block.size)
            return TRUE;
    }
    if (dead != 0 && dead >= (block.len - DATA_START) / 4) {
        if (!compact(*this))
            return FALSE;
        if (block.len + 1 < block.size)
            return TRUE;
    }
    const gboolean head_index = table()->index == table()->head_index;
    if (!grow_block(&block))
        return FALSE;
    settings_table *t = table();
    t->size = block.size;
    if (head_index)
        t->index = t->head_index; /* the head moved with the block */
    return TRUE;
}

}  // namespace

settings_table *settings_table_read_with(const struct settings_source *source, gsize size_hint,
                                         settings_realloc_fn realloc_fn, int *read_error)
{
    /* Set field by field: a struct this large zeroed whole becomes a call
     * to memset, which the library does not import. */
    reading r;
    r.dead = 0;
    r.packed_to = 0;
    r.file_size = size_hint;
    r.given = 0;
    r.first_pending = 0;
    r.pending_count = 0;
    if (!start_block(&r.block, DATA_START, size_hint, realloc_fn)) {
        *read_error = ENOMEM;
        return nullptr;
    }
    settings_table *t = r.table();
    bytes::zero(t, DATA_START);
    t->realloc_fn = realloc_fn;
    t->size = r.block.size;
    t->index = t->head_index;
    t->bits = HEAD_BITS;
    t->fast_key[0] = HEAD_KEY[0];
    t->fast_key[1] = HEAD_KEY[1];
    int error = read_lines(&r.block, source, r);
    if (error != ENOMEM && !add_pending(r))
        error = ENOMEM;
    t = r.table();
    *read_error = error;
    if (error == ENOMEM) {
        settings_table_free(t);
        return nullptr;
    }
    return t;
}

settings_table *settings_table_read(const struct settings_source *source, gsize size_hint, int *read_error)
{
    return settings_table_read_with(source, size_hint, g_try_realloc, read_error);
}

void settings_table_free(settings_table *t)
{
    if (t == nullptr)
        return;
    if (t->index != t->head_index)
        t->realloc_fn(t->index, 0);
    t->realloc_fn(t, 0);
}

namespace {

/* The lookup of KEY[0, LEN) in T, VALUE as settings_table_lookup's. */
HOT gboolean look_up(const settings_table *t, const char *key, gsize len, guint64 h, const char **value)
{
    const guint32 place = *find_place(t, key, len, h);
    if (place == 0)
        return FALSE;
    if (value != nullptr)
        *value = block_of(t) + offset_of(place) + len + 1;
    return TRUE;
}

/* The lookup of KEY, SHORT_LEN long where that is sixteen or fewer, else
 * longer, or of any key in an index that has turned to SipHash: out of the
 * line of the short keys' lookup, which then needs few registers.  A long
 * key is hashed as its end is looked for, in one pass. */
__attribute__((noinline)) gboolean look_up_other(const settings_table *t, const char *key, gsize short_len,
                                                 const char **value)
{
    if (t->hash != FAST_HASH) {
        const gsize len = short_len <= 16 ? short_len : bytes::length_from(key, key + 16);
        return look_up(t, key, len, sip_index_hash(t, key, len), value);
    }
    long_hash h(t->fast_key);
    const char *p = key;
    const gsize len = bytes::length_with(key, key + 16, [&h, &p](const char *clear) {
        for (; clear - p >= 32; p += 32)
            h.block(p);
    });
    return look_up(t, key, len, h.finish(p, key + len, len), value);
}

}  // namespace

gboolean settings_table_lookup(const settings_table *t, const char *key, const char **value)
{
    const gsize len = bytes::short_length(key);
    if (len > 16 || t->hash != FAST_HASH)
        return look_up_other(t, key, len, value);
    return look_up(t, key, len, fast_hash(t->fast_key, key, len), value);
}

const char *settings_table_get(const settings_table *t, const char *key)
{
    const char *value;
    return settings_table_lookup(t, key, &value) ? value : nullptr;
}

gsize settings_table_head_size(void)
{
    return sizeof(settings_table);
}

gboolean settings_table_copy_layout(const void *head, guint64 table, gsize *size, guint64 *index_at,
                                    gsize *index_size)
{
    /* The fields, copied out one by one: HEAD need not be aligned. */
    settings_table t;
    bytes::move(reinterpret_cast<char *>(&t), static_cast<const char *>(head), sizeof t);
    // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult): the move set every byte of t
    if (t.size < DATA_START || t.size > DATA_START + READ_LIMIT + 2 || t.bits < HEAD_BITS
        || t.bits >= 32 - TAG_BITS)
        return FALSE;
    *size = t.size;
    const guint64 own = table + offsetof(settings_table, head_index);
    if (reinterpret_cast<guintptr>(t.index) == own) {
        if (t.bits != HEAD_BITS)
            return FALSE;
        *index_at = 0;
        *index_size = 0;
        return TRUE;
    }
    /* An index of its own is never more than twice a place a byte. */
    *index_size = sizeof(guint32) << t.bits;
    if (*index_size > 8 * t.size)
        return FALSE;
    *index_at = reinterpret_cast<guintptr>(t.index);
    return TRUE;
}

gboolean settings_lines_of_copy(const char *block, gsize size, const guint32 *index, gsize index_size,
                                GString *out)
{
    if (size < DATA_START)
        return FALSE;
    const auto *head = reinterpret_cast<const settings_table *>(block);
    const guint32 *places = index != nullptr ? index : head->head_index;
    const gsize n = index != nullptr ? index_size / sizeof(guint32) : gsize{1} << HEAD_BITS;
    /* The records of a table lie apart, so together they are no longer
     * than its block: a copy whose places say otherwise (each the same
     * long record) is no table's, found out before it costs more. */
    gsize taken = 0;
    for (gsize i = 0; i < n; i++) {
        const gsize offset = offset_of(places[i]);
        if (offset == 0)
            continue;
        /* "KEY\0VALUE\0", wholly inside the copy. */
        if (offset < DATA_START || offset >= size)
            return FALSE;
        const char *key = block + offset;
        const char *end = block + MIN(size, offset + (size - taken));
        const char *key_end = bytes::find(key, end, '\0');
        const char *value_end = key_end != nullptr ? bytes::find(key_end + 1, end, '\0') : nullptr;
        if (value_end == nullptr)
            return FALSE;
        taken += static_cast<gsize>(value_end + 1 - key);
        g_string_append_len(out, key, key_end - key);
        g_string_append_c(out, '=');
        g_string_append_len(out, key_end + 1, value_end - key_end - 1);
        g_string_append_c(out, '\n');
    }
    return TRUE;
}

const char *settings_table_key(const settings_table *t, const char *key)
{
    const char *value;
    if (!settings_table_lookup(t, key, &value))
        return nullptr;
    /* A record is "KEY\0VALUE\0": the key ends right before the value. */
    return value - bytes::length(key) - 1;
}

gsize settings_table_size(const settings_table *t)
{
    return t->count;
}

void settings_table_foreach(const settings_table *t, settings_visit_fn fn, void *user)
{
    for (gsize i = 0, n = gsize{1} << t->bits; i < n; i++) {
        const gsize offset = offset_of(t->index[i]);
        if (offset == 0)
            continue;
        const char *key = block_of(t) + offset;
        fn(user, key, key + bytes::length(key) + 1);
    }
}

guint64 settings_fast_hash(const guint64 key[2], const char *bytes, gsize len)
{
    const guint64 odd[2] = {key[0] | 1, key[1] | 1};
    return fast_hash(odd, bytes, len);
}

gboolean settings_table_uses_sip_hash(const settings_table *t)
{
    return t->hash == SIP_HASH;
}

guint settings_index_builds(void)
{
    return index_builds;
}

void settings_set_far_from_home(gsize places)
{
    far_from_home = places;
}
