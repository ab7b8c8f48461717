/* SPDX-License-Identifier: MIT */
/* The one deadline: giving up on a file system that never answers.  A
 * FUSE server that hangs or a network share that is gone holds a process
 * in open() or read() for as long as it likes, and no signal short of a
 * fatal one ends the wait (and not always that).  So where a file system
 * could stall, a command's work on the device is done in one child, whose
 * timer says every so often that it is still getting answers, and which
 * hands back what it found (its rows, its messages, its data); one that
 * falls silent and uses no CPU time meanwhile is killed and left behind,
 * and the command goes on without the item it was at.  Where none could (local disks and
 * memory alone), the work is done here, at no cost. */
#ifndef ZUPACKAGE_TOOL_DEADLINE_H
#define ZUPACKAGE_TOOL_DEADLINE_H

#include "common.h"

/* How long a file system may go without answering. */
static constexpr int ANSWER_WAIT_MS = 1000;

/* The status of an item that was given up on. */
static constexpr int STATUS_UNANSWERED = -1;

/* A command's work on the device: N items, done one after the other. */
struct timed_work {
    guint n = 1;
    /* Does item ITEM, putting its results (rows, output, messages) and
     * handing back its data (hand_back); its status. */
    int (*run)(void *user, guint item) = nullptr;
    /* Here, for an item given up on: says so where results go (NULL: that
     * its file system did not answer is the caller's to say). */
    void (*unanswered)(void *user, guint item) = nullptr;
    /* Here, takes what item ITEM handed back. */
    void (*data)(void *user, guint item, const char *bytes, gsize len) = nullptr;
    void *user = nullptr;
    /* Always in a child: the work reaches into other processes, whose
     * file systems and memory cannot be vouched for. */
    gboolean apart = FALSE;
    /* If set, how long all of it may take: what is not done by then is
     * given up on; and how long one item may, alive or not. */
    int total_ms = 0;
    int item_ms = 0;
    /* If set, the most an item hands back at once: then the items are
     * shared out among children that take them one at a time, so that
     * one item that is held up holds up no other, and what each hands
     * back goes into memory they share with the command; data gets the
     * last of each item's hand_backs once all is done (of one given up
     * on too), in order.  Such work puts no rows, output or messages. */
    gsize slot_size = 0;
};

/* Does W's items in order, STATUSES[i] item i's status (STATUS_UNANSWERED
 * for one given up on). */
void in_time(const timed_work &w, int *statuses);

/* The same for W of one item: its status. */
int in_time(const timed_work &w);

/* In the work's run: hands BYTES back to its data, here or in the command. */
void hand_back(const void *bytes, gsize len);

/* Whether a file system of this mount namespace could stall whoever
 * touches it: one of a kind that waits on a server, a network or a
 * daemon (FUSE, NFS, SMB, 9p, an automounter), or of a kind not known to
 * answer by itself. */
gboolean file_systems_may_stall(void);

#endif /* ZUPACKAGE_TOOL_DEADLINE_H */
