/* SPDX-License-Identifier: MIT */
/* Lookups in a fresh process, as each application makes them: the
 * library loaded, and an equal GLib hash table of copies built beside it:
 *   lookup_load LIBRARY KEYS
 * The application's package.conf holds KEYS numbered keys, key_000000=... in
 * order, which the table gets too.  Prints the time of a library lookup
 * over a GLib one, for keys that are there and for keys that are not,
 * timed in alternating batches:  HIT_RATIO MISS_RATIO  */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <glib.h>

enum { BATCH = 1024, ROUNDS = 1000 };

typedef int (*get_fn)(const char *, char **);

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static volatile long sink;

/* Library lookups of KEYS, and GLib ones; the time of each, added up. */
static void batches(get_fn get, GHashTable *table, char **keys, long long *library, long long *direct,
                    int first)
{
    for (int side = 0; side < 2; side++) {
        const int lib = (side == 0) == first;
        const long long t0 = now_ns();
        long found = 0;
        for (int i = 0; i < BATCH; i++) {
            if (lib) {
                char *value;
                found += get(keys[i], &value);
            } else {
                found += g_hash_table_lookup(table, keys[i]) != NULL;
            }
        }
        sink = found;
        *(lib ? library : direct) += now_ns() - t0;
    }
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const long n = atol(argv[2]);
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    get_fn get = library != NULL ? (get_fn)dlsym(library, "zu_package_get") : NULL;
    if (get == NULL || n <= 0)
        return 3;
    GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (long i = 0; i < n; i++)
        g_hash_table_replace(table, g_strdup_printf("key_%06ld", i), g_strdup_printf("value number %ld", i));
    char *hits[BATCH], *misses[BATCH];
    GRand *random = g_rand_new_with_seed(42);
    for (int i = 0; i < BATCH; i++) {
        const long k = g_rand_int_range(random, 0, (gint32)n);
        hits[i] = g_strdup_printf("key_%06ld", k);
        misses[i] = g_strdup_printf("key_%06ldx", k);
    }
    char *value;
    if (!get(hits[0], &value))
        return 4; /* not the file it was meant to read */
    long long hit_library = 0, hit_direct = 0, miss_library = 0, miss_direct = 0;
    for (int round = 0; round < ROUNDS; round++) {
        batches(get, table, hits, &hit_library, &hit_direct, round % 2);
        batches(get, table, misses, &miss_library, &miss_direct, round % 2);
    }
    printf("%.4f %.4f\n", (double)hit_library / (double)hit_direct,
           (double)miss_library / (double)miss_direct);
    return 0;
}
