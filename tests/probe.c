/* The test application: looks up the keys named on its command line and
 * prints what it got, one line a key, in a form the tests compare exactly:
 *
 *     KEY=VALUE      found; bytes outside printable ASCII and '\' as \xNN
 *     KEY absent     not found, and the caller's pointer was left alone
 *     KEY clobbered  not found, but the pointer was written anyway
 *
 * Its name (argv[0]) is whatever the test starts it as, so it never uses it.
 * Built linked against the library, or (PROBE_DLOPEN) loading it at run
 * time from the path given with --lib.
 *
 * Options, before the keys:
 *   --same       look each key up twice and add " same" when both lookups
 *                gave the same address, " moved" when not
 *   --threads    (linked) first print "threads N", the number of threads
 *                running; (dlopen) print "threads +N" after each load, the
 *                threads it added
 *   --fds        last print "fds N", the descriptors open beyond 0, 1, 2
 *   --errno      first print "errno N", errno as main() found it
 *   --at-exit    (linked) look the keys up again from exit-time code that
 *                runs after the library's unload hook, printed after "exit"
 *   --lib PATH   (dlopen) the library to load
 *   --cycles N   (dlopen) load, look up, unload, N times, each after "cycle"
 *   --keep       (dlopen) after the last unload, print "kept VALUE" with the
 *                first value found, through the pointer the lookup gave: a
 *                read of freed memory, for AddressSanitizer to report
 *   --concurrent N  (linked) after the lookups, N threads look every key up
 *                at once, many times, and compare with the first answers;
 *                prints "concurrent N: same" or "concurrent N: differ"
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef PROBE_DLOPEN
#include <dlfcn.h>
#else
#include <zupackage.h>
#include "probe-exit.h"
#endif

typedef int (*lookup_fn)(const char *key, char **value);

static void print_escaped(const char *s)
{
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if (*p < 0x20 || *p > 0x7e || *p == '\\')
            printf("\\x%02x", *p);
        else
            putchar(*p);
    }
}

static char untouched[] = "untouched";
static char *kept;

static void look_up_all(lookup_fn lookup, char **keys, int n_keys, int same)
{

    for (int i = 0; i < n_keys; i++) {
        char *value = untouched;
        print_escaped(keys[i]);
        if (lookup(keys[i], &value)) {
            if (kept == NULL)
                kept = value;
            putchar('=');
            print_escaped(value);
            if (same) {
                char *again = NULL;
                fputs(lookup(keys[i], &again) && again == value ? " same" : " moved", stdout);
            }
        } else {
            fputs(value == untouched ? " absent" : " clobbered", stdout);
        }
        putchar('\n');
    }
}

#ifndef PROBE_DLOPEN
enum { CONCURRENT_ROUNDS = 2000, MAX_KEYS = 64 };

struct concurrent_run {
    char **keys;
    int n_keys;
    char *first[MAX_KEYS]; /* what the main thread got, NULL for absent */
};

static void *look_up_concurrently(void *arg)
{
    const struct concurrent_run *run = arg;
    for (int round = 0; round < CONCURRENT_ROUNDS; round++)
        for (int i = 0; i < run->n_keys; i++) {
            char *value = NULL;
            int found = zu_package_get(run->keys[i], &value);
            if (found != (run->first[i] != NULL) || value != run->first[i])
                return (void *)1;
        }
    return NULL;
}

/* Whether N threads at once get the answers a single thread got. */
static int concurrent_lookups_agree(char **keys, int n_keys, int n_threads)
{
    struct concurrent_run run = {keys, n_keys < MAX_KEYS ? n_keys : MAX_KEYS, {0}};
    for (int i = 0; i < run.n_keys; i++)
        if (!zu_package_get(keys[i], &run.first[i]))
            run.first[i] = NULL;

    pthread_t threads[64];
    int started = 0, agree = 1;
    for (; started < n_threads && started < 64; started++)
        if (pthread_create(&threads[started], NULL, look_up_concurrently, &run) != 0)
            break;
    for (int t = 0; t < started; t++) {
        void *result;
        pthread_join(threads[t], &result);
        agree &= result == NULL;
    }
    return agree && started == n_threads;
}

