/* SPDX-License-Identifier: MIT */
/* Whose rights a process has on files, and taking them on for a moment:
 * ps reads a process's file only as that process could read it. */
#ifndef ZUPACKAGE_TOOL_IDENTITY_H
#define ZUPACKAGE_TOOL_IDENTITY_H

#include "common.h"

/* What the kernel checks a process's access to files by. */
struct identity {
    uid_t fsuid = 0;
    gid_t fsgid = 0;
    gid_t groups[64] = {};
    int n_groups = 0;       /* -1: more than there is room for */
    guint64 caps = 0;       /* its effective capabilities */
    gboolean own_ns = TRUE; /* in this process's user namespace, where its capabilities count */
};

/* The identity of the process whose files are in the directory DIR
 * (/proc/PID, open O_PATH), from its status; FALSE when it cannot be read. */
gboolean identity_of(int dir, identity *id);

/* This process's rights, as they were before it took on another's. */
struct saved_identity {
    gboolean taken = FALSE;
    gboolean set_groups = FALSE; /* its groups were changed */
    gid_t groups[64] = {};
    int n_groups = 0;
    guint32 caps[2][3] = {}; /* the capability sets, as capget gives them */
};

/* Takes on ID's rights on files, as far as they can be had: for root, its
 * file system user and group, its groups and no more capability than its
 * own (none where it lives in another user namespace, whose capabilities
 * count for that namespace's files alone); for anyone else nothing changes,
 * whose rights are no more than its own already.  Into SAVED, to give them
 * back, and *EXACT whether they are ID's rights, no fewer (else what the
 * caller cannot read, the process might).  FALSE when they cannot all be
 * had, and then nothing is taken. */
gboolean take_on(const identity &id, saved_identity *saved, gboolean *exact);

/* Gives back what take_on took. */
void give_back(saved_identity *saved);

#endif /* ZUPACKAGE_TOOL_IDENTITY_H */
