/* SPDX-License-Identifier: MIT */
/* The part of the test applications that does not depend on how the
 * library was loaded. */
#include "probe-common.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

char *probe_first_value;

int probe_common_option(const char *option, struct probe_options *options)
{
    if (strcmp(option, "--same") == 0)
        options->same = 1;
    else if (strcmp(option, "--threads") == 0)
        options->threads = 1;
    else if (strcmp(option, "--fds") == 0)
        options->fds = 1;
    else if (strcmp(option, "--errno") == 0)
        options->show_errno = 1;
    else if (strcmp(option, "--exists") == 0)
        options->exists = 1;
    else if (strcmp(option, "--null-key") == 0)
        options->null_key = 1;
    else
        return 0;
    return 1;
}

/* Bytes outside printable ASCII, and '\', as \xNN. */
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

void probe_look_up_all(lookup_fn lookup, char **keys, int n_keys, int same, int exists)
{
    for (int i = 0; i < n_keys; i++) {
        /* Each key asked as a block of its own size, as an application that
         * built it would: a read past its end is then one that valgrind sees. */
        char *key = strdup(keys[i]);
        char *value = untouched;
        if (key == NULL)
            return;
        print_escaped(key);
        if (exists) {
            fputs(lookup(key, NULL) ? " is set\n" : " is not set\n", stdout);
            free(key);
            continue;
        }
        if (lookup(key, &value)) {
            if (probe_first_value == NULL)
                probe_first_value = value;
            putchar('=');
            print_escaped(value);
            if (same) {
                char *again = NULL;
                fputs(lookup(key, &again) && again == value ? " same" : " moved", stdout);
            }
        } else {
            fputs(value == untouched ? " absent" : " clobbered", stdout);
        }
        putchar('\n');
        free(key);
    }
}

int probe_count_entries(const char *dir, int less)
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

void probe_print_fds(const struct probe_options *options)
{
    if (options->fds)
        printf("fds %d\n", probe_count_entries("/proc/self/fd", 4)); /* 0, 1, 2 and the listing's own */
}

void probe_look_up_null_key(lookup_fn lookup)
{
    char *value = untouched;
    if (lookup(NULL, &value))
        fputs("null key found\n", stdout);
    else
        fputs(value == untouched ? "null key absent\n" : "null key absent clobbered\n", stdout);
}
