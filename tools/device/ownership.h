/* SPDX-License-Identifier: MIT */
/* Who owns what: whose links and directories may steer the command, whom
 * a file made in a user's directory belongs to, whether a new file can
 * keep the old one's owner, and a file's extended attributes. */
#ifndef ZUPACKAGE_TOOL_OWNERSHIP_H
#define ZUPACKAGE_TOOL_OWNERSHIP_H

#include "common.h"

/* UID as a name and a number, for messages: "alice (1000)", or "user 1000". */
char *owner_name(uid_t uid);

/* Whether whoever owns UID's links and directories may steer the caller:
 * root, the caller itself, or nobody the caller's namespace can see. */
gboolean trusted_owner(uid_t uid);

/* Whom a file that the caller makes in the directory DIR_ST describes
 * should belong to: for root in a user's directory, that user, with the
 * group a file of theirs would have there; else (-1, -1), its maker. */
void owner_for_new_files(const struct stat &dir_st, uid_t *uid, gid_t *gid);

/* Whether a new file can have the owner and group of OLD, as the caller
 * is: root gives both; the owner keeps the owner, and the group if a
 * member of it; anyone else cannot.  FALSE, having said why of SHOWN. */
gboolean may_keep_owner(const char *shown, const struct stat &old);

/* Gives NEW_FD every extended attribute of OLD_FD (the SELinux label, POSIX
 * ACLs, trusted and user attributes) and none that it has not (such as an
 * ACL that a directory's default ACL gave the new file), or names in
 * *FAILED the one that it cannot. */
gboolean copy_attributes(int old_fd, int new_fd, char **failed);

#endif /* ZUPACKAGE_TOOL_OWNERSHIP_H */
