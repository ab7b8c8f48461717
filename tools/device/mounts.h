/* SPDX-License-Identifier: MIT */
/* Mounts made by descriptor: every target an inode the one resolver found
 * and checked, never a name looked up again, so that a link swapped in
 * after the check leads nowhere.  The kernel's mount API (Linux 5.2 on):
 * a new file system made and then put in place, a copy of a mount taken
 * from a descriptor, and both moved onto a descriptor. */
#ifndef ZUPACKAGE_TOOL_MOUNTS_H
#define ZUPACKAGE_TOOL_MOUNTS_H

#include "common.h"

/* The flags of every mount the command makes: no set-user-ID program, no
 * device, nothing to run. */
constexpr unsigned MOUNT_SAFE = 0x2 | 0x4 | 0x8; /* MOUNT_ATTR_NOSUID | NODEV | NOEXEC */

/* A new tmpfs, not yet anywhere, whose root has MODE and (where this
 * user namespace can give them) the owner UID and group GID: its mount,
 * open; -1 with errno set. */
int new_tmpfs(unsigned mode, uid_t uid, gid_t gid);

/* A copy of the mount of FD (O_PATH, or a mount's own descriptor) and of
 * every mount below it, taken at what FD names and not yet anywhere; -1
 * with errno set. */
int copy_of_mount(int fd);

/* The same for NAME in the directory DIR, without following a link. */
int copy_of_mount_at(int dir, const char *name);

/* Makes the mount MOUNT (not yet anywhere, or anywhere) read-only, as well
 * as MOUNT_SAFE.  FALSE with errno set. */
gboolean make_read_only(int mount);

/* Puts the mount MOUNT over what the descriptor TARGET (O_PATH) names:
 * that very inode, whatever its name leads to now.  FALSE with errno set. */
gboolean mount_over(int mount, int target);

/* Takes the mount whose root FD names away from where it is, at once for
 * this process and lazily for whatever still uses it.  FALSE with errno
 * set. */
gboolean unmount_of(int fd);

#endif /* ZUPACKAGE_TOOL_MOUNTS_H */
