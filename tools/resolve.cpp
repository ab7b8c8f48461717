/* SPDX-License-Identifier: MIT */
/* Where a path leads, resolved a component at a time below a root, as the
 * device whose image it is would resolve it: absolute symbolic links start
 * again at the root, and ".." never climbs above it.  One walk serves every
 * read and write of the command, with and without a root of its own.
 *
 * It holds four descriptors whatever the depth: the root, the directory
 * reached, the one being looked at and, at the end, what the path names.
 * The way back up is a record of the directories walked (device and
 * inode), against which every ".." is held, so that a directory moved
 * meanwhile cannot lead out of the root.
 *
 * With RESOLVE_SAFE every step from the root on is checked, as systemd's
 * chase() does with CHASE_SAFE: a step from a directory or link that a user
 * other than root (or the caller) owns onto an inode that another owns is
 * refused, so that a link or directory of one user cannot steer root onto
 * another user's file, whether to read it or to write it. */
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zupackage-tool.h"

/* Symbolic links followed on one walk at the most, as the kernel's. */
static constexpr int LINKS_MAX = 40;

char *owner_name(uid_t uid)
{
    const struct passwd *pw = getpwuid(uid);
    return pw != nullptr ? g_strdup_printf("%s (%u)", pw->pw_name, static_cast<unsigned>(uid))
                         : g_strdup_printf("user %u", static_cast<unsigned>(uid));
}

gint64 nanoseconds(const struct timespec &t)
{
    return t.tv_sec * G_GINT64_CONSTANT(1000000000) + t.tv_nsec;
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
    known = TRUE;
    owner = static_cast<uid_t>(-1);
    g_autofree char *map = nullptr;
    g_autofree char *overflow = nullptr;
    if (!g_file_get_contents("/proc/self/uid_map", &map, nullptr, nullptr))
        return owner;
    /* The machine's own namespace maps every user to itself: "0 0 4294967295". */
    char *p = map;
    const guint64 inside = g_ascii_strtoull(p, &p, 10);
    const guint64 outside = g_ascii_strtoull(p, &p, 10);
    const guint64 count = g_ascii_strtoull(p, &p, 10);
    const gboolean whole = inside == 0 && outside == 0 && count == G_GUINT64_CONSTANT(4294967295);
    if (!whole && g_file_get_contents("/proc/sys/kernel/overflowuid", &overflow, nullptr, nullptr))
        owner = static_cast<uid_t>(g_ascii_strtoull(overflow, nullptr, 10));
    return owner;
}

/* Whether whoever owns UID's links and directories may steer the caller:
 * root, the caller itself, or nobody the caller's namespace can see. */
gboolean trusted_owner(uid_t uid)
{
    return uid == 0 || uid == geteuid() || uid == unmapped_owner();
}

/* Whether a step from FROM onto TO would let a user steer the caller: FROM
 * is owned by a user it does not trust, and TO by another. */
gboolean unsafe_step(const struct stat &from, const struct stat &to)
{
    return !trusted_owner(from.st_uid) && from.st_uid != to.st_uid;
}

/* A directory on the way down, to hold ".." against. */
struct walked {
    dev_t dev;
    ino_t ino;
};

/* What a walk keeps. */
struct walk {
    int root;          /* where absolute links start again */
    owned_fd own_root; /* the machine's root, opened for a walk without one given */
    owned_fd dir;      /* the directory reached */
    GArray *down;      /* struct walked, from the root to DIR */
    GPtrArray *todo;   /* components still to walk, the next last */
    gboolean safe;     /* RESOLVE_SAFE */
    gboolean timing;   /* the walk is below TIMED_BELOW: times count */
    struct stat from;  /* what the next step starts from */
    GString *shown;    /* the path walked so far, for messages */
    resolved *out;
};

void walk_free(walk *w)
{
    close_keeping_errno(g_steal_fd(&w->own_root));
    close_keeping_errno(g_steal_fd(&w->dir));
    g_array_free(w->down, TRUE);
    g_ptr_array_free(w->todo, TRUE);
    g_string_free(w->shown, TRUE);
}

/* Pushes the components of PATH onto TODO, the last one first, so that the
 * first comes off first; "" and "." are no steps. */
