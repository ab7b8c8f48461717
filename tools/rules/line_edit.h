/* SPDX-License-Identifier: MIT */
/* A change of settings as the edit of its file's lines: the proof that a
 * rewrite kept every other line, the check of what it reads back as, and
 * the unified diff of it. */
#ifndef ZUPACKAGE_TOOL_LINE_EDIT_H
#define ZUPACKAGE_TOOL_LINE_EDIT_H

#include "rules/settings_rules.h"

/* Called with each step of an edit: ' ' for a line kept, '-' for a line of
 * the old file taken out, '+' for a line of the new one put in. */
typedef void (*edit_step_fn)(void *user, char step, const line_span &line);

/* Whether NOW is what REQUEST's rewrite makes of OLD as far as every other
 * key goes: each line of OLD that sets no key of REQUEST is in NOW, in its
 * order and byte for byte (but for a line feed put after the last), and
 * every line of NOW that is not one of them sets a key of REQUEST.  So
 * every key that REQUEST does not name reads from NOW as it did from OLD,
 * by the line rule alone.  Each step of the edit from OLD to NOW goes to
 * FN, if it is not NULL, as it is found; one pass, whatever the size. */
gboolean walk_change(const GByteArray *old, const GByteArray *now, const change_request &request,
                     edit_step_fn fn, void *user);

/* The first key of REQUEST that AFTER, the settings that the library reads
 * back from a rewrite, does not give as REQUEST means (its value, or none
 * for an unset); NULL when each does.  With walk_change, which says that
 * every other key reads as it did, this is the check of a change. */
const char *misread_key(const settings_table *after, const change_request &request);

/* Appends to OUT the unified diff, three lines of context, of OLD (NULL:
 * there was no file) becoming NOW by REQUEST's rewrite (walk_change): the
 * file OLD_NAME becoming NEW_NAME (both escaped), each line escaped as list
 * escapes values; nothing where the two are the same.  FALSE when NOW is
 * no such rewrite of OLD. */
gboolean append_change_diff(GString *out, const GByteArray *old, const GByteArray *now,
                            const change_request &request, const char *old_name, const char *new_name);

/* Appends to OUT the unified diff, three lines of context, of OLD (NULL:
 * there was no file) becoming NOW, whatever made one of the other (Myers's
 * shortest edit; past some thousands of differing lines, the lines between
 * their first and last difference are shown taken out and put in whole,
 * so that no two files make it slow): the file OLD_NAME becoming NEW_NAME,
 * as append_change_diff writes it. */
void append_unified_diff(GString *out, const GByteArray *old, const GByteArray *now, const char *old_name,
                         const char *new_name);

#endif /* ZUPACKAGE_TOOL_LINE_EDIT_H */
