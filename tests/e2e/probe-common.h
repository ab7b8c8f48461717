/* SPDX-License-Identifier: MIT */
/* What the two test applications share: the options both take, and the
 * form in which they print what a lookup gave. */
#ifndef PROBE_COMMON_H
#define PROBE_COMMON_H

typedef int (*lookup_fn)(const char *key, char **value);

struct probe_options {
    int same;       /* --same */
    int threads;    /* --threads */
    int fds;        /* --fds */
    int show_errno; /* --errno */
    int exists;     /* --exists */
    int null_key;   /* --null-key */
};

/* Records OPTION if it is one that both applications take; returns 1 then,
 * else 0. */
int probe_common_option(const char *option, struct probe_options *options);

/* Looks each of KEYS up through LOOKUP and prints the answer, one line a
 * key; with SAME, looks it up twice and says whether the address held.
 * With EXISTS, asks only whether each is set, with no place for a value:
 * "KEY is set" or "KEY is not set". */
void probe_look_up_all(lookup_fn lookup, char **keys, int n_keys, int same, int exists);

/* Prints what LOOKUP answers for a NULL key: "null key found", or "null
 * key absent" (with " clobbered" if it wrote the value anyway). */
void probe_look_up_null_key(lookup_fn lookup);

/* The first value that probe_look_up_all found, or NULL. */
extern char *probe_first_value;

/* Number of entries in a /proc/self directory, less the ones given. */
int probe_count_entries(const char *dir, int less);

/* Prints "fds N" when asked to: the descriptors open beyond 0, 1, 2. */
void probe_print_fds(const struct probe_options *options);

#endif
