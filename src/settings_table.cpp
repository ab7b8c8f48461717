/* SPDX-License-Identifier: MIT */
/* The settings table, and reading a file into it.
 *
 * The file's bytes are read into one block, which the table heads, and cut
 * into records where they lie as each line comes: the key is moved up to
 * its value over any opening quotes, and each ends with a NUL byte, so that
 * a record is "KEY\0VALUE\0" and a key's offset in the block is all that
 * finds both.  Up to 32 keys are found through a small index of bytes in
 * the block's head, with a hash of a key's ends that needs no hash key:
 * one allocation holds everything.  A 33rd key
 * brings an index whose hash is keyed anew in each process, so that no
 * file can be made of keys that collide for it: a fast one of multiplies,
 * and should any key still be placed far from home, SipHash-1-3, which
 * bounds every search whatever the keys.  A record reaches that index a
 * few lines after it was cut, so that the place it goes to is fetched from
 * memory while the next lines are cut, in the file's order all the same.
 *
 * Every allocation may fail; reading then ends, and the caller gets no
 * table, never part of one: a part could answer a value that a later line
 * replaced.  The table is filled inside other people's processes, at load,
 * from a file anyone may write. */
#include <sys/auxv.h>

#include "block_reader.h"
#include "bytes.h"
#include "sip_hash.h"
#include "zupackage-private.h"

namespace {

constexpr guint SMALL_KEYS = 32;   /* keys found without the hashed index */
constexpr guint SMALL_PLACES = 64; /* and where they are found: at most half taken */
/* A key placed this many places past its home, or more, has the index
 * hashed again with SipHash.  A fair hash needs fewer by far (at most half
 * the places taken). */
constexpr gsize FAR_FROM_HOME = 48;
constexpr guint MIN_BITS = 7; /* the first index: 128 places, half of them at most taken */
constexpr guint TAG_BITS = 5; /* a place: a key's offset, and this many bits of its hash */
constexpr guint32 TAG_MASK = (1U << TAG_BITS) - 1;

}  // namespace

/* The fast hash's key, and how much of the index it still serves. */
enum index_hash_kind : guint8 { FAST_HASH, SIP_HASH };

