/* SPDX-License-Identifier: MIT */
/* check's rules: what makes a file mean something other than it looks
 * like, told line by line as the library's reader cuts them. */
#ifndef ZUPACKAGE_TOOL_CHECK_RULES_H
#define ZUPACKAGE_TOOL_CHECK_RULES_H

#include "common.h"

/* Called with each warning: the line it is about and what it says. */
typedef void (*check_warn_fn)(void *user, guint line, const char *message);

/* Checks BYTES[0, LEN), a whole file as the library reads it, line by
 * line, giving each warning to WARN, and stores in *N_SETTINGS how many
 * settings the library would hold.  It needs memory of about the file's
 * size.  FALSE, errno ENOMEM, when memory ran short. */
gboolean check_file_bytes(const char *bytes, gsize len, check_warn_fn warn, void *user, gsize *n_settings);

#endif /* ZUPACKAGE_TOOL_CHECK_RULES_H */
