/* SPDX-License-Identifier: MIT */
/* Who owns what (ownership.h). */
#include <pwd.h>
#include <string.h>
#include <sys/xattr.h>

#include "device/ownership.h"
#include "output/escape.h"

// Answers from user IDs who may steer, own or replace a file, and carries extended attributes from
// an old file to its replacement. The ownership answers turn on the effective user, so root and an
// ordinary caller can get different ones for the same file status. What the user namespace shows
// for unmapped owners is read from /proc once and kept in statics. A writer in lock_file.cpp asks
// for the owner of new files before it takes the lock, and copies attributes after owner and mode
// are set.
char *owner_name(uid_t uid)
{
    const struct passwd *pw = getpwuid(uid);
    return pw != nullptr ? g_strdup_printf("%s (%u)", pw->pw_name, static_cast<unsigned>(uid))
                         : g_strdup_printf("user %u", static_cast<unsigned>(uid));
}

namespace {

/* The owner that a file of a user outside this user namespace shows, or
 * -1 in the machine's own namespace.  In a namespace of its own the
 * command is no more than its user outside: a file of someone it cannot
 * see gives it no right that its permissions do not give everyone. */
uid_t unmapped_owner(void)
{
    static uid_t owner = 0;
    static gboolean known = FALSE;
    if (known)
        return owner;
    // Set before the reads, so that a failed one is remembered too: later calls then return -1
    // without trying again.
    known = TRUE;
    owner = static_cast<uid_t>(-1);
    g_autofree char *map = nullptr;
    g_autofree char *overflow = nullptr;
    if (!g_file_get_contents("/proc/self/uid_map", &map, nullptr, nullptr))
        return owner;
    /* The machine's own namespace maps every user to itself: "0 0 4294967295". */
    char *p = map;
    // Each call leaves p after the number it read, and only the map's first line counts: "0 1000
    // 1" gives outside 1000 and count 1, so whole is false and the overflow ID is used.
    const guint64 inside = g_ascii_strtoull(p, &p, 10);
    const guint64 outside = g_ascii_strtoull(p, &p, 10);
    const guint64 count = g_ascii_strtoull(p, &p, 10);
    const gboolean whole = inside == 0 && outside == 0 && count == G_GUINT64_CONSTANT(4294967295);
    if (!whole && g_file_get_contents("/proc/sys/kernel/overflowuid", &overflow, nullptr, nullptr))
        owner = static_cast<uid_t>(g_ascii_strtoull(overflow, nullptr, 10));
    return owner;
}

}  // namespace

gboolean trusted_owner(uid_t uid)
{
    // Where unmapped_owner gives -1, which is no valid user ID, the last test matches no file.
    return uid == 0 || uid == geteuid() || uid == unmapped_owner();
}

void owner_for_new_files(const struct stat &dir_st, uid_t *uid, gid_t *gid)
{
    *uid = static_cast<uid_t>(-1);
    *gid = static_cast<gid_t>(-1);
    // The pair stays -1 here, which makes own_new_file skip its fchown.
    if (geteuid() != 0 || dir_st.st_uid == 0)
        return;
    *uid = dir_st.st_uid;
    // For a directory of user 1000 and group 50, the set-group-ID bit gives group 50; without it
    // the user's passwd group is taken, or 50 again if there is no passwd entry.
    const struct passwd *pw = getpwuid(dir_st.st_uid);
    *gid = (dir_st.st_mode & S_ISGID) != 0 || pw == nullptr ? dir_st.st_gid : pw->pw_gid;
}

gboolean may_keep_owner(const char *shown, const struct stat &old)
{
    const uid_t caller = geteuid();
    // The group is not compared: write_new_file accepts EPERM for it when the caller is not root.
    if (caller == 0 || caller == old.st_uid)
        return TRUE;
    g_autofree char *owner = owner_name(old.st_uid);
    if (old.st_uid == 0)
        say("zupackage: %s: refused: it belongs to %s, and a new file written by another user could not: "
            "only root can change it",
            shown, owner);
    else
        say("zupackage: %s: refused: it belongs to %s, and a new file written by another user could not: "
            "root or %s can change it",
            shown, owner, owner);
    return FALSE;
}

gboolean copy_attributes(int old_fd, int new_fd, char **failed)
{
    /* The NUL-separated names of FD's attributes, or NULL and *FAILED. */
    const auto names_of = [failed](int fd) -> GByteArray * {
        GByteArray *names = g_byte_array_new();
        for (;;) {
            const ssize_t size = flistxattr(fd, nullptr, 0);
            // A file system without extended attributes counts as an empty list, not as a failure.
            if (size == 0 || (size < 0 && errno == ENOTSUP))
                return names;
            if (size < 0)
                break;
            g_byte_array_set_size(names, static_cast<guint>(size));
            const ssize_t n = flistxattr(fd, reinterpret_cast<char *>(names->data), names->len);
            if (n >= 0) {
                g_byte_array_set_size(names, static_cast<guint>(n));
                return names;
            }
            if (errno != ERANGE) /* grown meanwhile: again */
                break;
        }
        g_byte_array_unref(names);
        *failed = g_strdup("(the list of them)");
        return nullptr;
    };
    const auto has_name = [](const GByteArray *names, const char *name) -> gboolean {
        for (const char *n = reinterpret_cast<const char *>(names->data), *end = n + names->len; n < end;
             n += strlen(n) + 1)
            if (strcmp(n, name) == 0)
                return TRUE;
        return FALSE;
    };
    g_autoptr(GByteArray) old_names = names_of(old_fd);
    g_autoptr(GByteArray) new_names = old_names != nullptr ? names_of(new_fd) : nullptr;
    if (new_names == nullptr)
        return FALSE;
    // What the new file has in excess goes first; ENODATA means that it is already gone.
    for (const char *name = reinterpret_cast<const char *>(new_names->data), *end = name + new_names->len;
         name < end; name += strlen(name) + 1)
        if (!has_name(old_names, name) && fremovexattr(new_fd, name) != 0 && errno != ENODATA) {
            *failed = g_strdup(name);
            return FALSE;
        }
    g_autoptr(GByteArray) value = g_byte_array_new();
    for (const char *name = reinterpret_cast<const char *>(old_names->data), *end = name + old_names->len;
         name < end; name += strlen(name) + 1) {
        const ssize_t value_size = fgetxattr(old_fd, name, nullptr, 0);
        // At least one byte, so that an empty value still has a buffer and a size of -1 is never
        // cast to a huge length.
        g_byte_array_set_size(value, static_cast<guint>(MAX(value_size, 1)));
        if (value_size < 0
            || fgetxattr(old_fd, name, value->data, static_cast<size_t>(value_size)) != value_size
            || fsetxattr(new_fd, name, value->data, static_cast<size_t>(value_size), 0) != 0) {
            *failed = g_strdup(name);
            return FALSE;
        }
    }
    return TRUE;
}