void push_components(GPtrArray *todo, const char *path)
{
    g_auto(GStrv) parts = g_strsplit(path, "/", -1);
    for (guint i = g_strv_length(parts); i-- > 0;)
        if (parts[i][0] != '\0' && strcmp(parts[i], ".") != 0)
            g_ptr_array_add(todo, g_strdup(parts[i]));
}

/* When what ST describes last changed: its contents, or it. */
gint64 changed_at(const struct stat &st)
{
    return MAX(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim));
}

/* Takes W's step from W->from onto TO (WHAT, in quotes in a message if
 * refused, leading to THAT): refused (-EPERM, W->out->refusal saying why)
 * if unsafe, else counted.  0 or -EPERM. */
int step_onto(walk *w, const char *what, const char *that, const struct stat &to)
{
    if (w->safe && unsafe_step(w->from, to)) {
        g_autofree char *a = owner_name(w->from.st_uid);
        g_autofree char *b = owner_name(to.st_uid);
        w->out->refusal = g_strdup_printf(
            "refused: %s belongs to %s and leads to \"%s\", which belongs to %s: one user's link or "
            "directory must not lead to another user's file",
            what, a, that, b);
        return -EPERM;
    }
    if (w->timing)
        w->out->changed = MAX(w->out->changed, changed_at(to));
    w->from = to;
    return 0;
}

/* Makes FD, which W now owns, the directory W has reached. */
void move_to(walk *w, int fd)
{
    close_keeping_errno(w->dir);
    w->dir = fd;
}

/* Moves W into the directory FD (whose status is ST), which it now owns. */
void enter(walk *w, int fd, const struct stat &st)
{
    move_to(w, fd);
    const walked here = {st.st_dev, st.st_ino};
    g_array_append_val(w->down, here);
}

/* Takes W back to its root: at the start, and for an absolute link.  ST
 * receives the root's status. */
int to_root(walk *w, struct stat *st)
{
    g_auto(owned_fd) root = fcntl(w->root, F_DUPFD_CLOEXEC, 0);
    if (root < 0 || fstat(root, st) != 0)
        return -errno;
    g_array_set_size(w->down, 0);
    enter(w, g_steal_fd(&root), *st);
    g_string_truncate(w->shown, 0);
    return 0;
}

/* One step up.  Held against the record of the way down: a ".." that
 * leads elsewhere (the tree moved) ends the walk.  At the root, ".." is the
 * root. */
