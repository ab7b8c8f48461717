/* SPDX-License-Identifier: MIT */
/* Replacing a file, as git's lock files do: hold_file, write_new_file,
 * then commit_file or rollback_file; held_file_clear lets go of the lock.
 * Each says why it failed. */
#ifndef ZUPACKAGE_TOOL_LOCK_FILE_H
#define ZUPACKAGE_TOOL_LOCK_FILE_H

#include "common.h"

/* A file held for replacing. */
struct held_file {
    int dir = -1;                       /* the file's directory, open to read (borrowed) */
    const char *name = nullptr;         /* the file's name there (borrowed) */
    const char *shown = nullptr;        /* its name for messages (borrowed) */
    uid_t uid = static_cast<uid_t>(-1); /* whom a file made there is given to (-1: its maker) */
    gid_t gid = static_cast<gid_t>(-1);
    char *prefix = nullptr; /* of the names a writer makes beside it */
    char *lock_name = nullptr;
    owned_fd lock = -1;        /* the writers' lock, held */
    char *temporary = nullptr; /* the new file's name until it is committed */
};
void held_file_clear(held_file *h);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(held_file, held_file_clear)

/* Whether a writer may make names in DIR, where a file SHOWN (in messages)
 * is: not a sticky directory that others may write, and one the caller may
 * write; DIR's status in *ST if it is not NULL.  FALSE, having said why. */
gboolean may_write_in(int dir, const char *shown, struct stat *st = nullptr);

/* Takes the writers' lock of the file NAME in DIR (SHOWN in messages) into
 * H, and clears what killed writers left there.  Refused in a sticky
 * directory that others may write.  FALSE, having said why. */
gboolean hold_file(int dir, const char *name, const char *shown, held_file *h);

/* A new file beside H's, holding BYTES, synced, with the mode, owner,
 * group and extended attributes of OLD (read through OLD_FD), or those of a
 * new file there when OLD is NULL.  Its descriptor, at its start to read it
 * back; -1, having said why and left nothing behind, on any failure. */
int write_new_file(held_file *h, const GByteArray *bytes, const struct stat *old, int old_fd);

/* Renames H's new file into place, if the file there is still OLD (NULL:
 * still none), and syncs the directory.  FALSE, having said why. */
gboolean commit_file(held_file *h, const struct stat *old);

/* Takes H's new file away, if there is one. */
void rollback_file(held_file *h);

/* Writes BYTES to FD, all of them; FALSE with errno set. */
gboolean write_bytes(int fd, const GByteArray *bytes);

#endif /* ZUPACKAGE_TOOL_LOCK_FILE_H */
