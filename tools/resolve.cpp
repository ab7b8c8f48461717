/* SPDX-License-Identifier: MIT */
/* Where a path leads, resolved a component at a time below a root, as the
 * device whose image it is would resolve it: absolute symbolic links start
 * again at the root, and ".." never climbs above it.  One walk serves every
 * read and write of the command, with and without a root of its own.
 *
 * It holds three descriptors whatever the depth: the root, the directory
 * reached, and the one being looked at.  The way back up is a record of the
 * directories walked (device and inode), against which every ".." is held,
 * so that a directory moved meanwhile cannot lead out of the root.
 *
 * For a write, the part of the path from the package directory on is
 * walked safely, as systemd's chase() does with CHASE_SAFE: a step from a
 * directory or link that a user other than root owns onto an inode that
 * another owns is refused, so that a link planted by a package's owner
 * cannot steer root's write onto another user's file. */
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zupackage-tool.h"

/* Symbolic links followed on one walk at the most, as the kernel's. */
static constexpr int LINKS_MAX = 40;

namespace {

/* A directory on the way down, to hold ".." against. */
struct walked {
    dev_t dev;
    ino_t ino;
};

/* What a walk keeps. */
struct walk {
    int root;          /* where absolute links start again */
    owned_fd own_root; /* the machine's root, opened for a walk without one given */
    gboolean bounded;  /* ".." stops at the root (a root of the command's own) */
    owned_fd dir;      /* the directory reached */
    GArray *down;      /* struct walked, from the root (or the start) to DIR */
    GPtrArray *todo;   /* components still to walk, the next last */
    gboolean checking; /* the part that is checked has begun */
    struct stat from;  /* what the next checked step starts from */
    GString *shown;    /* the path walked so far, for messages */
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

/* UID as a name and a number, for messages. */
char *owner_of(uid_t uid)
{
    const struct passwd *pw = getpwuid(uid);
    return pw != nullptr ? g_strdup_printf("%s (%u)", pw->pw_name, static_cast<unsigned>(uid))
                         : g_strdup_printf("user %u", static_cast<unsigned>(uid));
}

/* Whether a step from FROM onto TO would let one user other than root
 * steer where root's write lands: FROM is owned by such a user, and TO by
 * another. */
gboolean unsafe_step(const struct stat &from, const struct stat &to)
{
    return from.st_uid != 0 && from.st_uid != to.st_uid;
}

/* The refusal of a step from WHAT (owned as FROM) onto THAT (owned as TO). */
char *refusal_of(const char *what, const struct stat &from, const char *that, const struct stat &to)
{
    g_autofree char *a = owner_of(from.st_uid);
    g_autofree char *b = owner_of(to.st_uid);
    return g_strdup_printf(
        "refused: %s belongs to %s and leads to %s, which belongs to %s: one user's link or "
        "directory must not steer a write onto another's file",
        what, a, that, b);
}

/* When what ST describes last changed: its contents, or it. */
gint64 changed_at(const struct stat &st)
{
    return MAX(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim));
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

/* Takes W back to its root, for an absolute link. */
int to_root(walk *w)
{
    g_auto(owned_fd) root = fcntl(w->root, F_DUPFD_CLOEXEC, 0);
    struct stat st;
    if (root < 0 || fstat(root, &st) != 0)
        return -errno;
    g_array_set_size(w->down, 0);
    enter(w, g_steal_fd(&root), st);
    return 0;
}

/* One step up.  Held against the record of the way down: a ".." that
 * leads elsewhere (the tree moved) ends the walk. */
int step_up(walk *w, resolved *out, char **refusal)
{
    if (w->down->len <= 1 && w->bounded)
        return 0; /* at the root, ".." is the root */
    g_auto(owned_fd) fd = openat(w->dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return -errno;
    if (w->down->len > 1) {
        const walked &up = reinterpret_cast<const walked *>(w->down->data)[w->down->len - 2];
        if (up.dev != st.st_dev || up.ino != st.st_ino)
            return -EXDEV; /* moved while it was walked */
        g_array_set_size(w->down, w->down->len - 1);
    }
    if (w->checking) {
        if (refusal != nullptr && unsafe_step(w->from, st)) {
            *refusal = refusal_of(w->shown->str, w->from, "..", st);
            return -EPERM;
        }
        out->changed = MAX(out->changed, changed_at(st));
        w->from = st;
    }
    move_to(w, g_steal_fd(&fd));
    return 0;
}

}  // namespace

gint64 nanoseconds(const struct timespec &t)
{
    return t.tv_sec * G_GINT64_CONSTANT(1000000000) + t.tv_nsec;
}

int resolve_path(int root_fd, const char *path, guint first_checked, guint flags, resolved *out,
                 char **refusal)
{
    *out = RESOLVED_NONE;
    walk w = {root_fd,
              -1,
              root_fd >= 0,
              -1,
              g_array_new(FALSE, FALSE, sizeof(walked)),
              g_ptr_array_new_with_free_func(g_free),
              FALSE,
              {},
              g_string_new(nullptr)};
    /* Without a root of the command's own: the machine's, which
     * /proc/self/root names without an emulator's redirection of "/". */
    if (root_fd < 0) {
        w.own_root = open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (w.own_root < 0)
            w.own_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        w.root = w.own_root;
    }
    int status = w.root < 0 ? -errno : 0;
    if (status == 0 && (path[0] == '/' || root_fd >= 0)) {
        status = to_root(&w);
    } else if (status == 0) {
        w.dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); /* a relative path, from here */
        struct stat st;
        if (w.dir < 0 || fstat(w.dir, &st) != 0)
            status = -errno;
        else {
            const walked start = {st.st_dev, st.st_ino};
            g_array_append_val(w.down, start);
        }
    }
    push_components(w.todo, path);
    const guint n_path = w.todo->len; /* the path's own components, below any a link adds */
    guint path_left = n_path;
    int links = 0;
    g_autofree char *last = nullptr;

