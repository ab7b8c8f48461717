/* SPDX-License-Identifier: MIT */
/* Mounts made by descriptor (mounts.h), through the system calls
 * themselves, so that the command needs no newer C library than it does
 * for the rest. */
#include <fcntl.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/syscall.h>

#include "device/mounts.h"

namespace {

int fsconfig_string(int fs, const char *key, const char *value)
{
    return static_cast<int>(syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, key, value, 0));
}

}  // namespace

int new_tmpfs(unsigned mode, uid_t uid, gid_t gid)
{
    const int fs = static_cast<int>(syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC));
    if (fs < 0)
        return -1;
    char text[32];
    g_snprintf(text, sizeof text, "%o", mode & 07777);
    gboolean ok = fsconfig_string(fs, "mode", text) == 0;
    /* An owner that this user namespace does not map cannot be given: the
     * new root is then the caller's, as any file it makes. */
    g_snprintf(text, sizeof text, "%u", static_cast<unsigned>(uid));
    (void)fsconfig_string(fs, "uid", text);
    g_snprintf(text, sizeof text, "%u", static_cast<unsigned>(gid));
    (void)fsconfig_string(fs, "gid", text);
    ok = ok && syscall(SYS_fsconfig, fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
    const int mount = ok ? static_cast<int>(syscall(SYS_fsmount, fs, FSMOUNT_CLOEXEC, MOUNT_SAFE)) : -1;
    close_keeping_errno(fs);
    return mount;
}

int copy_of_mount(int fd)
{
    return static_cast<int>(
        syscall(SYS_open_tree, fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE));
}

int copy_of_mount_at(int dir, const char *name)
{
    return static_cast<int>(syscall(
        SYS_open_tree, dir, name, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW | AT_RECURSIVE));
}

gboolean make_read_only(int mount)
{
    struct mount_attr attributes = {MOUNT_ATTR_RDONLY | MOUNT_SAFE, 0, 0, 0};
    if (syscall(SYS_mount_setattr, mount, "", AT_EMPTY_PATH, &attributes, sizeof attributes) == 0)
        return TRUE;
    if (errno != ENOSYS)
        return FALSE;
    /* Before Linux 5.12: remounted, by the path of the descriptor. */
    char path[40];
    g_snprintf(path, sizeof path, "/proc/self/fd/%d", mount);
    return ::mount(nullptr, path, nullptr,
                   MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr)
           == 0;
}

gboolean mount_over(int mount, int target)
{
    return syscall(SYS_move_mount, mount, "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH)
           == 0;
}

gboolean unmount_of(int fd)
{
    char path[40];
    g_snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return umount2(path, MNT_DETACH) == 0;
}
