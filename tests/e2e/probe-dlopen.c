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
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "probe-common.h"

int main(int argc, char **argv)
{
    const int errno_at_start = errno;
    struct probe_options options = {0};
    const char *lib = NULL;
    int cycles = 1, keep = 0, map_only_s = -1;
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
    int threads_before = probe_count_entries("/proc/self/task", 0);
    for (int c = 0; c < cycles; c++) {
        void *handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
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
        if (options.threads)
            printf("threads %+d\n", probe_count_entries("/proc/self/task", 0) - threads_before);
        if (options.null_key)
            probe_look_up_null_key(lookup);
        probe_look_up_all(lookup, keys, n_keys, options.same, options.exists);
        if (dlclose(handle) != 0) {
            fprintf(stderr, "probe-dlopen: %s\n", dlerror());
            return 2;
        }
    }
    if (keep && probe_first_value != NULL) {
        fflush(stdout);
        printf("kept %s\n", probe_first_value);
    }
    probe_print_fds(&options);
    fflush(stdout);
    return 0;
}