int step_up(walk *w)
{
    if (w->down->len <= 1)
        return 0;
    g_auto(owned_fd) fd = openat(w->dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st = {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return -errno;
    const walked &up = reinterpret_cast<const walked *>(w->down->data)[w->down->len - 2];
    if (up.dev != st.st_dev || up.ino != st.st_ino)
        return -EXDEV; /* moved while it was walked */
    g_autofree char *what = g_strdup_printf("the directory \"%s\"", w->shown->str);
    const int status = step_onto(w, what, "..", st);
    if (status != 0)
        return status;
    g_array_set_size(w->down, w->down->len - 1);
    move_to(w, g_steal_fd(&fd));
    const char *slash = strrchr(w->shown->str, '/');
    g_string_truncate(w->shown, slash != nullptr ? static_cast<gsize>(slash - w->shown->str) : 0);
    return 0;
}

/* The walk of W: steps until the path's last component; its status. */
int walk_path(walk *w, guint n_path, guint timed_from)
{
    resolved *out = w->out;
    guint path_left = n_path; /* components of the path itself still to come, below any a link adds */
    int links = 0;
    while (w->todo->len > 0) {
        keep_answering();
        const gboolean of_path = w->todo->len == path_left;
        g_autofree char *component = static_cast<char *>(g_ptr_array_steal_index(w->todo, w->todo->len - 1));
        if (of_path && n_path - path_left-- == timed_from)
            w->timing = TRUE; /* what is met from here on is on the way below TIMED_BELOW */

        if (strcmp(component, "..") == 0) {
            const int status = step_up(w);
            if (status != 0)
                return status;
            continue;
        }
        const gboolean is_last = w->todo->len == 0;
        g_auto(owned_fd) fd = openat(w->dir, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            /* A last component of the path that is not there yet is where a
             * new file goes; one that a link named is a link to nothing. */
            if (is_last && errno == ENOENT && of_path) {
                out->name = static_cast<char *>(g_steal_pointer(&component));
                return 0;
            }
            return -errno;
        }
        struct stat st = {};
        if (fstat(fd, &st) != 0)
            return -errno;
        g_autofree char *shown = g_strdup_printf("%s/%s", w->shown->str, component);
        g_autofree char *what =
            g_strdup_printf("the directory \"%s\"", w->shown->len > 0 ? w->shown->str : "/");
        int status = step_onto(w, what, shown, st);
        if (status != 0)
            return status;

        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlinkat(fd, "", target, sizeof target);
            close_keeping_errno(g_steal_fd(&fd)); /* the descriptors stay few, as said above */
            if (n < 0 || n == sizeof target || ++links > LINKS_MAX)
                return n < 0 ? -errno : n == sizeof target ? -ENAMETOOLONG : -ELOOP;
            target[n] = '\0';
            if (target[0] == '/') {
                /* The link's owner answers for where it leads: the root. */
                struct stat root_st = {};
                status = to_root(w, &root_st);
                g_autofree char *link = g_strdup_printf("the symbolic link \"%s\"", shown);
                if (status == 0)
                    status = step_onto(w, link, target, root_st);
                if (status != 0)
                    return status;
            }
            push_components(w->todo, target);
            continue;
        }
        if (is_last) {
            out->name = static_cast<char *>(g_steal_pointer(&component));
            out->file = g_steal_fd(&fd);
            out->st = st;
            return 0;
        }
        if (!S_ISDIR(st.st_mode))
            return -ENOTDIR;
        enter(w, g_steal_fd(&fd), st);
        g_string_assign(w->shown, shown);
    }
    /* The path names a directory: "/", or what ".." led to. */
    out->name = g_strdup(".");
    out->file = fcntl(w->dir, F_DUPFD_CLOEXEC, 0);
    if (out->file < 0 || fstat(out->file, &out->st) != 0)
        return -errno;
    return 0;
}

}  // namespace

int resolve_path(int root_fd, const char *path, const char *timed_below, guint flags, resolved *out)
{
    *out = RESOLVED_NONE;
    walk w = {root_fd,
              -1,
              -1,
              g_array_new(FALSE, FALSE, sizeof(walked)),
              g_ptr_array_new_with_free_func(g_free),
              (flags & RESOLVE_SAFE) != 0,
              FALSE,
              {},
              g_string_new(nullptr),
              out};
    /* Without a root of the command's own: the machine's, which
     * /proc/self/root names without an emulator's redirection of "/". */
    if (root_fd < 0) {
        w.own_root = open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (w.own_root < 0)
            w.own_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        w.root = w.own_root;
    }
    /* Every path is walked from the root: a relative one from the working
     * directory's path, so that every step to it is checked too. */
    g_autofree char *cwd = path[0] != '/' && root_fd < 0 ? g_get_current_dir() : nullptr;
    g_autofree char *whole = cwd != nullptr ? g_build_filename(cwd, path, nullptr) : g_strdup(path);
    int status = w.root < 0 ? -errno : to_root(&w, &w.from);
    if (status == 0) {
        push_components(w.todo, whole);
        /* Times count from the first component below TIMED_BELOW, if the
         * path is there. */
        guint timed_from = G_MAXUINT;
        if (timed_below != nullptr) {
            g_autoptr(GPtrArray) below = g_ptr_array_new_with_free_func(g_free);
            push_components(below, timed_below);
            const guint n = below->len;
            gboolean under = n < w.todo->len;
            for (guint i = 0; under && i < n; i++)
                under = strcmp(static_cast<char *>(below->pdata[n - 1 - i]),
                               static_cast<char *>(w.todo->pdata[w.todo->len - 1 - i]))
                        == 0;
            if (under)
                timed_from = n;
        }
        status = walk_path(&w, w.todo->len, timed_from);
    }
    if (status == 0)
        out->dir = g_steal_fd(&w.dir);
    walk_free(&w);
    if (status != 0) {
        g_autofree char *refusal = static_cast<char *>(g_steal_pointer(&out->refusal));
        resolved_clear(out);
        out->refusal = static_cast<char *>(g_steal_pointer(&refusal));
    }
    return status;
}
