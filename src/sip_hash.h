/* SPDX-License-Identifier: MIT */
/* SipHash (Aumasson and Bernstein): a keyed hash whose collisions cannot be
 * prepared without the key.  C compression and D finalisation rounds; the
 * settings table uses SipHash-1-3, as Python and Rust do for their tables. */
#ifndef ZUPACKAGE_SIP_HASH_H
#define ZUPACKAGE_SIP_HASH_H

#include <glib.h>

namespace sip {

static inline guint64 rotl(guint64 x, int b)
{
    return (x << b) | (x >> (64 - b));
}

struct state {
    guint64 v0, v1, v2, v3;
};

__attribute__((always_inline)) inline void round(state &s)
{
    s.v0 += s.v1;
    s.v1 = rotl(s.v1, 13);
    s.v1 ^= s.v0;
    s.v0 = rotl(s.v0, 32);
    s.v2 += s.v3;
    s.v3 = rotl(s.v3, 16);
    s.v3 ^= s.v2;
    s.v0 += s.v3;
    s.v3 = rotl(s.v3, 21);
    s.v3 ^= s.v0;
    s.v2 += s.v1;
    s.v1 = rotl(s.v1, 17);
    s.v1 ^= s.v2;
    s.v2 = rotl(s.v2, 32);
}

template <typename T> __attribute__((always_inline)) inline guint64 load_le(const char *p)
{
    T x;
    __builtin_memcpy(&x, p, sizeof x);
    if constexpr (sizeof x == 8)
        return GUINT64_FROM_LE(x);
    else
        return GUINT32_FROM_LE(x);
}

/* The last LEN % 8 bytes of the input, which ends at END, as the low bytes
 * of a word, read with as few loads as the length allows: overlapping ones,
 * since every byte before END is there to read. */
__attribute__((always_inline)) inline guint64 tail(const char *start, const char *end, gsize len)
{
    const gsize n = len & 7;
    if (n == 0)
        return 0;
    if (len >= 8)
        return load_le<guint64>(end - 8) >> (8 * (8 - n));
    if (n >= 4)
        return load_le<guint32>(start) | load_le<guint32>(end - 4) << (8 * (n - 4));
    const auto byte = [](const char *p) { return static_cast<guint64>(static_cast<guchar>(*p)); };
    return byte(start) | byte(start + n / 2) << (8 * (n / 2)) | byte(end - 1) << (8 * (n - 1));
}

}  // namespace sip

/* The state SipHash starts from under the 128-bit KEY: what a table keeps,
 * so that a hash need not set it up again. */
static inline sip::state sip_start(const guint64 key[2])
{
    return {key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
            key[1] ^ 0x7465646279746573ULL};
}

/* The SipHash-C-D of BYTES[0, LEN), from the state S of a key. */
template <int C, int D>
__attribute__((always_inline)) static inline guint64 sip_hash(sip::state s, const char *bytes, gsize len)
{
    const char *const whole = bytes + (len & ~gsize{7});
    const char *const end = bytes + len;
    for (; bytes != whole; bytes += 8) {
        const guint64 m = sip::load_le<guint64>(bytes);
        s.v3 ^= m;
        for (int i = 0; i < C; i++)
            sip::round(s);
        s.v0 ^= m;
    }
    guint64 last = static_cast<guint64>(len) << 56 | sip::tail(bytes, end, len);
    s.v3 ^= last;
    for (int i = 0; i < C; i++)
        sip::round(s);
    s.v0 ^= last;
    s.v2 ^= 0xff;
#pragma GCC unroll 4
    for (int i = 0; i < D; i++)
        sip::round(s);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

/* The SipHash-C-D of BYTES[0, LEN) under the 128-bit KEY. */
template <int C, int D> static inline guint64 sip_hash(const guint64 key[2], const char *bytes, gsize len)
{
    return sip_hash<C, D>(sip_start(key), bytes, len);
}

#endif /* ZUPACKAGE_SIP_HASH_H */
