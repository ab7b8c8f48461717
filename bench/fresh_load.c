/* SPDX-License-Identifier: MIT */
/* Loads a library into a fresh process that has no GLib of its own:
 *   fresh_load LIBRARY [FIRST]
 * FIRST, if given, is loaded beforehand (to bring GLib in).  Prints the
 * nanoseconds that loading LIBRARY took, the peak resident set in KiB
 * before and after it, and the bytes of memory it left allocated:
 *   NS KIB_BEFORE KIB_AFTER BYTES  */
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <time.h>

/* VmHWM rather than getrusage(): ru_maxrss carries the peak of whatever ran
 * in this process before exec, such as a large benchmark that forked it. */
static long peak_kib(void)
{
    FILE *status = fopen("/proc/self/status", "re");
    if (status == NULL)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status) != NULL)
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    fclose(status);
    return kib;
}

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    if (argc > 2 && dlopen(argv[2], RTLD_NOW | RTLD_LOCAL) == NULL)
        return 3;

    long before = peak_kib();
    const struct mallinfo2 held = mallinfo2();
    long long start = now_ns();
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    long long took = now_ns() - start;
    const struct mallinfo2 now = mallinfo2();
    if (library == NULL || before < 0)
        return 4;
    printf("%lld %ld %ld %zu\n", took, before, peak_kib(),
           (now.uordblks + now.hblkhd) - (held.uordblks + held.hblkhd));
    return 0;
}
