/* SPDX-License-Identifier: MIT */
/* The settings table: every key and value in one block of strings (the
 * arena), found through an open-addressing index whose hash is keyed anew in
 * each process, so that no file can be made of keys that collide.  Every
 * allocation may fail, and then the table stays as it was: it is filled
 * inside other people's processes, at load, from a file anyone may write. */
#include <string.h>
#include <sys/auxv.h>

#include "sip_hash.h"
#include "zupackage-private.h"

namespace {

/* A place in the index: where a record's key starts in the arena (0: the
 * place is empty), and the top half of the key's hash, whose top bits are
 * also its home place, so that growing the index hashes no key again. */
struct slot {
    guint32 tag;
    guint32 offset;
};

constexpr guint MIN_BITS = 5;     /* the smallest index: 32 places */
constexpr guint MAX_BITS = 31;    /* the largest: 2^31 places, 16 GiB */
constexpr guint SPARSE_BITS = 10; /* an index below 1024 places is kept half empty */
constexpr gsize MIN_ARENA = 64;
/* Offsets are 32 bits: at most 4 GiB of keys and values. */
constexpr gsize MAX_ARENA = G_MAXUINT32;
/* Room for the settings of a large file is grown while it is read. */
constexpr gsize MAX_ARENA_HINT = 64 * gsize{1024};
/* A record's first byte: its key's length, or this for any longer key. */
constexpr gsize LONG_KEY = 255;

}  // namespace

struct settings_table {
    settings_realloc_fn realloc_fn;
    sip::state hash_start; /* the hash key of this process, set up */
    /* Records "LKEY\0VALUE\0", L the key's length byte, one after another
     * from offset 1.  A replaced record stays where it was, dead, until
     * compact() reclaims it. */
    char *arena;
    gsize arena_used;
    gsize arena_size;
    gsize dead; /* bytes of replaced records */
    slot *slots;
    guint bits; /* 1 << bits places */
    gsize count;
};