struct settings_table {
    settings_realloc_fn realloc_fn;
    gsize size;  /* bytes of the block, this head included */
    gsize count; /* keys */
    guint bits;  /* 0: keys in tags and offsets; else the index has 1 << bits places */
    index_hash_kind hash;
    guint32 *index;
    guint64 fast_key[2]; /* this process's keys for the index's hash */
    guint64 digest;      /* of the lines read: settings_table_digest */
    sip::state sip_start;
    guint8 places[SMALL_PLACES]; /* a small index of its own: 1 + where a key is in offsets, or 0 */
    guint8 tags[SMALL_KEYS];
    guint32 offsets[SMALL_KEYS];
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

HOT guint64 rotl(guint64 x, int b)
{
    return (x << b) | (x >> (64 - b));
}

/* A key as the tags and hashes read it: its bytes and length, and its
 * first and last bytes, at most eight each, as little-endian words (a key
 * of up to eight bytes all in the first, and 0 in the last). */
struct key_view {
    const char *bytes;
    gsize len;
    guint64 first;
    guint64 last;
};

HOT guint64 le64(const char *p)
{
    return GUINT64_FROM_LE(bytes::load64(p));
}

/* KEY[0, LEN), as the table holds it. */
HOT key_view view_of(const char *key, gsize len)
{
    key_view v = {key, len, 0, 0};
    if (len >= 8) {
        v.first = le64(key);
        v.last = le64(key + len - 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    } else if (len >= 4) {
        v.first = bytes::load32(key) | static_cast<guint64>(bytes::load32(key + len - 4)) << (8 * (len - 4));
#endif
    } else {
        for (gsize i = 0; i < len; i++)
            v.first |= static_cast<guint64>(static_cast<guchar>(key[i])) << (8 * i);
    }
    return v;
}

/* The high half of the product of A and B folded onto its low half. */
HOT guint64 fold_multiply(guint64 a, guint64 b)
{
#ifdef __SIZEOF_INT128__
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<guint64>(p) ^ static_cast<guint64>(p >> 64);
#else
    /* The high half from four 32-bit products. */
    const guint64 a0 = a & 0xffffffff, a1 = a >> 32, b0 = b & 0xffffffff, b1 = b >> 32;
    const guint64 mid = (a0 * b0 >> 32) + (a1 * b0 & 0xffffffff) + (a0 * b1 & 0xffffffff);
    return a * b ^ (a1 * b1 + (a1 * b0 >> 32) + (a0 * b1 >> 32) + (mid >> 32));
#endif
}

/* The mix of a key's length and ends from which the small index takes
 * its tag (the top byte) and its home place (the six bits below).  Not
 * keyed: with 32 keys at most in 64 places, keys made to collide cost 32
 * comparisons at the worst. */
HOT guint64 small_mix(const key_view &v)
{
    return (v.first ^ rotl(v.last, 29) ^ v.len) * 0x9e3779b97f4a7c15ULL;
}

HOT guint8 small_tag(guint64 mix)
{
    return static_cast<guint8>(mix >> 56);
}

HOT guint small_home(guint64 mix)
{
    return static_cast<guint>(mix >> 50) & (SMALL_PLACES - 1);
}

/* The index's fast hash of a key: sixteen bytes a multiply, folded, under
 * the process's key (the mixing of wyhash). */
HOT guint64 fast_hash_under(const guint64 key[2], const key_view &v)
{
    guint64 seed = key[0] ^ v.len;
    guint64 a = v.first;
    guint64 b = v.last;
    if (v.len > 16) {
        const char *p = v.bytes;
        for (gsize n = v.len; n > 16; p += 16, n -= 16)
            seed = fold_multiply(le64(p) ^ key[1], le64(p + 8) ^ seed);
        a = le64(v.bytes + v.len - 16);
    }
    return fold_multiply(key[1] ^ v.len, fold_multiply(a ^ key[1], b ^ seed));
}

HOT guint64 fast_hash(const settings_table *t, const key_view &v)
{
    return fast_hash_under(t->fast_key, v);
}

/* The digest of the lines read so far, D, with the line [LINE, LINE + LEN)
 * added: the fast hash of each line under a key known to everyone (a
 * process can only lie about itself), folded in order. */
HOT guint64 digest_line(guint64 d, const char *line, gsize len)
{
    static const guint64 key[2] = {0x9e3779b97f4a7c15ULL, 0xd6e8feb86659fd93ULL};
    return fold_multiply(d ^ fast_hash_under(key, view_of(line, len)), 0xa0761d6478bd642fULL) + len;
}

HOT guint64 index_hash(const settings_table *t, const key_view &v)
{
    return t->hash == FAST_HASH ? fast_hash(t, v) : sip_hash<1, 3>(t->sip_start, v.bytes, v.len);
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

/* How many places T's keys are found in, one after another: its offsets
 * while keys are scanned, else the places of its index. */
HOT gsize key_places(const settings_table *t)
{
    return t->bits == 0 ? t->count : gsize{1} << t->bits;
}

/* The offset of the key at place I of those, or 0 for an empty place. */
HOT gsize key_offset_at(const settings_table *t, gsize i)
{
    return t->bits == 0 ? t->offsets[i] : offset_of(t->index[i]);
}

/* Whether the key stored at OFFSET is KEY[0, LEN), which holds no NUL byte:
 * the stored one ends at its NUL, and no comparison reads past the block. */
HOT gboolean key_at_is(const settings_table *t, gsize offset, const key_view &v)
{
    if (offset + v.len >= t->size)
        return FALSE;
    const char *stored = block_of(t) + offset;
    return bytes::same(stored, v.bytes, v.len) && stored[v.len] == '\0';
}

/* The place of the index that holds the key V with hash H, or the empty
 * one where it would go.  The index is never more than half full, so the
 * search ends, and soon. */
HOT guint32 *find_place(const settings_table *t, const key_view &v, guint64 h)
{
    const gsize mask = (gsize{1} << t->bits) - 1;
    const guint32 tag = static_cast<guint32>(h) & TAG_MASK;
    for (gsize i = h >> (64 - t->bits);; i = (i + 1) & mask) {
        guint32 *place = &t->index[i];
        if (*place == 0 || ((*place & TAG_MASK) == tag && key_at_is(t, offset_of(*place), v)))
            return place;
    }
}

/* The place of the small index that holds the key V, whose mix is MIX,
 * or the empty one where it would go: the small index is never more than
 * half full. */
HOT guint8 *find_small(const settings_table *t, const key_view &v, guint64 mix)
{
    const guint8 tag = small_tag(mix);
    for (guint i = small_home(mix);; i = (i + 1) & (SMALL_PLACES - 1)) {
        const guint8 *place = &t->places[i];
        if (*place == 0 || (t->tags[*place - 1] == tag && key_at_is(t, t->offsets[*place - 1], v)))
            return const_cast<guint8 *>(place);
    }
}

/* This process's keys for the index's hashes.  The kernel hands every
 * process 16 random bytes (AT_RANDOM, no system call); they also seed
 * glibc's stack guard, so the keys are derived from them, never the bytes
 * themselves. */
void set_hash_keys(settings_table *t)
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
        seed[0] = reinterpret_cast<guintptr>(&set_hash_keys);
        seed[1] = reinterpret_cast<guintptr>(&seed);
    }
    static const char kLabels[] = "zupackage siphash zupackage key. zupackage fast-0. zupackage fast-1.";
    const guint64 sip_key[2] = {sip_hash<1, 3>(seed, kLabels, 16), sip_hash<1, 3>(seed, kLabels + 16, 16)};
    t->sip_start = sip_start(sip_key);
    /* Odd: a multiply by an even key would lose its low bit. */
    t->fast_key[0] = sip_hash<1, 3>(seed, kLabels + 32, 16) | 1;
    t->fast_key[1] = sip_hash<1, 3>(seed, kLabels + 48, 16) | 1;
    t->hash = FAST_HASH;
}

/* A zeroed index of 1 << BITS places, or NULL. */
guint32 *new_index(const settings_table *t, guint bits)
{
    const gsize size = sizeof(guint32) << bits;
    auto *index = static_cast<guint32 *>(t->realloc_fn(nullptr, size));
    if (index != nullptr)
        bytes::zero(index, size);
    return index;
}

/* Puts the key at OFFSET, of hash H, into the empty place that INDEX, of
 * 1 << BITS places, has for it (the key is not there); how far past its
 * home that place lies. */
gsize place_new(guint32 *index, guint bits, gsize offset, guint64 h)
{
    const gsize mask = (gsize{1} << bits) - 1;
    const gsize home = h >> (64 - bits);
    gsize i = home;
    while (index[i] != 0)
        i = (i + 1) & mask;
    index[i] = place_of(offset, h);
    return (i - home) & mask;
}

/* Moves every key to a new index of 1 << BITS places, hashing each anew
 * (a place keeps too few bits of its hash to be moved without); with
 * SipHash from then on should the fast hash place one far from home. */
gboolean rebuild_index(settings_table *t, guint bits)
{
    if (bits >= 32 - TAG_BITS)
        return FALSE;
    if (t->bits == 0)
        set_hash_keys(t);
    const gsize n = key_places(t);
    for (;;) {
        guint32 *index = new_index(t, bits);
        if (index == nullptr)
            return FALSE;
        gsize farthest = 0;
        for (gsize i = 0; i < n; i++) {
            const gsize offset = key_offset_at(t, i);
            if (offset == 0)
                continue;
            const char *key = block_of(t) + offset;
            const gsize from_home =
                place_new(index, bits, offset, index_hash(t, view_of(key, bytes::length(key))));
            farthest = MAX(farthest, from_home);
        }
        if (farthest >= FAR_FROM_HOME && t->hash == FAST_HASH) {
            t->realloc_fn(index, 0);
            t->hash = SIP_HASH;
            continue;
        }
        if (t->bits != 0)
            t->realloc_fn(t->index, 0);
        t->index = index;
        t->bits = bits;
        return TRUE;
    }
}

/* The bytes of the record whose key is at OFFSET. */
gsize record_size(const settings_table *t, gsize offset)
{
    const char *key = block_of(t) + offset;
    const gsize key_len = bytes::length(key);
    return key_len + 1 + bytes::length(key + key_len + 1) + 1;
}

/* Records cut but not yet in the hashed index, oldest first: while the
 * next lines are cut, each one's home place is on its way from memory,
 * which a large index would otherwise be waited for at every line.  They
 * go in in the file's order, so that the last line of a key still wins. */
constexpr guint PENDING = 16;

struct pending_record {
    guint32 offset;
    guint32 len;
    guint64 hash;
    index_hash_kind kind; /* the hash it is, should the index change hash meanwhile */
};

/* What reading keeps while it fills a table: the block is the table. */
struct reading {
    block_reading block;
    gsize dead;      /* bytes of lines that no key holds, while keys are scanned */
    gsize file_size; /* as the source says, or 0 */
    pending_record pending[PENDING];
    guint first_pending; /* where the oldest is in pending */
    guint pending_count;
};

settings_table *table_of(const block_reading *b)
{
    return reinterpret_cast<settings_table *>(b->bytes);
}

/* How many places the index should have (as bits) once it has outgrown
 * 1 << T's bits: twice as many, or, for a file of known size, room for as
 * many keys as its lines so far foretell, so that a large file does not
 * hash its keys again at every doubling.  At most 32 times as many at
 * once, should the rest of the file hold fewer settings. */
guint grown_bits(const reading *r, const settings_table *t)
{
    const gsize read = r->block.line - r->block.head;
    const gsize rest = MIN(r->file_size, READ_LIMIT);
    /* The keys so far, times how many times over the file holds what was read. */
    const gsize expected = read != 0 && rest > read ? t->count * (rest / read + 1) : 0;
    guint bits = t->bits + 1;
    while (bits < t->bits + 5 && (expected + 1) * 2 > gsize{1} << bits)
        bits++;
    return bits;
}

/* Stores the record whose key V is at OFFSET, of hash H, in the hashed
 * index, replacing the one of the same key.  FALSE when there is no memory
 * for it. */
gboolean add_hashed(reading *r, const key_view &v, gsize offset, guint64 h)
{
    settings_table *t = table_of(&r->block);
    guint32 *place = find_place(t, v, h);
    if (*place == 0) {
        const gsize mask = (gsize{1} << t->bits) - 1;
        const gsize from_home = (static_cast<gsize>(place - t->index) - (h >> (64 - t->bits))) & mask;
        const gboolean far = from_home >= FAR_FROM_HOME;
        const gboolean full = (t->count + 1) * 2 > gsize{1} << t->bits;
        if (far && t->hash == FAST_HASH)
            t->hash = SIP_HASH; /* and hashed again below, every key */
        if (far || full) {
            if (!rebuild_index(t, full ? grown_bits(r, t) : t->bits))
                return FALSE;
            h = index_hash(t, v);
            place = find_place(t, v, h);
        }
        t->count++;
    }
    *place = place_of(offset, h);
    return TRUE;
}

/* Stores the oldest pending record in the index. */
gboolean add_oldest_pending(reading *r)
{
    const settings_table *t = table_of(&r->block);
    const pending_record p = r->pending[r->first_pending];
    r->first_pending = (r->first_pending + 1) % PENDING;
    r->pending_count--;
    const key_view v = view_of(block_of(t) + p.offset, p.len);
    return add_hashed(r, v, p.offset, p.kind == t->hash ? p.hash : index_hash(t, v));
}

/* Stores every pending record in the index: the table is whole once they
 * are in. */
gboolean add_pending(reading *r)
{
    while (r->pending_count != 0)
        if (!add_oldest_pending(r))
            return FALSE;
    return TRUE;
}

/* Stores the record whose key, of LEN bytes, is at OFFSET, replacing the
 * one of the same key: at once in the small index; in the hashed one once
 * its home place has been fetched.  FALSE when there is no memory for it
 * (or for one before it). */
gboolean add_record(reading *r, gsize offset, gsize len)
{
    settings_table *t = table_of(&r->block);
    const key_view v = view_of(block_of(t) + offset, len);
    if (t->bits == 0) {
        const guint64 mix = small_mix(v);
        guint8 *place = find_small(t, v, mix);
        if (*place != 0) {
            r->dead += record_size(t, t->offsets[*place - 1]);
            t->offsets[*place - 1] = static_cast<guint32>(offset);
            return TRUE;
        }
        if (t->count < SMALL_KEYS) {
            t->tags[t->count] = small_tag(mix);
            t->offsets[t->count++] = static_cast<guint32>(offset);
            *place = static_cast<guint8>(t->count);
            return TRUE;
        }
        if (!rebuild_index(t, MIN_BITS))
            return FALSE;
    }
    if (r->pending_count == PENDING && !add_oldest_pending(r))
        return FALSE;
    const guint64 h = index_hash(t, v);
    __builtin_prefetch(&t->index[h >> (64 - t->bits)], 1);
    r->pending[(r->first_pending + r->pending_count++) % PENDING] = {static_cast<guint32>(offset),
                                                                     static_cast<guint32>(len), h, t->hash};
    return TRUE;
}

/* Cuts the line that starts at START of the block, its text ending at
 * TEXT_END and the line at LINE_END, into a record, if it holds a setting:
 * the key is what comes before its first '=', the value what follows, less
 * every quote at either end. */
HOT gboolean cut_line(block_reading *b, gsize start, gsize text_end, gsize line_end)
{
    auto *r = reinterpret_cast<reading *>(b);
    char *block = b->bytes;
    char *line = block + start;
    settings_table *t = table_of(b);
    t->digest = digest_line(t->digest, line, text_end - start);
    const char *eq = bytes::find(line, block + text_end, '=');
    if (eq == nullptr) {
        r->dead += line_end + 1 - start;
        return TRUE;
    }
    const char *value = eq + 1;
    const char *value_end = block + text_end;
    strip_quotes(&value, &value_end);
    const gsize key_len = static_cast<gsize>(eq - line);
    char *key = line + (value - (eq + 1)); /* beside its value, over the opening quotes */
    bytes::move(key, line, key_len);
    key[key_len] = '\0';
    block[value_end - block] = '\0';
    r->dead += line_end + 1 - start - (key_len + 1 + static_cast<gsize>(value_end - value) + 1);
    return add_record(r, static_cast<gsize>(key - block), key_len);
}

/* Moves every scanned key's record down over what no key holds, in place,
 * and the line being read after them. */
void compact(reading *r)
{
    block_reading *b = &r->block;
    settings_table *t = table_of(b);
    char *block = b->bytes;
    /* The keys by where their records lie: moved in that order, none
     * lands on one not yet moved. */
    const guint count = static_cast<guint>(t->count); /* the moves below write only past the head */
    guint order[SMALL_KEYS];
    for (guint i = 0; i < count; i++)
        order[i] = i;
    for (guint i = 1; i < count; i++)
        for (guint j = i; j > 0 && t->offsets[order[j - 1]] > t->offsets[order[j]]; j--) {
            const guint k = order[j];
            order[j] = order[j - 1];
            order[j - 1] = k;
        }
    gsize to = DATA_START;
    for (guint k = 0; k < count; k++) {
        const guint i = order[k];
        const gsize size = record_size(t, t->offsets[i]);
        bytes::move(block + to, block + t->offsets[i], size);
        t->offsets[i] = static_cast<guint32>(to);
        to += size;
    }
    bytes::move(block + to, block + b->line, b->len - b->line);
    b->len -= b->line - to;
    b->line = to;
    r->dead = 0;
}

/* Makes room in the block for more bytes: by compacting, while keys are
 * scanned, when a quarter or more of what it holds is dead and that makes
 * room (so that a key set again and again needs no more memory than its
 * last value), else by doubling it.  Each compaction reclaims a quarter of
 * what it moves, so that, amortised, it costs a few times the bytes read.
 * FALSE when there is no memory. */
gboolean make_room(block_reading *b)
{
    auto *r = reinterpret_cast<reading *>(b);
    if (table_of(b)->bits == 0 && r->dead != 0 && r->dead >= (b->len - DATA_START) / 4) {
        compact(r);
        if (b->len + 1 < b->size)
            return TRUE;
    }
    if (!grow_block(b))
        return FALSE;
    table_of(b)->size = b->size;
    return TRUE;
}

}  // namespace

