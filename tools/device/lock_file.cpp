/* SPDX-License-Identifier: MIT */
/* Replacing a settings file as git's lock files replace theirs: hold (take
 * the writers' lock), write (the new contents into a file beside the old
 * one, synced), then commit (rename it into place and sync the directory)
 * or roll back (take it away).  A reader sees the old file or the new one,
 * two writers never interleave, and once it is done nothing is left beside
 * the file: the lock exists only while it is held.
 *
 * The lock is ".NAME.zupackage-lock" beside the file, mode 0600, so that
 * only someone who may write there can open it to hold it (a reader cannot
 * stop a writer); whoever holds its flock holds the lock, once the name is
 * seen to still be the file that it locked, and lets go of it by removing
 * it.  A writer killed while it held it leaves the file, which the next
 * writer takes over: the kernel has let go of the flock. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "device/lock_file.h"
#include "device/ownership.h"
#include "output/escape.h"

/* A writer waits this long for another to let go of the lock. */
static constexpr int LOCK_WAIT_MS = 10000;
/* What a new package.conf is made with, whatever the umask: an application
 * that runs as another user must be able to read it. */
static constexpr mode_t NEW_FILE_MODE = 0644;
/* The longest file name that keeps its own name in the names beside it:
 * "." NAME ".zupackage-" and eight more bytes fit in NAME_MAX (255). */
static constexpr gsize WHOLE_NAME_MAX = 255 - 1 - 11 - 8;

/* The start of the names beside the file NAME that a writer makes and
 * that nothing reads as settings: ".NAME.zupackage-", then "lock" or eight
 * hexadecimal digits for a new file.  A name too long for that is cut and
 * marked with a hash of the whole, so that every writer makes the same. */
static char *helper_prefix(const char *name)
{
    const gsize len = strlen(name);
    if (len <= WHOLE_NAME_MAX)
        return g_strconcat(".", name, ".zupackage-", nullptr);
    return g_strdup_printf(".%.*s~%08x.zupackage-", static_cast<int>(WHOLE_NAME_MAX - 9), name,
                           g_str_hash(name));
}

/* Whether ENTRY is a file that a writer of NAME made to write into: exactly
 * the prefix and eight hexadecimal digits, nothing else. */
static gboolean is_temporary_of(const char *entry, const char *prefix)
{
    if (!g_str_has_prefix(entry, prefix))
        return FALSE;
    const char *digits = entry + strlen(prefix);
    for (int i = 0; i < 8; i++)
        if (!g_ascii_isxdigit(digits[i]) || g_ascii_isupper(digits[i]))
            return FALSE;
    return digits[8] == '\0';
}

/* Removes what writers killed before they renamed left behind in DIR: with
 * the lock held, no other writer has a file there.  Names of any other
 * shape are left alone. */
static void remove_leftovers(int dir, const char *prefix)
{
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        close_keeping_errno(fd);
        return;
    }
    for (const dirent *e; (e = readdir(d)) != nullptr;)
        if (is_temporary_of(e->d_name, prefix))
            (void)unlinkat(dir, e->d_name, 0); /* a leftover that cannot go is only untidy */
    closedir(d);
}

/* Whether FD and the name NAME in DIR are the same file. */
static gboolean still_named(int fd, int dir, const char *name)
{
    struct stat held;
    struct stat named;
    return fstat(fd, &held) == 0 && fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0
           && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

/* Gives FD, a file just made, to whom new files in H's directory belong. */
static gboolean own_new_file(const held_file &h, int fd)
{
    return h.uid == static_cast<uid_t>(-1) || fchown(fd, h.uid, h.gid) == 0;
}

/* Whether ST, what stands at H's lock's name, is a lock that a writer
 * made: a regular file of one link and the lock's mode, belonging to the
 * directory's owner (DIR_UID), to the caller or to root.  Anything else
 * (a hard link to another file, a FIFO, a file of someone else's) was put
 * there, and is not locked, opened to write or changed. */
static gboolean is_lock(const struct stat &st, uid_t dir_uid)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 07777) == 0600
           && (st.st_uid == dir_uid || st.st_uid == geteuid() || st.st_uid == 0);
}

/* The lock at H's lock's name, made by another writer (held, or left behind
 * by one killed), open; -1 with errno set: ENOENT when it went meanwhile,
 * EAGAIN when what stood there was no lock and has been taken away. */
