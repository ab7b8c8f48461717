/* SPDX-License-Identifier: MIT */
/* What the tests, the fuzzers and the benchmark reach inside the library
 * for, beside the stages themselves (stages.h): the table's hash under a
 * key of their choosing, and its inner workings made to show.  Nothing of
 * the command or of the library's life cycle uses it. */
#ifndef ZUPACKAGE_TESTING_H
#define ZUPACKAGE_TESTING_H

#include "stages.h"

/* The index's fast hash of BYTES[0, LEN) under KEY, as a table keyed so
 * would hash it: for keys made to collide under a key known in advance,
 * which no table of a process has. */
guint64 settings_fast_hash(const guint64 key[2], const char *bytes, gsize len);

/* How many times reading a table built an index (its first one that is not
 * the head's included) since the process started: a measure of rebuilds. */
guint settings_index_builds(void);

/* Whether T's index turned to SipHash while it was read: what no file of
 * fair keys, of any common family, should make it do. */
gboolean settings_table_uses_sip_hash(const settings_table *t);

/* Sets how far from its home place a key may land before the index turns
 * to SipHash, and after that grows (default 48): low, to make it happen. */
void settings_set_far_from_home(gsize places);

#endif /* ZUPACKAGE_TESTING_H */