settings_table *settings_table_read_with(const struct settings_source *source, gsize size_hint,
                                         settings_realloc_fn realloc_fn, int *read_error)
{
    reading r = {};
    r.file_size = size_hint;
    if (!start_block(&r.block, DATA_START, size_hint, realloc_fn)) {
        *read_error = ENOMEM;
        return nullptr;
    }
    settings_table *t = table_of(&r.block);
    bytes::zero(t, DATA_START);
    t->realloc_fn = realloc_fn;
    t->size = r.block.size;
    struct table_lines {
        static gboolean on_line(block_reading *b, gsize start, gsize text_end, gsize line_end)
        {
            return cut_line(b, start, text_end, line_end);
        }
        static gboolean on_full(block_reading *b) { return make_room(b); }
    };
    int error = read_block<table_lines>(&r.block, source);
    if (error != ENOMEM && !add_pending(&r))
        error = ENOMEM;
    t = table_of(&r.block);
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
    if (t->index != nullptr)
        t->realloc_fn(t->index, 0);
    t->realloc_fn(t, 0);
}

gboolean settings_table_lookup(const settings_table *t, const char *key, const char **value)
{
    const key_view v = view_of(key, bytes::length(key));
    gsize offset;
    if (t->bits == 0) {
        const guint8 place = *find_small(t, v, small_mix(v));
        if (place == 0)
            return FALSE;
        offset = t->offsets[place - 1];
    } else {
        const guint32 place = *find_place(t, v, index_hash(t, v));
        if (place == 0)
            return FALSE;
        offset = offset_of(place);
    }
    *value = block_of(t) + offset + v.len + 1;
    return TRUE;
}

guint64 settings_table_digest(const settings_table *t)
{
    return t->digest;
}

guint64 settings_fast_hash(const guint64 key[2], const char *bytes, gsize len)
{
    const guint64 odd[2] = {key[0] | 1, key[1] | 1};
    return fast_hash_under(odd, view_of(bytes, len));
}

const char *settings_table_get(const settings_table *t, const char *key)
{
    const char *value;
    return settings_table_lookup(t, key, &value) ? value : nullptr;
}

gsize settings_table_size(const settings_table *t)
{
    return t->count;
}

void settings_table_foreach(const settings_table *t, settings_visit_fn fn, void *user)
{
    for (gsize i = 0, n = key_places(t); i < n; i++) {
        const gsize offset = key_offset_at(t, i);
        if (offset == 0)
            continue;
        const char *key = block_of(t) + offset;
        fn(user, key, key + bytes::length(key) + 1);
    }
}