static int open_other_lock(const held_file &h, uid_t dir_uid)
{
    g_auto(owned_fd) path = openat(h.dir, h.lock_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (path < 0 || fstat(path, &st) != 0)
        return -1;
    if (!is_lock(st, dir_uid)) {
        /* A name in a directory of the owner's: taking it away harms
         * nothing, whatever it names. */
        if (unlinkat(h.dir, h.lock_name, 0) != 0)
            return errno == ENOENT ? (errno = EAGAIN, -1) : -1;
        errno = EAGAIN;
        return -1;
    }
    const int fd = reopen_regular_file(g_steal_fd(&path), nullptr);
    if (fd < 0)
        errno = fd == NOT_REGULAR ? EAGAIN : -fd;
    return fd < 0 ? -1 : fd;
}

/* Takes the lock of H, in the directory of status DIR_ST; -1 with errno
 * set (EWOULDBLOCK: another writer holds it and did not let go in time). */
static int take_lock(held_file *h, const struct stat &dir_st)
{
    const gint64 deadline = g_get_monotonic_time() + LOCK_WAIT_MS * G_GINT64_CONSTANT(1000);
    for (int replaced = 0;;) {
        g_auto(owned_fd) fd =
            openat(h->dir, h->lock_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 && !own_new_file(*h, fd)) {
            (void)unlinkat(h->dir, h->lock_name, 0);
            return -1;
        }
        gboolean busy = FALSE;
        if (fd < 0 && errno == EEXIST) {
            /* Another writer's, or something put there.  Gone again, or
             * not yet its owner's: busy. */
            fd = open_other_lock(*h, dir_st.st_uid);
            if (fd < 0 && errno == EAGAIN) {
                if (++replaced > 100) {
                    errno = EBUSY; /* something keeps taking the name */
                    return -1;
                }
                continue;
            }
            busy = fd < 0 && (errno == ENOENT || errno == EACCES);
            if (fd < 0 && !busy)
                return -1;
        } else if (fd < 0) {
            return -1;
        }
        if (fd >= 0) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                if (still_named(fd, h->dir, h->lock_name))
                    return g_steal_fd(&fd);
                /* Let go of by its holder as it was opened: the next. */
                busy = FALSE;
                errno = EWOULDBLOCK;
            } else if (errno != EWOULDBLOCK) {
                return -1;
            }
        }
        if (g_get_monotonic_time() >= deadline) {
            errno = busy ? errno : EWOULDBLOCK;
            return -1;
        }
        const struct timespec pause = {0, 10L * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

gboolean may_write_in(int dir, const char *shown, struct stat *st)
{
    struct stat own;
    struct stat &dir_st = st != nullptr ? *st : own;
    if (fstat(dir, &dir_st) != 0) {
        say("zupackage: %s: %s", shown, g_strerror(errno));
        return FALSE;
    }
    /* Where others may make names but not take them away again (a sticky
     * directory that others may write, such as /tmp), another user could
     * make the lock's name, or a new file's, first. */
    if ((dir_st.st_mode & S_ISVTX) != 0 && (dir_st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        say("zupackage: %s: refused: it is in a shared directory (sticky, and others may write there), "
            "where another user could make the names that a write needs first",
            shown);
        return FALSE;
    }
    /* The lock is made beside the file. */
    if (faccessat(dir, ".", W_OK, AT_EACCESS) != 0) {
        say("zupackage: %s: cannot take the writers' lock beside it: %s", shown, g_strerror(errno));
        return FALSE;
    }
    return TRUE;
}

gboolean hold_file(int dir, const char *name, const char *shown, held_file *h)
{
    *h = {};
    h->dir = dir;
    h->name = name;
    h->shown = shown;
    struct stat dir_st;
    if (!may_write_in(dir, shown, &dir_st))
        return FALSE;
    owner_for_new_files(dir_st, &h->uid, &h->gid);
    h->prefix = helper_prefix(name);
    h->lock_name = g_strconcat(h->prefix, "lock", nullptr);
    h->lock = take_lock(h, dir_st);
    if (h->lock < 0) {
        say("zupackage: %s: cannot take the writers' lock beside it: %s", shown,
            errno == EWOULDBLOCK ? "another writer holds it" : g_strerror(errno));
        return FALSE;
    }
    remove_leftovers(dir, h->prefix);
    return TRUE;
}

int write_new_file(held_file *h, const GByteArray *bytes, const struct stat *old, int old_fd)
{
    g_auto(owned_fd) fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; tries++) {
        g_free(h->temporary);
        h->temporary = g_strdup_printf("%s%08x", h->prefix, g_random_int());
        fd = openat(h->dir, h->temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        g_clear_pointer(&h->temporary, g_free);
        say("zupackage: %s: cannot create a temporary file beside it: %s", h->shown, g_strerror(errno));
        return -1;
    }

    const char *failed = nullptr;
    g_autofree char *attribute = nullptr;
    if (!write_bytes(fd, bytes))
        failed = "write";
    /* The old owner and group (root gives both; the owner, the group where
     * it is a member of it, and else the new file has the caller's own),
     * or for a new file those of new files here; then the mode, of which a
     * change of owner can clear bits; then the attributes, of which an ACL
     * holds the group's bits of the mode. */
    if (failed == nullptr && old != nullptr
        && fchown(fd, geteuid() == 0 ? old->st_uid : static_cast<uid_t>(-1), old->st_gid) != 0
        && !(errno == EPERM && geteuid() != 0))
        failed = "set the owner of";
    if (failed == nullptr && old == nullptr && !own_new_file(*h, fd))
        failed = "set the owner of";
    if (failed == nullptr && fchmod(fd, old != nullptr ? old->st_mode & 07777 : NEW_FILE_MODE) != 0)
        failed = "set the mode of";
    if (failed == nullptr && old_fd >= 0 && !copy_attributes(old_fd, fd, &attribute))
        failed = "give the extended attributes of the old one to";
    if (failed == nullptr && fsync(fd) != 0)
        failed = "sync";
    if (failed == nullptr && lseek(fd, 0, SEEK_SET) != 0)
        failed = "read back";
    if (failed != nullptr) {
        const int error = errno;
        rollback_file(h);
        if (attribute != nullptr)
            say("zupackage: %s: left as it was: cannot %s the new file (%s): %s", h->shown, failed, attribute,
                g_strerror(error));
        else
            say("zupackage: %s: cannot %s the new file: %s", h->shown, failed, g_strerror(error));
        return -1;
    }
    return g_steal_fd(&fd);
}

/* Whether H's file is still OLD (NULL: still not there), as it was read:
 * else someone other than a writer of this command replaced it since. */
static gboolean still_old(const held_file &h, const struct stat *old)
{
    struct stat now;
    if (fstatat(h.dir, h.name, &now, AT_SYMLINK_NOFOLLOW) != 0)
        return old == nullptr && errno == ENOENT;
    return old != nullptr && now.st_dev == old->st_dev && now.st_ino == old->st_ino;
}

gboolean commit_file(held_file *h, const struct stat *old)
{
    if (!still_old(*h, old)) {
        rollback_file(h);
        say("zupackage: %s: left as it was: it was replaced while it was being written", h->shown);
        return FALSE;
    }
    /* The rename displaces the file that was read, and only that: a file
     * that appeared meanwhile where there was none is not replaced. */
    int renamed = old == nullptr
                      ? static_cast<int>(renameat2(h->dir, h->temporary, h->dir, h->name, RENAME_NOREPLACE))
                      : -1;
    if (old != nullptr || (renamed != 0 && errno == EINVAL))
        renamed = renameat(h->dir, h->temporary, h->dir, h->name);
    if (renamed != 0) {
        const int error = errno;
        rollback_file(h);
        say("zupackage: %s: cannot rename the new file into place: %s", h->shown, g_strerror(error));
        return FALSE;
    }
    g_clear_pointer(&h->temporary, g_free);
    /* The rename itself is durable once the directory is. */
    if (fsync(h->dir) != 0) {
        say("zupackage: %s: written, but its directory could not be synced: %s", h->shown, g_strerror(errno));
        return FALSE;
    }
    return TRUE;
}

void rollback_file(held_file *h)
{
    if (h->temporary != nullptr)
        (void)unlinkat(h->dir, h->temporary, 0); /* one that cannot go is the next writer's leftover */
    g_clear_pointer(&h->temporary, g_free);
}

void held_file_clear(held_file *h)
{
    rollback_file(h);
    /* Letting go: the name first, while it is still held. */
    if (h->lock >= 0)
        (void)unlinkat(h->dir, h->lock_name, 0);
    close_keeping_errno(g_steal_fd(&h->lock));
    g_clear_pointer(&h->lock_name, g_free);
    g_clear_pointer(&h->prefix, g_free);
}

gboolean write_bytes(int fd, const GByteArray *bytes)
{
    for (guint done = 0; done < bytes->len;) {
        const ssize_t n = write(fd, bytes->data + done, bytes->len - done);
        if (n > 0)
            done += static_cast<guint>(n);
        else if (n == 0)
            errno = EIO;
        if (n == 0 || (n < 0 && errno != EINTR))
            return FALSE;
    }
    return TRUE;
}
