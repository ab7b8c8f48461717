/* SPDX-License-Identifier: MIT */
/* What every part of the command shares: its keyed hash. */
#include <string.h>

#include "common.h"
#include "sip_hash.h"

/* SipHash under a key of this run's: g_str_hash's values anyone can work
 * out. */
guint64 keyed_hash(const char *bytes, gsize len)
{
    static guint64 secret[2];
    static gboolean keyed = FALSE;
    if (!keyed) {
        secret[0] = static_cast<guint64>(g_random_int()) << 32 | g_random_int();
        secret[1] = static_cast<guint64>(g_random_int()) << 32 | g_random_int();
        keyed = TRUE;
    }
    return sip_hash<1, 3>(secret, bytes, len);
}

guint keyed_str_hash(gconstpointer key)
{
    const char *s = static_cast<const char *>(key);
    return static_cast<guint>(keyed_hash(s, strlen(s)));
}

namespace {

/* Whether A sorts before B. */
inline gboolean before(const char *a, const char *b)
{
    return strcmp(a, b) < 0;
}

void swap(const char **a, gsize i, gsize j)
{
    const char *t = a[i];
    a[i] = a[j];
    a[j] = t;
}

/* Moves A[I] down the heap A[0, N) to its place. */
void sift_down(const char **a, gsize i, gsize n)
{
    for (gsize child; (child = 2 * i + 1) < n; i = child) {
        if (child + 1 < n && before(a[child], a[child + 1]))
            child++;
        if (!before(a[i], a[child]))
            return;
        swap(a, i, child);
    }
}

void heap_sort(const char **a, gsize n)
{
    for (gsize i = n / 2; i-- > 0;)
        sift_down(a, i, n);
    for (gsize end = n; end-- > 1;) {
        swap(a, 0, end);
        sift_down(a, 0, end);
    }
}

void insertion_sort(const char **a, gsize n)
{
    for (gsize i = 1; i < n; i++)
        for (gsize j = i; j > 0 && before(a[j], a[j - 1]); j--)
            swap(a, j, j - 1);
}

/* Quicksort about the median of three, turning to a heap sort once a
 * range's depth is spent, so that no order of strings makes it quadratic;
 * the smaller side of each cut waits on a stack (at most one a halving),
 * the larger is sorted on. */
void intro_sort(const char **a, gsize n, int depth)
{
    struct range {
        const char **a;
        gsize n;
        int depth;
    } stack[128]; /* no more than the depth: two a halving */
    int waiting = 0;
    for (;;) {
        while (n > 16) {
            if (depth-- == 0) {
                heap_sort(a, n);
                n = 0;
                break;
            }
            const gsize mid = n / 2;
            if (before(a[mid], a[0]))
                swap(a, 0, mid);
            if (before(a[n - 1], a[0]))
                swap(a, 0, n - 1);
            if (before(a[n - 1], a[mid]))
                swap(a, mid, n - 1);
            const char *pivot = a[mid];
            gsize i = 0;
            gsize j = n - 1;
            for (;;) {
                while (before(a[i], pivot))
                    i++;
                while (before(pivot, a[j]))
                    j--;
                if (i >= j)
                    break;
                swap(a, i++, j--);
            }
            const gsize left = j + 1;
            if (left < n - left) {
                stack[waiting++] = {a, left, depth};
                a += left;
                n -= left;
            } else {
                stack[waiting++] = {a + left, n - left, depth};
                n = left;
            }
        }
        insertion_sort(a, n);
        if (waiting == 0)
            return;
        const range &r = stack[--waiting];
        a = r.a;
        n = r.n;
        depth = r.depth;
    }
}

}  // namespace

void sort_strings(const char **a, gsize n)
{
    int depth = 0;
    for (gsize m = n; m > 1; m >>= 1)
        depth += 2;
    intro_sort(a, n, depth);
}
