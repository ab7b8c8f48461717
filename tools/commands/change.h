/* SPDX-License-Identifier: MIT */
/* What the commands that write a file share: the file as a write finds it. */
#ifndef ZUPACKAGE_TOOL_CHANGE_H
#define ZUPACKAGE_TOOL_CHANGE_H

#include "device/resolve.h"
#include "device/target.h"

/* The file that a change writes, as it was found and read, and what the
 * change makes of it. */
struct change_target {
    resolved r;                  /* where it is: its directory and name, and what was there */
    owned_fd dir = -1;           /* its directory, open to read (to create in, list and sync) */
    owned_fd old_fd = -1;        /* the file that was there, open to read; -1: there was none */
    struct stat st = {};         /* its status */
    GByteArray *old = nullptr;   /* its bytes (none for no file) */
    GByteArray *bytes = nullptr; /* what it would hold */
    gboolean found = FALSE;      /* whether any line set a key of the change */
};
void change_target_clear(change_target *t);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(change_target, change_target_clear)

/* Finds FILE as a write must, every step from the root checked, and reads
 * it through the very inode that was checked into T (no file: no bytes).
 * FALSE, having said why. */
gboolean look_at_target(const target &file, change_target *t);

#endif /* ZUPACKAGE_TOOL_CHANGE_H */
