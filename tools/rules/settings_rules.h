/* SPDX-License-Identifier: MIT */
/* The settings as the library reads them, and the rules of changing them
 * so that it reads back what was meant: tables of bytes and files, the one
 * comparison of two tables, what no line could hold, and the rewrite. */
#ifndef ZUPACKAGE_TOOL_SETTINGS_RULES_H
#define ZUPACKAGE_TOOL_SETTINGS_RULES_H

#include "common.h"

/* The settings of FD, a file of SIZE bytes (SIZE_UNKNOWN for a pipe), read
 * from where it stands with the library's rules into a new table; NULL,
 * with errno set, when it cannot be read to its end. */
settings_table *table_of_file(int fd, gsize size);

/* The settings of BYTES, read with the library's rules, or NULL (errno). */
settings_table *table_of_bytes(const char *bytes, gsize len);
settings_table *table_of_bytes(const GByteArray *bytes);

/* All of FD, a file of SIZE bytes (SIZE_UNKNOWN: a pipe), every byte as it
 * is, into *BYTES; FALSE with errno set on a read error, EFBIG past what
 * the library reads (a file that says it is longer is refused before a
 * byte is read). */
gboolean read_all(int fd, gsize size, GByteArray **bytes);

/* Called with each key that two tables give apart, and the value of each
 * (NULL where it gives none). */
typedef void (*difference_fn)(void *user, const char *key, const char *was, const char *is);

/* The keys whose values A and B give apart, each given to FN (if not
 * NULL), sorted by key when SORTED; how many.  Quoting, comments and order
 * that read the same make no difference: this is the comparison of
 * settings, wherever two are compared. */
gsize settings_differences(const settings_table *a, const settings_table *b, gboolean sorted,
                           difference_fn fn, void *user);

/* What keeps KEY, or VALUE, from being written so that the library reads
 * it back as given, or NULL. */
const char *key_problem(const char *key);
const char *value_problem(const char *value);

/* Whether LINE sets KEY, as the library reads it. */
gboolean line_sets_key(const line_span &line, const char *key);

/* OLD with every line that sets KEY taken out, and for a VALUE (not NULL),
 * "KEY=VALUE" in the place of the last of them, or after the last line;
 * every other line as it was, byte for byte.  *FOUND says whether any line
 * set KEY.  NULL when memory runs short. */
GByteArray *rewritten(const GByteArray *old, const char *key, const char *value, gboolean *found);

/* A change of settings: keys, each with its value (NULL: removed), in the
 * order given.  SET: set's (else unset's), which says nothing changed when
 * no line set a key. */
struct change_request {
    gboolean set = TRUE;
    GPtrArray *keys = g_ptr_array_new();   /* char *, borrowed */
    GPtrArray *values = g_ptr_array_new(); /* char * or NULL, borrowed */
};
void change_request_clear(change_request *r);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(change_request, change_request_clear)

/* The value that R gives KEY, in *VALUE (NULL: removed); FALSE when R does
 * not name KEY. */
gboolean change_of(const change_request &r, const char *key, const char **value);

/* Adds KEY and VALUE (NULL: remove KEY) to R, unless a line could not
 * hold them as given.  A key that R holds already is refused, unless
 * LATER_WINS: then it takes its new place and value, as the last of
 * env(1)'s or git -c's does.  FALSE, having said why. */
gboolean add_change(change_request *r, const char *key, const char *value, gboolean later_wins = FALSE);

/* OLD with every change of REQUEST made, as one after the other would make
 * them, in one pass; *ANY_FOUND says whether a line set any of its keys.
 * NULL when memory runs short. */
GByteArray *rewritten_all(const GByteArray *old, const change_request &request, gboolean *any_found);

#endif /* ZUPACKAGE_TOOL_SETTINGS_RULES_H */
