/* SPDX-License-Identifier: MIT */
/* A change of settings shown as the unified diff of its file. */
#ifndef ZUPACKAGE_TOOL_UNIFIED_DIFF_H
#define ZUPACKAGE_TOOL_UNIFIED_DIFF_H

#include "rules/settings_rules.h"

/* Appends to OUT the unified diff, three lines of context, of OLD (NULL:
 * there was no file) becoming NOW, NOW being what REQUEST's rewrite made of
 * OLD: the file OLD_NAME becoming NEW_NAME (both escaped), each line
 * escaped as list escapes values.  Nothing where the two are the same. */
void append_change_diff(GString *out, const GByteArray *old, const GByteArray *now,
                        const change_request &request, const char *old_name, const char *new_name);

#endif /* ZUPACKAGE_TOOL_UNIFIED_DIFF_H */
