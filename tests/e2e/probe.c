/* SPDX-License-Identifier: MIT */
/* The test application linked against the library: looks up the keys named
 * on its command line and prints what it got, one line a key, in a form the
 * tests compare exactly:
 *
 *     KEY=VALUE      found; bytes outside printable ASCII and '\' as \xNN
 *     KEY absent     not found, and the caller's pointer was left alone
 *     KEY clobbered  not found, but the pointer was written anyway
 *
 * Its name (argv[0]) is whatever the test starts it as, so it never uses it.
 *
 * Options, before the keys:
 *   --same       look each key up twice and add " same" when both lookups
 *                gave the same address, " moved" when not
 *   --errno      first print "errno N", errno as main() found it
 *   --null-key   then print what a lookup of a NULL key gives
 *   --exists     look each key up with a NULL value pointer, asking only
 *                whether it is set: "KEY is set" or "KEY is not set"
 *   --threads    then print "threads N", the number of threads running
 *   --fds        last print "fds N", the descriptors open beyond 0, 1, 2
 *   --at-exit    look the keys up again from exit-time code that runs
 *                after the library's unload hook, printed after "exit"
 *   --concurrent N  after the lookups, N threads look every key up at
 *                once, many times, and compare with the first answers;
 *                prints "concurrent N: same" or "concurrent N: differ"
 *   --sleep N    at the end, stay N seconds longer, as a running
 *                application does (a signal ends it sooner)
 *   --main-exits N  at the end, the main thread exits (pthread_exit) and
 *                another stays N seconds, then ends the process
 *   --retitle T  after the lookups, write T over argv[0], as a daemon
 *                that sets its title does: its command line says T then
 *   --mappings N FILE  after the lookups, map a page of FILE N times, each
 *                a mapping of its own, as a process of many mappings has
 *   --flip-root DIR  with --sleep, spend the time turning its root to DIR
 *                and back again and again, as a process that lies about
 *                where it looks would (it needs the right to chroot)
 */
#define _GNU_SOURCE /* O_PATH, chroot */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zupackage.h>

#include "probe-common.h"
#include "probe-exit.h"

enum { CONCURRENT_ROUNDS = 2000, MAX_KEYS = 64, MAX_THREADS = 64 };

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

    pthread_t threads[MAX_THREADS];
    int started = 0, agree = 1;
    for (; started < n_threads && started < MAX_THREADS; started++)
        if (pthread_create(&threads[started], NULL, look_up_concurrently, &run) != 0)
            break;
    for (int t = 0; t < started; t++) {
        void *result;
        pthread_join(threads[t], &result);
        agree &= result == NULL;
    }
    return agree && started == n_threads;
}

/* Maps a page of PATH N times, each a mapping of its own: the same
 * offset each time, so that none merges with its neighbour. */
static int map_many(int n, const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    for (int i = 0; i < n; i++)
        if (mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
            return 0;
    close(fd);
    return 1;
}

/* Turns the root to DIR and back for SECONDS. */
static int flip_root(const char *dir, int seconds)
{
    const int own = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const time_t end = time(NULL) + seconds;
    while (own >= 0 && time(NULL) < end)
        if (chroot(dir) != 0 || fchdir(own) != 0 || chroot(".") != 0)
            return 0;
    return own >= 0;
}

/* Sleeps the seconds *ARG points at, then ends the process. */
static void *sleep_then_exit(void *arg)
{
    sleep((unsigned)*(const int *)arg);
    exit(0);
}

static char **exit_keys;
static int exit_n_keys;

static void look_up_at_exit(void)
{
    printf("exit\n");
    probe_look_up_all(zu_package_get, exit_keys, exit_n_keys, 0, 0);
}

int main(int argc, char **argv)
{
    const int errno_at_start = errno;
    struct probe_options options = {0};
    int at_exit = 0, concurrent = 0, sleep_s = 0, main_exits_s = 0;
    const char *title = NULL, *mappings_file = NULL, *flip_dir = NULL;
    int mappings = 0;
    int i = 1;

    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        if (probe_common_option(argv[i], &options))
            continue;
        if (strcmp(argv[i], "--at-exit") == 0)
            at_exit = 1;
        else if (strcmp(argv[i], "--concurrent") == 0 && i + 1 < argc)
            concurrent = atoi(argv[++i]);
        else if (strcmp(argv[i], "--sleep") == 0 && i + 1 < argc)
            sleep_s = atoi(argv[++i]);
        else if (strcmp(argv[i], "--main-exits") == 0 && i + 1 < argc)
            main_exits_s = atoi(argv[++i]);
        else if (strcmp(argv[i], "--retitle") == 0 && i + 1 < argc)
            title = argv[++i];
        else if (strcmp(argv[i], "--mappings") == 0 && i + 2 < argc) {
            mappings = atoi(argv[++i]);
            mappings_file = argv[++i];
        } else if (strcmp(argv[i], "--flip-root") == 0 && i + 1 < argc)
            flip_dir = argv[++i];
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

    if (options.show_errno)
        printf("errno %d\n", errno_at_start);
    if (options.threads)
        printf("threads %d\n", probe_count_entries("/proc/self/task", 0));
    if (options.null_key)
        probe_look_up_null_key(zu_package_get);
    probe_look_up_all(zu_package_get, keys, n_keys, options.same, options.exists);
    if (concurrent > 0)
        printf("concurrent %d: %s\n", concurrent,
               concurrent_lookups_agree(keys, n_keys, concurrent) ? "same" : "differ");
    if (at_exit) {
        exit_keys = keys;
        exit_n_keys = n_keys;
        probe_exit_call(look_up_at_exit);
    }
    if (title != NULL) {
        const size_t room = strlen(argv[0]);
        memset(argv[0], 0, room);
        memcpy(argv[0], title, strlen(title) < room ? strlen(title) : room);
    }
    if (mappings > 0 && !map_many(mappings, mappings_file))
        return 2;
    probe_print_fds(&options);
    fflush(stdout);
    if (flip_dir != NULL)
        return flip_root(flip_dir, sleep_s) ? 0 : 2;
    if (sleep_s > 0)
        sleep((unsigned)sleep_s);
    if (main_exits_s > 0) {
        pthread_t worker;
        if (pthread_create(&worker, NULL, sleep_then_exit, &main_exits_s) != 0)
            return 2;
        pthread_exit(NULL);
    }
    return 0;
}
