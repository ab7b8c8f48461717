/* SPDX-License-Identifier: MIT */
/* The test application that loads the library at run time: prints what it
 * got for the keys named on its command line in the same form as probe.c,
 * after each load.
 *
 * Options, before the keys:
 *   --lib PATH   the library to load (required)
 *   --cycles N   load, look up, unload, N times, each after "cycle"
 *   --same, --errno, --fds, --null-key, --exists   as for probe.c
 *   --threads    print "threads +N" after each load, the threads it added
 *   --keep       after the last unload, print "kept VALUE" with the first
 *                value found, through the pointer the lookup gave: a read
 *                of freed memory, for AddressSanitizer to report
 *   --map-only N instead of loading the library, map its file, as a
 *                reader of it would, print "mapped" and stay N seconds
 *   --in-thread  load it in a thread of its own, and with
 *     --unshare-files FILE  hold FILE open, and in that thread take a table
 *                of descriptors of its own and close FILE's there first
 *     --main-exits  let the main thread exit (pthread_exit) first
 *   --wait-for FILE  load it once FILE exists
 */
#define _GNU_SOURCE /* unshare */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "probe-common.h"

/* What a run of load cycles is given. */
struct cycles {
    const char *lib;
    int cycles, keep, threads_before;
    struct probe_options options;
    char **keys;
    int n_keys;
    int unshare_fd; /* >= 0: this descriptor is closed in a table of the thread's own */
    const char *wait_for;
    int after_main; /* in a thread: load once the main thread has exited */
};

/* Loads, looks up and unloads as RUN says; the exit status. */
static int run_cycles(const struct cycles *run)
{
    if (run->unshare_fd >= 0 && (unshare(CLONE_FILES) != 0 || close(run->unshare_fd) != 0)) {
        perror("probe-dlopen: unshare");
        return 2;
    }
    for (int tries = 0; run->wait_for != NULL && access(run->wait_for, F_OK) != 0 && tries < 1000; tries++)
        usleep(10000);
    for (int c = 0; c < run->cycles; c++) {
        void *handle = dlopen(run->lib, RTLD_NOW | RTLD_LOCAL);
        if (handle == NULL) {
            fprintf(stderr, "probe-dlopen: %s\n", dlerror());
            return 2;
        }
        lookup_fn lookup = (lookup_fn)(void (*)(void))dlsym(handle, "zu_package_get");
        if (lookup == NULL) {
            fprintf(stderr, "probe-dlopen: %s\n", dlerror());
            return 2;
        }
        printf("cycle\n");
        probe_first_value = NULL;
        if (run->options.threads)
            printf("threads %+d\n", probe_count_entries("/proc/self/task", 0) - run->threads_before);
        if (run->options.null_key)
            probe_look_up_null_key(lookup);
        probe_look_up_all(lookup, run->keys, run->n_keys, run->options.same, run->options.exists);
        if (dlclose(handle) != 0) {
            fprintf(stderr, "probe-dlopen: %s\n", dlerror());
            return 2;
        }
    }
    if (run->keep && probe_first_value != NULL) {
        fflush(stdout);
        printf("kept %s\n", probe_first_value);
    }
    probe_print_fds(&run->options);
    fflush(stdout);
    return 0;
}

/* Waits until the main thread has exited and is a zombie. */
static void wait_for_main_to_exit(void)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)getpid());
    for (int tries = 0; tries < 1000; tries++, usleep(1000)) {
        FILE *f = fopen(path, "r");
        char state = '?';
        if (f != NULL && fscanf(f, "%*d (%*[^)]) %c", &state) != 1)
            state = '?';
        if (f != NULL)
            fclose(f);
        if (f == NULL || state == 'Z')
            return;
    }
}

/* run_cycles in a thread, which then ends the process. */
static void *cycles_in_thread(void *arg)
{
    const struct cycles *run = arg;
    if (run->after_main)
        wait_for_main_to_exit();
    exit(run_cycles(run));
}

int main(int argc, char **argv)
{
    const int errno_at_start = errno;
    struct probe_options options = {0};
    const char *lib = NULL;
    int cycles = 1, keep = 0, map_only_s = -1, in_thread = 0, main_exits = 0;
    const char *unshare_file = NULL, *wait_for = NULL;
    int i = 1;

    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        if (probe_common_option(argv[i], &options))
            continue;
        if (strcmp(argv[i], "--lib") == 0 && i + 1 < argc)
            lib = argv[++i];
        else if (strcmp(argv[i], "--cycles") == 0 && i + 1 < argc)
            cycles = atoi(argv[++i]);
        else if (strcmp(argv[i], "--keep") == 0)
            keep = 1;
        else if (strcmp(argv[i], "--map-only") == 0 && i + 1 < argc)
            map_only_s = atoi(argv[++i]);
        else if (strcmp(argv[i], "--in-thread") == 0)
            in_thread = 1;
        else if (strcmp(argv[i], "--unshare-files") == 0 && i + 1 < argc)
            unshare_file = argv[++i];
        else if (strcmp(argv[i], "--main-exits") == 0)
            main_exits = 1;
        else if (strcmp(argv[i], "--wait-for") == 0 && i + 1 < argc)
            wait_for = argv[++i];
        else if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        } else {
            fprintf(stderr, "probe-dlopen: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (lib == NULL) {
        fprintf(stderr, "probe-dlopen: --lib PATH is required\n");
        return 2;
    }
    char **keys = argv + i;
    int n_keys = argc - i;
    if (map_only_s >= 0) {
        const int fd = open(lib, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
            perror("probe-dlopen: map");
            return 2;
        }
        printf("mapped\n");
        fflush(stdout);
        sleep((unsigned)map_only_s);
        return 0;
    }

    if (options.show_errno)
        printf("errno %d\n", errno_at_start);
    /* Static: it outlives a main thread that exits before the thread that
     * reads it (a sanitizer may keep a frame's locals elsewhere, and free
     * them when it exits). */
    static struct cycles run;
    run = (struct cycles){lib,      cycles,    keep,   probe_count_entries("/proc/self/task", 0),
                          options,  keys,      n_keys, -1,
                          wait_for, main_exits};
    if (unshare_file != NULL && (run.unshare_fd = open(unshare_file, O_RDONLY | O_CLOEXEC)) < 0) {
        perror("probe-dlopen: open");
        return 2;
    }
    if (!in_thread)
        return run_cycles(&run);
    pthread_t thread;
    if (pthread_create(&thread, NULL, cycles_in_thread, &run) != 0)
        return 2;
    if (main_exits)
        pthread_exit(NULL);
    pthread_join(thread, NULL);
    return 2; /* the thread ends the process */
}