static char **exit_keys;
static int exit_n_keys;

static void look_up_at_exit(void)
{
    printf("exit\n");
    look_up_all(zu_package_get, exit_keys, exit_n_keys, 0);
}
#endif

/* Number of entries in a /proc/self directory, less the ones given. */
static int count_entries(const char *dir, int less)
{
    DIR *d = opendir(dir);
    if (d == NULL)
        return -1;
    int n = 0;
    for (struct dirent *e; (e = readdir(d)) != NULL;)
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - less;
}

int main(int argc, char **argv)
{
    const int errno_at_start = errno;
    int same = 0, threads = 0, fds = 0, show_errno = 0;
    int at_exit = 0, keep = 0, concurrent = 0;
    const char *lib = NULL;
    int cycles = 1;
    int i = 1;

    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        if (strcmp(argv[i], "--same") == 0)
            same = 1;
        else if (strcmp(argv[i], "--threads") == 0)
            threads = 1;
        else if (strcmp(argv[i], "--fds") == 0)
            fds = 1;
        else if (strcmp(argv[i], "--errno") == 0)
            show_errno = 1;
        else if (strcmp(argv[i], "--at-exit") == 0)
            at_exit = 1;
        else if (strcmp(argv[i], "--lib") == 0 && i + 1 < argc)
            lib = argv[++i];
        else if (strcmp(argv[i], "--cycles") == 0 && i + 1 < argc)
            cycles = atoi(argv[++i]);
        else if (strcmp(argv[i], "--keep") == 0)
            keep = 1;
        else if (strcmp(argv[i], "--concurrent") == 0 && i + 1 < argc)
            concurrent = atoi(argv[++i]);
        else if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        } else {
            fprintf(stderr, "probe: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    char **keys = argv + i;
    int n_keys = argc - i;

    if (show_errno)
        printf("errno %d\n", errno_at_start);
    int threads_before = count_entries("/proc/self/task", 0);
#ifndef PROBE_DLOPEN
    if (threads)
        printf("threads %d\n", threads_before);
#endif
#ifdef PROBE_DLOPEN
    (void)at_exit;
    (void)concurrent;
    for (int c = 0; c < cycles; c++) {
        void *handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
        if (handle == NULL) {
            fprintf(stderr, "probe: %s\n", dlerror());
            return 2;
        }
        lookup_fn lookup = (lookup_fn)(void (*)(void))dlsym(handle, "zu_package_get");
        if (lookup == NULL) {
            fprintf(stderr, "probe: %s\n", dlerror());
            return 2;
        }
        printf("cycle\n");
        kept = NULL;
        if (threads)
            printf("threads %+d\n", count_entries("/proc/self/task", 0) - threads_before);
        look_up_all(lookup, keys, n_keys, same);
        if (dlclose(handle) != 0) {
            fprintf(stderr, "probe: %s\n", dlerror());
            return 2;
        }
    }
    if (keep && kept != NULL) {
        fflush(stdout);
        printf("kept %s\n", kept);
    }
#else
    (void)lib;
    (void)cycles;
    (void)keep;
    look_up_all(zu_package_get, keys, n_keys, same);
    if (concurrent > 0)
        printf("concurrent %d: %s\n", concurrent,
               concurrent_lookups_agree(keys, n_keys, concurrent) ? "same" : "differ");
    if (at_exit) {
        exit_keys = keys;
        exit_n_keys = n_keys;
        probe_exit_call(look_up_at_exit);
    }
#endif
    if (fds)
        printf("fds %d\n", count_entries("/proc/self/fd", 4)); /* 0, 1, 2 and the listing's own */
    fflush(stdout);
    return 0;
}