    while (status == 0 && w.todo->len > 0) {
        const gboolean of_path = w.todo->len == path_left;
        g_autofree char *component = static_cast<char *>(g_ptr_array_steal_index(w.todo, w.todo->len - 1));
        if (of_path && n_path - path_left-- == first_checked) {
            /* The checked part begins, from the directory reached. */
            w.checking = TRUE;
            if (fstat(w.dir, &w.from) != 0) {
                status = -errno;
                break;
            }
            out->changed = MAX(out->changed, changed_at(w.from));
        }

        if (strcmp(component, "..") == 0) {
            status = step_up(&w, out, (flags & RESOLVE_SAFE) != 0 ? refusal : nullptr);
            g_string_append(w.shown, "/..");
            continue;
        }
        const gboolean is_last = w.todo->len == 0;
        g_auto(owned_fd) fd = openat(w.dir, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            /* A last component not there yet is where a new file goes,
             * unless a link named it: then the link points at nothing. */
            if (is_last && errno == ENOENT && links == 0) {
                last = static_cast<char *>(g_steal_pointer(&component));
                break;
            }
            status = -errno;
            break;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            status = -errno;
            break;
        }
        g_autofree char *shown = g_strdup_printf("%s/%s", w.shown->str, component);
        if (w.checking) {
            if ((flags & RESOLVE_SAFE) != 0 && unsafe_step(w.from, st)) {
                g_autofree char *what =
                    g_strdup_printf("the directory \"%s\"", w.shown->len > 0 ? w.shown->str : "/");
                g_autofree char *that = g_strdup_printf("\"%s\"", shown);
                if (refusal != nullptr)
                    *refusal = refusal_of(what, w.from, that, st);
                status = -EPERM;
                break;
            }
            out->changed = MAX(out->changed, changed_at(st));
        }

        if (S_ISLNK(st.st_mode) && ((flags & RESOLVE_FOLLOW_LAST) != 0 || !is_last)) {
            char target[4096];
            const ssize_t n = readlinkat(fd, "", target, sizeof target);
            close_keeping_errno(g_steal_fd(&fd)); /* three descriptors at most, as said above */
            if (n < 0 || n == sizeof target || ++links > LINKS_MAX) {
                status = n < 0 ? -errno : n == sizeof target ? -ENAMETOOLONG : -ELOOP;
                break;
            }
            target[n] = '\0';
            if (w.checking)
                w.from = st; /* the link's owner answers for where it leads */
            if (target[0] == '/') {
                status = to_root(&w);
                if (status == 0 && w.checking) {
                    struct stat root_st;
                    fstat(w.dir, &root_st);
                    if ((flags & RESOLVE_SAFE) != 0 && unsafe_step(w.from, root_st)) {
                        g_autofree char *what = g_strdup_printf("the symbolic link \"%s\"", shown);
                        g_autofree char *that = g_strdup_printf("\"%s\"", target);
                        if (refusal != nullptr)
                            *refusal = refusal_of(what, w.from, that, root_st);
                        status = -EPERM;
                        break;
                    }
                    w.from = root_st;
                }
                g_string_truncate(w.shown, 0);
            }
            push_components(w.todo, target);
            continue;
        }
        if (is_last || !S_ISDIR(st.st_mode)) {
            if (!is_last) {
                status = -ENOTDIR;
                break;
            }
            last = static_cast<char *>(g_steal_pointer(&component));
            break;
        }
        enter(&w, g_steal_fd(&fd), st);
        if (w.checking)
            w.from = st;
        g_string_assign(w.shown, shown);
    }
    if (status == 0 && last == nullptr)
        last = g_strdup("."); /* the path names a directory: "/", or what ".." led to */
    if (status == 0) {
        out->dir = g_steal_fd(&w.dir);
        out->name = static_cast<char *>(g_steal_pointer(&last));
    }
    walk_free(&w);
    return status;
}
