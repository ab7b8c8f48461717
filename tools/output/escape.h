/* SPDX-License-Identifier: MIT */
/* Printing what came from outside.  Everything printed that came from
 * outside, and every message it is part of, goes through append_escaped,
 * so that no file, name, key or value can rewrite the terminal it is shown
 * on; JSON is written in ASCII alone. */
#ifndef ZUPACKAGE_TOOL_ESCAPE_H
#define ZUPACKAGE_TOOL_ESCAPE_H

#include <stdio.h>

#include "common.h"

/* Whether the environment asks for messages in a language of their own:
 * a locale that is not C, POSIX or C.*, which translate nothing. */
gboolean translates_messages(void);

/* Takes the character set of the environment's locale (LC_CTYPE) when
 * something is first escaped, not before: a command that escapes nothing
 * need not load it. */
void take_ctype_when_escaping(void);

/* Appends BYTES[0, LEN) to OUT with what a terminal would act on, hide or
 * garble escaped: control bytes (\t, \n, \r, \e, else \xNN), DEL, bytes that
 * are not UTF-8 (\xNN), C1 controls and the format characters that reorder
 * or hide text (\uXXXX), and '\' as "\\", so that the escapes are
 * unambiguous.  Printable UTF-8 stays as it is. */
void append_escaped(GString *out, const char *bytes, gsize len);

/* The same, and a space at either end as \x20, so that a key's or a
 * value's blanks at its ends, which are part of it, show. */
void append_escaped_ends(GString *out, const char *bytes, gsize len);

/* KEY=VALUE, as list shows a setting: each escaped, with its blanks at
 * its ends shown. */
void append_setting(GString *out, const char *key, gsize key_len, const char *value, gsize value_len);

/* BYTES[0, LEN) as a JSON string, in ASCII alone (\uXXXX for the rest), or,
 * when they are not UTF-8, as {"base64": "..."}, which keeps every byte and
 * is told apart from text; appended to OUT.  The _or_null form gives null
 * for BYTES NULL. */
void append_json_string(GString *out, const char *bytes, gsize len);
void append_json_or_null(GString *out, const char *bytes, gsize len);

/* Formats FORMAT, escaped as a whole, as one line of standard error: one
 * line whatever the arguments hold. */
void say(const char *format, ...) G_GNUC_PRINTF(1, 2);

/* Says MESSAGE and how to get help; the usage error status. */
int usage_error(const char *message);

#endif /* ZUPACKAGE_TOOL_ESCAPE_H */