namespace {

/* The hash key of this process.  The kernel hands every process 16 random
 * bytes (AT_RANDOM, no system call); they also seed glibc's stack guard, so
 * the key is derived from them, never the bytes themselves. */
sip::state hash_start()
{
    guint64 seed[2];
    /* getauxval gives the bytes' address as an integer. */
    const void *random =
        reinterpret_cast<const void *>(getauxval(AT_RANDOM));  // NOLINT(performance-no-int-to-ptr)
    if (random != nullptr) {
        memcpy(seed, random, sizeof seed);
    } else {
        /* Where the library and the stack were mapped, which ASLR varies. */
        seed[0] = reinterpret_cast<guintptr>(&hash_start);
        seed[1] = reinterpret_cast<guintptr>(&seed);
    }
    static const char kLabels[] = "zupackage table.zupackage key..";
    const guint64 key[2] = {sip_hash<1, 3>(seed, kLabels, 16), sip_hash<1, 3>(seed, kLabels + 16, 16)};
    return sip_start(key);
}

/* Lookups are what applications pay for again and again, so the few
 * functions on their path are inlined into it. */
#define HOT __attribute__((always_inline)) inline

HOT guint32 tag_of(const settings_table *t, const char *key, gsize len)
{
    return static_cast<guint32>(sip_hash<1, 3>(t->hash_start, key, len) >> 32);
}

HOT guint64 load64(const char *p)
{
    guint64 x;
    memcpy(&x, p, sizeof x);
    return x;
}

HOT guint32 load32(const char *p)
{
    guint32 x;
    memcpy(&x, p, sizeof x);
    return x;
}

/* Whether A[0, N) and B[0, N) are the same bytes, compared a word at a time
 * with overlapping loads, none outside the N bytes. */
HOT gboolean same_bytes(const char *a, const char *b, gsize n)
{
    if (n >= 8) {
        for (gsize i = 0; i + 8 < n; i += 8)
            if (load64(a + i) != load64(b + i))
                return FALSE;
        return load64(a + n - 8) == load64(b + n - 8);
    }
    if (n >= 4)
        return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

/* Whether STORED, a key or value in the arena, is BYTES[0, LEN): BYTES
 * holds no NUL byte and STORED ends at one, so this never reads past it. */
gboolean stored_is(const char *stored, const char *bytes, gsize len)
{
    for (gsize i = 0; i < len; i++)
        if (stored[i] != bytes[i])
            return FALSE;
    return stored[len] == '\0';
}

/* Whether the key stored at KEY is KEY_BYTES[0, LEN).  Its length byte
 * tells first; a short key of that length is then compared a word at a
 * time, which cannot read past it. */
HOT gboolean key_is(const char *key, const char *key_bytes, gsize len)
{
    const gsize stored_len = static_cast<guchar>(key[-1]);
    if (stored_len != MIN(len, LONG_KEY))
        return FALSE;
    return len < LONG_KEY ? same_bytes(key, key_bytes, len) : stored_is(key, key_bytes, len);
}

/* The place that holds KEY[0, LEN), or the empty one where it would go.
 * The index is never full, so the search ends. */
HOT slot *find_slot(const settings_table *t, const char *key, gsize len, guint32 tag)
{
    const gsize mask = (gsize{1} << t->bits) - 1;
    for (gsize i = tag >> (32 - t->bits);; i = (i + 1) & mask) {
        slot *s = &t->slots[i];
        if (s->offset == 0 || (s->tag == tag && key_is(t->arena + s->offset, key, len)))
            return s;
    }
}

/* The bytes of the record whose key is at KEY. */
gsize record_size(const char *key)
{
    const gsize key_len = strlen(key);
    return 1 + key_len + 1 + strlen(key + key_len + 1) + 1;
}

/* A zeroed index of 1 << BITS places. */
slot *new_index(const settings_table *t, guint bits)
{
    const gsize size = sizeof(slot) << bits;
    auto *slots = static_cast<slot *>(t->realloc_fn(nullptr, size));
    if (slots == nullptr) {
        no_memory();
        return nullptr;
    }
    memset(slots, 0, size);
    return slots;
}

/* Doubles the index. */
gboolean grow_index(settings_table *t)
{
    if (t->bits == MAX_BITS)
        return no_memory();
    const guint bits = t->bits + 1;
    slot *slots = new_index(t, bits);
    if (slots == nullptr)
        return FALSE;
    const gsize mask = (gsize{1} << bits) - 1;
    for (gsize i = 0, n = gsize{1} << t->bits; i < n; i++) {
        const slot s = t->slots[i];
        if (s.offset == 0)
            continue;
        gsize at = s.tag >> (32 - bits);
        while (slots[at].offset != 0)
            at = (at + 1) & mask;
        slots[at] = s;
    }
    t->realloc_fn(t->slots, 0);
    t->slots = slots;
    t->bits = bits;
    return TRUE;
}

/* Moves every live record down over the dead ones, in place. */
void compact(settings_table *t)
{
    gsize to = 1;
    for (gsize from = 1; from < t->arena_used;) {
        const char *key = t->arena + from + 1;
        const gsize key_len = strlen(key);
        const gsize size = record_size(key);
        /* Records before FROM have moved, with their places; those from
         * FROM on are where they were, so every place points at a record. */
        slot *s = find_slot(t, key, key_len, tag_of(t, key, key_len));
        if (s->offset == from + 1) {
            memmove(t->arena + to, t->arena + from, size);
            s->offset = static_cast<guint32>(to + 1);
            to += size;
        }
        from += size;
    }
    t->arena_used = to;
    t->dead = 0;
}

/* Makes room for NEED more bytes of records: by compacting, before any
 * growth, when that makes room and a quarter or more of the records are
 * dead (so that a file of one key set again and again keeps one record,
 * and a file needs as little memory as it can to load), else by growing the
 * arena.  Each compaction reclaims a quarter of what it moves, so that,
 * amortised, it costs a few times the bytes stored: no file can make it
 * quadratic. */
gboolean reserve_arena(settings_table *t, gsize need)
{
    if (need <= t->arena_size - t->arena_used)
        return TRUE;
    if (t->dead >= t->arena_used / 4 && t->dead != 0) {
        compact(t);
        if (need <= t->arena_size - t->arena_used)
            return TRUE;
    }
    if (need > MAX_ARENA - t->arena_used)
        return no_memory();
    const gsize size = MIN(MAX(t->arena_size * 2, t->arena_used + need), MAX_ARENA);
    char *arena = static_cast<char *>(t->realloc_fn(t->arena, size));
    if (arena == nullptr)
        return no_memory();
    t->arena = arena;
    t->arena_size = size;
    return TRUE;
}

}  // namespace

gsize settings_arena_hint(gsize file_size)
{
    /* A record takes the bytes of its line and line feed and one more, its
     * length byte, and a last line without a line feed one more again;
     * offset 0 holds no record.  Lines of 16 bytes or more therefore fit;
     * a file of shorter ones grows its arena once. */
    return MIN(file_size + file_size / 16, MAX_ARENA_HINT) + 2;
}

settings_table *settings_table_new_with(gsize arena_hint, settings_realloc_fn realloc_fn)
{
    g_autoptr(settings_table) t = static_cast<settings_table *>(realloc_fn(nullptr, sizeof(settings_table)));
    if (t == nullptr) {
        no_memory();
        return nullptr;
    }
    *t = settings_table{};
    t->realloc_fn = realloc_fn;
    t->arena_size = MIN(MAX(arena_hint, MIN_ARENA), MAX_ARENA);
    t->arena = static_cast<char *>(realloc_fn(nullptr, t->arena_size));
    if (t->arena == nullptr && t->arena_size > MIN_ARENA) {
        /* The hint was only a guess: start small, and grow as settings come. */
        t->arena_size = MIN_ARENA;
        t->arena = static_cast<char *>(realloc_fn(nullptr, t->arena_size));
    }
    t->slots = new_index(t, MIN_BITS);
    if (t->arena == nullptr || t->slots == nullptr) {
        /* The analyser cannot see that the cleanup frees T through its
         * own allocator. */
        no_memory();  // NOLINT(clang-analyzer-unix.Malloc)
        return nullptr;
    }
    t->arena[0] = '\0';
    t->arena_used = 1;
    t->bits = MIN_BITS;
    t->hash_start = hash_start();
    return static_cast<settings_table *>(g_steal_pointer(&t));
}

settings_table *settings_table_new(gsize arena_hint)
{
    return settings_table_new_with(arena_hint, g_try_realloc);
}

void settings_table_free(settings_table *t)
{
    if (t == nullptr)
        return;
    t->realloc_fn(t->slots, 0);
    t->realloc_fn(t->arena, 0);
    t->realloc_fn(t, 0);
}

gboolean settings_table_put(settings_table *t, const char *key, gsize key_len, const char *value,
                            gsize value_len)
{
    const guint32 tag = tag_of(t, key, key_len);
    slot *s = find_slot(t, key, key_len, tag);
    if (s->offset != 0) {
        if (stored_is(t->arena + s->offset + key_len + 1, value, value_len))
            return TRUE; /* the same value again: nothing to store */
    } else if ((t->count + 1) * 4 > (t->bits < SPARSE_BITS ? gsize{2} : gsize{3}) << t->bits) {
        /* Open addressing stays fast while at most three places in four
         * are taken; a small index, cheap to keep sparse, half. */
        if (!grow_index(t))
            return FALSE;
        s = find_slot(t, key, key_len, tag);
    }

    if (key_len > MAX_ARENA - 3 || value_len > MAX_ARENA - 3 - key_len)
        return no_memory();
    const gsize need = 1 + key_len + 1 + value_len + 1;
    if (!reserve_arena(t, need)) /* may compact, which moves records but no place */
        return FALSE;
    char *record = t->arena + t->arena_used;
    record[0] = static_cast<char>(MIN(key_len, LONG_KEY));
    memcpy(record + 1, key, key_len);
    record[1 + key_len] = '\0';
    memcpy(record + 1 + key_len + 1, value, value_len);
    record[need - 1] = '\0';

    if (s->offset != 0) {
        t->dead += record_size(t->arena + s->offset);
    } else {
        s->tag = tag;
        t->count++;
    }
    s->offset = static_cast<guint32>(t->arena_used + 1);
    t->arena_used += need;
    return TRUE;
}

gboolean settings_table_lookup(const settings_table *t, const char *key, const char **value)
{
    const gsize len = strlen(key);
    const slot *s = find_slot(t, key, len, tag_of(t, key, len));
    if (s->offset == 0)
        return FALSE;
    *value = t->arena + s->offset + len + 1;
    return TRUE;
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
    for (gsize i = 0, n = gsize{1} << t->bits; i < n; i++) {
        if (t->slots[i].offset == 0)
            continue;
        const char *key = t->arena + t->slots[i].offset;
        fn(user, key, key + strlen(key) + 1);
    }
}
