/* SPDX-License-Identifier: MIT */
/* The few byte-string functions that the library needs, of its own, so
 * that it imports none (see syscalls.h for what an import costs at every
 * start): searches a word at a time, and copies.  The build keeps the
 * compiler from turning these loops back into calls (-fno-builtin and
 * -fno-tree-loop-distribute-patterns). */
#ifndef ZUPACKAGE_BYTES_H
#define ZUPACKAGE_BYTES_H

#include <glib.h>

namespace bytes {

#define ZU_INLINE __attribute__((always_inline)) inline

ZU_INLINE guint64 load64(const char *p)
{
    guint64 x;
    __builtin_memcpy(&x, p, sizeof x); /* a fixed size: one load, no call */
    return x;
}

ZU_INLINE guint32 load32(const char *p)
{
    guint32 x;
    __builtin_memcpy(&x, p, sizeof x);
    return x;
}

/* The zero bytes of the word W, flagged by their high bits: every one,
 * and on a little-endian CPU perhaps some bytes after the first (a borrow
 * carries into them), which is as cheap as it gets; on a big-endian one,
 * where those bytes would come first, no other. */
ZU_INLINE guint64 zero_bytes(guint64 w)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return (w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL;
#else
    constexpr guint64 low7 = 0x7f7f7f7f7f7f7f7fULL;
    return ~(((w & low7) + low7) | w | low7);
#endif
}

/* The bytes of a word that stand first in memory: the flags of M for
 * those at offsets [FROM, 8), in either byte order. */
ZU_INLINE guint64 from_offset(guint64 m, gsize from)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return m & (~0ULL << (8 * from));
#else
    return m & (~0ULL >> (8 * from));
#endif
}

/* The offset in its word of the first byte that M flags (M not 0). */
ZU_INLINE gsize first_flag(guint64 m)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<gsize>(__builtin_ctzll(m)) >> 3;
#else
    return static_cast<gsize>(__builtin_clzll(m)) >> 3;
#endif
}

/* The bits of the byte at offset I of a word. */
ZU_INLINE guint64 byte_mask(gsize i)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return 0xffULL << (8 * i);
#else
    return 0xff00000000000000ULL >> (8 * i);
#endif
}

/* The first flagged byte of M, a word loaded from P. */
ZU_INLINE const char *first_flagged(const char *p, guint64 m)
{
    return p + first_flag(m);
}

/* The first byte in [P, END) that FLAGS (a function of a word that flags
 * bytes as zero_bytes does) flags, or NULL: a word at a time, the last one
 * read as the range's last eight bytes, and no load outside the range. */
template <typename Flags> ZU_INLINE const char *find_by(const char *p, const char *end, Flags flags)
{
    const gsize n = static_cast<gsize>(end - p);
    if (n < 8) {
        /* A byte at a time, each alone at the start of a word. */
        const guint64 first_byte = ~from_offset(~0ULL, 1);
        for (; p < end; p++) {
            guint64 w = 0;
            __builtin_memcpy(&w, p, 1);
            if ((flags(w) & first_byte) != 0)
                return p;
        }
        return nullptr;
    }
    gsize left = n;
    for (; left > 8; p += 8, left -= 8)
        if (const guint64 m = flags(load64(p)))
            return first_flagged(p, m);
    if (left == 0)
        __builtin_unreachable(); /* from 8 or more, down by 8 while more than 8 */
    const guint64 m = from_offset(flags(load64(end - 8)), 8 - left);
    return m != 0 ? first_flagged(end - 8, m) : nullptr;
}

/* Sixteen bytes as one vector, which GCC and Clang compile to the CPU's
 * own (SSE2, NEON) or, lacking one, to words. */
typedef guchar bytes16 __attribute__((vector_size(16)));
typedef guint64 words2 __attribute__((vector_size(16)));

