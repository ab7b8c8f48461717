/* SPDX-License-Identifier: MIT */
/* What the commands that write a file share (set, unset, merge): the file
 * as a write finds it, the plan of what it should hold, and the one write:
 * resolved, read, planned, held, read and planned again, rewritten,
 * verified by reading it back, and committed; or shown as a dry run; with
 * a report for --json, all of it from the one locked write. */
#ifndef ZUPACKAGE_TOOL_CHANGE_H
#define ZUPACKAGE_TOOL_CHANGE_H

#include "device/resolve.h"
#include "device/target.h"
#include "output/rows.h"
#include "rules/settings_rules.h"

/* The file that a change writes, as it was found and read, and what the
 * change makes of it. */
struct change_target {
    resolved r;                /* where it is: its directory and name, and what was there */
    owned_fd dir = -1;         /* its directory, open to read (to create in, list and sync) */
    owned_fd old_fd = -1;      /* the file that was there, open to read; -1: there was none */
    struct stat st = {};       /* its status */
    GByteArray *old = nullptr; /* its bytes (none for no file) */
    /* The plan: what REQUEST rewrites (the old bytes, or a merge's new
     * version), the request (its keys and values borrowed from the plan's
     * maker or from OLD_TABLE), what the file would hold, and whether any
     * line of BASE set a key of it. */
    GByteArray *base = nullptr;
    change_request request;
    settings_table *old_table = nullptr;
    GByteArray *bytes = nullptr;
    gboolean found = FALSE;
};
void change_target_clear(change_target *t);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(change_target, change_target_clear)

/* Finds FILE as a write must, every step from the root checked, and reads
 * it through the very inode that was checked into T (no file: no bytes).
 * FALSE, having said why. */
gboolean look_at_target(const target &file, change_target *t);

/* What a command that writes makes of the file it finds. */
struct change_kind {
    /* Plans T's change from what T holds (T->old; T->old_fd -1 for no
     * file): its base, its request, and what the file would hold
     * (plan_rewrite does the rest once those two are set).  FALSE, having
     * said why of SHOWN. */
    gboolean (*plan)(void *user, change_target *t, const char *shown);
    /* The status of a change planned so (STATUS_OK if NULL): unset's 1 for
     * nothing removed, merge's 1 for conflicts. */
    int (*status_of)(void *user, const change_target &t);
    /* For --json: the name and the JSON of a member of the report of its
     * own (merge's conflicts), or NULL. */
    const char *extra_name;
    void (*extra)(void *user, GString *json);
    void *user;
};

/* Sets T's bytes to T's base with T's request made (rewritten_all).  FALSE,
 * having said why. */
gboolean plan_rewrite(change_target *t, const char *shown);

/* How a change is made: for real, or as a dry run; with --json's report. */
struct change_mode {
    gboolean dry_run = FALSE;
    gboolean json = FALSE;
};

/* The rows of --json's report of a change (and of a dry run's text): one
 * object, with EXTRA's member if it is not NULL. */
const row_layout *change_report_layout(const char *extra);

/* Makes KIND's change of FILE in MODE, in time; the exit status. */
int make_change(const target &file, const change_kind &kind, const change_mode &mode);

#endif /* ZUPACKAGE_TOOL_CHANGE_H */
