/* SPDX-License-Identifier: MIT */
/* The settings table's fast hash, which reads the whole key under a key
 * of the process's own (the mixing of wyhash): header-only, as it is
 * inlined into the loops that use it. */
#ifndef ZUPACKAGE_FAST_HASH_H
#define ZUPACKAGE_FAST_HASH_H

#include <glib.h>

#include "bytes.h"

#define FAST_HASH_INLINE __attribute__((always_inline)) inline

namespace hash {

FAST_HASH_INLINE guint64 le64(const char *p)
{
    return GUINT64_FROM_LE(bytes::load64(p));
}

/* The high half of the product of A and B folded onto its low half. */
FAST_HASH_INLINE guint64 fold_multiply(guint64 a, guint64 b)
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

/* The hash of a key longer than sixteen bytes, as it is read: 32-byte
 * blocks in two lanes, so that it waits on no single chain of multiplies,
 * while 32 or more of its bytes are left; then what is left, and its
 * length, as the mixing of wyhash does. */
struct long_hash {
    const guint64 *key;
    guint64 seed;
    guint64 other;

    FAST_HASH_INLINE explicit long_hash(const guint64 k[2]) : key(k), seed(k[0]), other(k[1]) {}

    FAST_HASH_INLINE void block(const char *at)
    {
        seed = fold_multiply(le64(at) ^ key[1], le64(at + 8) ^ seed);
        other = fold_multiply(le64(at + 16) ^ key[1], le64(at + 24) ^ other);
    }

    /* The hash, once the blocks before P are in and the key ends at END. */
    FAST_HASH_INLINE guint64 finish(const char *p, const char *end, gsize len)
    {
        for (; end - p >= 32; p += 32)
            block(p);
        guint64 h = seed ^ other;
        if (end - p > 16)
            h = fold_multiply(le64(p) ^ key[1], le64(p + 8) ^ h);
        return fold_multiply(key[1] ^ len, fold_multiply(le64(end - 16) ^ key[1], le64(end - 8) ^ h));
    }
};

/* The fast hash of BYTES[0, LEN) under KEY: every byte of it, sixteen a
 * multiply, folded (the mixing of wyhash). */
FAST_HASH_INLINE guint64 fast_hash(const guint64 key[2], const char *p, gsize len)
{
    if (len > 16)
        return long_hash(key).finish(p, p + len, len);
    guint64 a;
    guint64 b;
    if (len >= 8) {
        a = le64(p);
        b = le64(p + len - 8);
    } else if (len >= 4) {
        a = GUINT32_FROM_LE(bytes::load32(p));
        b = GUINT32_FROM_LE(bytes::load32(p + len - 4));
    } else {
        const auto byte = [p](gsize i) { return static_cast<guint64>(static_cast<guchar>(p[i])); };
        a = len == 0 ? 0 : byte(0) << 16 | byte(len / 2) << 8 | byte(len - 1);
        b = 0;
    }
    /* Short keys, the most, take two multiplies, as wyhash mixes them: one
     * alone varies almost linearly with a key's last bytes, so that keys
     * numbered in order would crowd into neighbouring places. */
    return fold_multiply(key[1] ^ len, fold_multiply(a ^ key[1], b ^ key[0]));
}

}  // namespace hash

#endif /* ZUPACKAGE_FAST_HASH_H */