ZU_INLINE bytes16 load16(const char *p)
{
    bytes16 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

/* The bytes that a comparison (each all ones or all zero) picked, as a mask
 * of MASK_BITS bits a byte, the first byte's lowest: what the CPU makes of
 * it in an instruction or two (SSE2's movemask; NEON's narrowing shift). */
#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
typedef guint32 byte_mask_t;
constexpr int MASK_BITS = 1;
ZU_INLINE byte_mask_t mask_of(bytes16 picked)
{
    return static_cast<byte_mask_t>(
        __builtin_ia32_pmovmskb128(reinterpret_cast<char __attribute__((vector_size(16)))>(picked)));
}
#elif defined(__ARM_NEON) && defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
typedef guint64 byte_mask_t;
constexpr int MASK_BITS = 4;
ZU_INLINE byte_mask_t mask_of(bytes16 picked)
{
    /* Each 16-bit lane shifted right by 4 and narrowed: a nibble a byte. */
    typedef unsigned short u16x8 __attribute__((vector_size(16)));
    typedef guchar u8x8 __attribute__((vector_size(8)));
    const u16x8 lanes = reinterpret_cast<u16x8>(picked);
    const u8x8 nibbles = __builtin_convertvector(lanes >> 4, u8x8);
    guint64 m;
    __builtin_memcpy(&m, &nibbles, sizeof m);
    return m;
}
#else
#define ZU_WORD_MASKS 1
#endif

#ifndef ZU_WORD_MASKS
/* The mask of a comparison that picked all sixteen bytes. */
constexpr byte_mask_t EVERY_BYTE =
    static_cast<byte_mask_t>(~byte_mask_t{0} >> (8 * sizeof(byte_mask_t) - gsize{16} * MASK_BITS));
#endif

/* The first byte that EQUALS (a function of a vector that sets the bytes
 * it looks for to all ones, the rest to zero) picks in [P, END), or NULL:
 * sixteen bytes at a time, the last sixteen overlapping, and words for a
 * range shorter than that. */
template <typename Equals, typename Flags>
ZU_INLINE const char *find_by16(const char *p, const char *end, Equals equals, Flags flags)
{
    if (end - p < 16)
        return find_by(p, end, flags);
    const char *const last = end - 16;
#ifndef ZU_WORD_MASKS
    for (; p < last; p += 16)
        if (const byte_mask_t m = mask_of(equals(load16(p))))
            return p + (__builtin_ctzll(m) / MASK_BITS);
    /* The last sixteen, less the bytes of them already looked at. */
    const gsize seen = static_cast<gsize>(p - last);
    const byte_mask_t m = mask_of(equals(load16(last))) & (~byte_mask_t{0} << (seen * MASK_BITS));
    return m != 0 ? last + (__builtin_ctzll(m) / MASK_BITS) : nullptr;
#else
    /* The first flagged byte of the two words of a comparison. */
    const auto first_in = [](const char *at, words2 m) -> const char * {
        const guint64 first = m[0] & 0x8080808080808080ULL;
        const guint64 second = m[1] & 0x8080808080808080ULL;
        if (first != 0)
            return first_flagged(at, first);
        return second != 0 ? first_flagged(at + 8, second) : nullptr;
    };
    for (; p < last; p += 16) {
        const words2 m = reinterpret_cast<words2>(equals(load16(p)));
        if ((m[0] | m[1]) != 0)
            return first_in(p, m);
    }
    const gsize seen = static_cast<gsize>(p - last);
    words2 m = reinterpret_cast<words2>(equals(load16(last)));
    if (seen >= 8) {
        m[0] = 0;
        m[1] = from_offset(m[1], seen - 8);
    } else {
        m[0] = from_offset(m[0], seen);
    }
    return first_in(last, m);
#endif
}

/* The first C in [P, END), or NULL. */
ZU_INLINE const char *find(const char *p, const char *end, char c)
{
    const guint64 pattern = 0x0101010101010101ULL * static_cast<guchar>(c);
    const bytes16 splat = bytes16{} + static_cast<guchar>(c);
    return find_by16(
        p, end, [splat](bytes16 v) { return reinterpret_cast<bytes16>(v == splat); },
        [pattern](guint64 w) { return zero_bytes(w ^ pattern); });
}

/* The first C or D in [P, END), or NULL. */
ZU_INLINE const char *find_either(const char *p, const char *end, char c, char d)
{
    const guint64 pc = 0x0101010101010101ULL * static_cast<guchar>(c);
    const guint64 pd = 0x0101010101010101ULL * static_cast<guchar>(d);
    const bytes16 sc = bytes16{} + static_cast<guchar>(c);
    const bytes16 sd = bytes16{} + static_cast<guchar>(d);
    return find_by16(
        p, end, [sc, sd](bytes16 v) { return reinterpret_cast<bytes16>((v == sc) | (v == sd)); },
        [pc, pd](guint64 w) { return zero_bytes(w ^ pc) | zero_bytes(w ^ pd); });
}

/* Whether every byte that is read must be one of the string's: where a
 * sanitizer watches each, a read past a NUL would be reported (into a
 * freed neighbour, by ThreadSanitizer too). */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZU_EXACT_READS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define ZU_EXACT_READS 1
#endif
#endif

/* The length of the string S, whose bytes before FROM are none of them
 * NUL, calling CLEAR(END) each time it has found that [S, END) holds
 * none.  Sixteen bytes at a time, each block read aligned: an aligned
 * block lies within one page, so that whatever follows the NUL in it is
 * mapped, as the C library's own strlen relies on; the bytes of the first
 * block before FROM are left out.  A byte at a time where every read must
 * be the string's, or no vector unit helps (and CLEAR is then not called). */
template <typename Clear> ZU_INLINE gsize length_with(const char *s, const char *from, Clear clear)
{
#if defined(ZU_EXACT_READS) || defined(ZU_WORD_MASKS)
    (void)clear;
    for (; *from != '\0'; from++) {
    }
    return static_cast<gsize>(from - s);
#else
    const bytes16 zero = {};
    const auto zeros = [zero](const char *at) { return reinterpret_cast<bytes16>(load16(at) == zero); };
    const char *block = from - (reinterpret_cast<guintptr>(from) & 15);
    byte_mask_t m =
        mask_of(zeros(block)) & (~byte_mask_t{0} << (static_cast<gsize>(from - block) * MASK_BITS));
    /* Each block read only once the one before it held no NUL, so that
     * every read holds a byte of the string (which is what memory checkers
     * such as valgrind's allow); two to a turn. */
    while (m == 0) {
        block += 16;
        m = mask_of(zeros(block));
        if (m != 0)
            break;
        block += 16;
        clear(block);
        m = mask_of(zeros(block));
    }
    return static_cast<gsize>(block + __builtin_ctzll(m) / MASK_BITS - s);
#endif
}

/* The length of what is left of a string that is not short: from P on,
 * of the string that starts at S. */
__attribute__((noinline)) static inline gsize length_from(const char *s, const char *p)
{
    return length_with(s, p, [](const char *) {});
}

/* The length of S where it is sixteen bytes or fewer, which most keys are;
 * else 17.  Done in at most three aligned words, before a vector would
 * have been set up. */
ZU_INLINE gsize short_length(const char *s)
{
#if defined(ZU_EXACT_READS) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    for (gsize i = 0; i < 17; i++)
        if (s[i] == '\0')
            return i;
    return 17;
#else
    /* The aligned words that hold S[0, 17), the bytes before S in the first
     * made non-zero; each read only when the one before holds no NUL. */
    const gsize before = reinterpret_cast<guintptr>(s) & 7;
    const char *word = s - before;
    guint64 m = zero_bytes(load64(word) | ((guint64{1} << (8 * before)) - 1));
    if (m != 0)
        return first_flag(m) - before;
    m = zero_bytes(load64(word + 8));
    if (m != 0)
        return 8 + first_flag(m) - before;
    m = zero_bytes(load64(word + 16));
    const gsize n = m != 0 ? 16 + first_flag(m) - before : 17;
    return n < 17 ? n : 17;
#endif
}

/* The length of the string S. */
ZU_INLINE gsize length(const char *s)
{
    const gsize n = short_length(s);
    return n <= 16 ? n : length_from(s, s + 16);
}

/* Whether A[0, N) and B[0, N) are the same bytes, compared a word at a time
 * with overlapping loads, none outside the N bytes. */
ZU_INLINE gboolean same(const char *a, const char *b, gsize n)
{
#ifndef ZU_WORD_MASKS
    if (n > 16) {
        /* The equal bytes of sixteen at a time gathered, 32 to a turn, the
         * last sixteen overlapping. */
        const auto equal = [](const char *x, const char *y) {
            return reinterpret_cast<bytes16>(load16(x) == load16(y));
        };
        gsize i = 0;
        for (; i + 32 < n; i += 32)
            if (mask_of(equal(a + i, b + i) & equal(a + i + 16, b + i + 16)) != EVERY_BYTE)
                return FALSE;
        const bytes16 rest = (i + 16 < n ? equal(a + i, b + i) : ~bytes16{}) & equal(a + n - 16, b + n - 16);
        return mask_of(rest) == EVERY_BYTE;
    }
#endif
    if (n >= 8) {
        for (gsize i = 0; i + 8 < n; i += 8)
            if (load64(a + i) != load64(b + i))
                return FALSE;
        // cppcheck-suppress pointerOutOfBoundsCond ; N bytes lie there
        return load64(a + n - 8) == load64(b + n - 8);
    }
    if (n >= 4)
        return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

ZU_INLINE void store64(char *p, guint64 x)
{
    __builtin_memcpy(p, &x, sizeof x);
}

ZU_INLINE void store32(char *p, guint32 x)
{
    __builtin_memcpy(p, &x, sizeof x);
}

/* Copies N bytes from SRC to DST, which may overlap it: a few words, each
 * loaded before any store can reach it. */
ZU_INLINE void move(char *dst, const char *src, gsize n)
{
    if (n <= 16) {
        if (n >= 8) {
            const guint64 a = load64(src);
            // cppcheck-suppress pointerOutOfBoundsCond ; N bytes lie there
            const guint64 b = load64(src + n - 8);
            store64(dst, a);
            store64(dst + n - 8, b);
        } else if (n >= 4) {
            const guint32 a = load32(src);
            const guint32 b = load32(src + n - 4);
            store32(dst, a);
            store32(dst + n - 4, b);
        } else if (n > 0) {
            const char a = src[0];
            const char b = src[n / 2];
            const char c = src[n - 1];
            dst[0] = a;
            dst[n / 2] = b;
            dst[n - 1] = c;
        }
        return;
    }
    if (dst < src) {
        /* Forwards: the last word, which the loop may overwrite, first. */
        const guint64 last = load64(src + n - 8);
        for (gsize i = 0; i + 8 < n; i += 8)
            store64(dst + i, load64(src + i));
        store64(dst + n - 8, last);
    } else if (dst > src) {
        const guint64 first = load64(src);
        for (gsize i = n - 8; i > 0; i = i > 8 ? i - 8 : 0)
            store64(dst + i, load64(src + i));
        store64(dst, first);
    }
}

/* Sets N bytes at P to zero, a word at a time. */
static inline void zero(void *p, gsize n)
{
    char *c = static_cast<char *>(p);
    gsize i = 0;
    for (; i + 8 <= n; i += 8)
        store64(c + i, 0);
    for (; i < n; i++)
        c[i] = 0;
}

}  // namespace bytes

#endif /* ZUPACKAGE_BYTES_H */
