/* SPDX-License-Identifier: MIT */
/* Where a path leads, resolved a component at a time below a root, as the
 * device whose image it is would resolve it: absolute symbolic links start
 * again at the root, and ".." never climbs above it.  One walk serves every
 * read and write of the command, with and without a root of its own, and
 * finds that root too.
 *
 * It holds four descriptors whatever the depth: the root, the directory
 * reached, the one being looked at and, at the end, what the path names.
 * The way back up is a record of the directories walked (device and
 * inode), against which every ".." is held, so that a directory moved
 * meanwhile cannot lead out of the root.
 *
 * Every step from the root on is checked, as systemd's chase() does with
 * CHASE_SAFE: a step from a directory or link that a user other than root
 * (or the caller) owns onto an inode that another owns is refused, so that
 * a link or directory of one user cannot steer root onto another user's
 * file, whether to read it or to write it. */
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

#include "device/ownership.h"
#include "device/resolve.h"
#include "output/escape.h"

/* Symbolic links followed on one walk at the most, as the kernel's. */
static constexpr int LINKS_MAX = 40;

void resolved_clear(resolved *r)
{
    close_keeping_errno(g_steal_fd(&r->dir));
    close_keeping_errno(g_steal_fd(&r->file));
    g_clear_pointer(&r->name, g_free);
    g_clear_pointer(&r->refusal, g_free);
}

namespace {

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
    int root = -1;                 /* where absolute links start again */
    owned_fd own_root = -1;        /* the machine's root, opened for a walk without one given */
    owned_fd dir = -1;             /* the directory reached */
    int base = -1;                 /* the directory a walk below a base starts at */
    gboolean dir_borrowed = FALSE; /* DIR is ROOT or BASE itself, not its own descriptor */
    GArray *down = g_array_new(FALSE, FALSE, sizeof(walked)); /* from the root to DIR */
    GPtrArray *todo = g_ptr_array_new_with_free_func(g_free); /* components still to walk, the next last */
    gboolean watching = FALSE;                                /* the walk is below the watch's directory */
    struct stat from = {};                                    /* what the next step starts from */
    GString *shown = g_string_new(nullptr);                   /* the path walked so far, for messages */
    const resolve_watch *watch = nullptr;
    resolved *out = nullptr;
};

void walk_clear(walk *w)
{
    close_keeping_errno(g_steal_fd(&w->own_root));
    if (!w->dir_borrowed)
        close_keeping_errno(w->dir);
    w->dir = -1;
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

/* Refuses W's step, saying why: -EPERM. */
G_GNUC_PRINTF(2, 3) int refuse(walk *w, const char *format, ...)  // NOLINT(cert-dcl50-cpp): printf-checked
{
    va_list args;
    va_start(args, format);
    w->out->refusal = g_strdup_vprintf(format, args);
    va_end(args);
    return -EPERM;
}

/* Takes W's step from W->from onto TO (WHAT leading to THAT, in quotes in
 * a message if refused): refused if unsafe, else told to the watch.  0 or
 * -EPERM. */
int step_onto(walk *w, const char *what, const char *that, const struct stat &to)
{
    if (unsafe_step(w->from, to)) {
        g_autofree char *a = owner_name(w->from.st_uid);
        g_autofree char *b = owner_name(to.st_uid);
        return refuse(
            w,
            "refused: %s belongs to %s and leads to \"%s\", which belongs to %s: one user's link or "
            "directory must not lead to another user's file",
            what, a, that, b);
    }
    if (w->watching)
        w->watch->met(w->watch->user, to);
    w->from = to;
    return 0;
}

/* Makes FD, which W now owns (or its root or base), the directory W has
 * reached. */
void move_to(walk *w, int fd)
{
    if (!w->dir_borrowed)
        close_keeping_errno(w->dir);
    w->dir = fd;
    w->dir_borrowed = fd == w->root || fd == w->base;
}

/* Moves W into the directory FD (whose status is ST), which it now owns
 * (or its root). */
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
    if (fstat(w->root, st) != 0)
        return -errno;
    g_array_set_size(w->down, 0);
    enter(w, w->root, *st);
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
    const walked &up = element<walked>(w->down, w->down->len - 2);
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

/* Whether W's directory is the working directory, whose status is CWD. */
gboolean is_working_directory(const walk &w, const struct stat &cwd)
{
    struct stat st;
    return fstat(w.dir, &st) == 0 && st.st_dev == cwd.st_dev && st.st_ino == cwd.st_ino;
}

/* The walk of W: steps until the path's last component; its status.  The
 * path has N_PATH components: of them the first N_CWD are the working
 * directory's (whose status is CWD), and from the one of index WATCH_FROM
 * on, what is met is told to the watch. */
int walk_path(walk *w, guint n_path, guint n_cwd, const struct stat &cwd, guint watch_from)
{
    resolved *out = w->out;
    guint path_left = n_path; /* components of the path itself still to come, below any a link adds */
    int links = 0;
    for (;;) {
        const gboolean of_path = w->todo->len == path_left;
        /* Where the working directory's path ends, it must be where it led. */
        if (of_path && n_cwd != 0 && n_path - path_left == n_cwd) {
            if (!is_working_directory(*w, cwd))
                return refuse(w,
                              "refused: the working directory's path (\"%s\") no longer leads to it: it was "
                              "moved",
                              w->shown->str);
            n_cwd = 0;
        }
        if (w->todo->len == 0)
            break;
        g_autofree char *component = static_cast<char *>(g_ptr_array_steal_index(w->todo, w->todo->len - 1));
        if (of_path && n_path - path_left-- == watch_from)
            w->watching = TRUE; /* what is met from here on is below the watch's directory */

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

/* The index of the first component of TODO (the next last) below the
 * directory BELOW, or G_MAXUINT where the path is not below it. */
guint first_below(const GPtrArray *todo, const char *below)
{
    g_autoptr(GPtrArray) parts = g_ptr_array_new_with_free_func(g_free);
    push_components(parts, below);
    const guint n = parts->len;
    if (n >= todo->len)
        return G_MAXUINT;
    for (guint i = 0; i < n; i++)
        if (strcmp(static_cast<char *>(parts->pdata[n - 1 - i]),
                   static_cast<char *>(todo->pdata[todo->len - 1 - i]))
            != 0)
            return G_MAXUINT;
    return n;
}

/* Ends W, whose walk came to STATUS: its directory into its result, or
 * for a walk that failed nothing but a refusal; STATUS. */
int end_walk(walk *w, int status)
{
    resolved *out = w->out;
    if (status == 0 && w->dir_borrowed) {
        out->dir = fcntl(w->dir, F_DUPFD_CLOEXEC, 0);
        status = out->dir < 0 ? -errno : 0;
    } else if (status == 0) {
        out->dir = g_steal_fd(&w->dir);
    }
    walk_clear(w);
    if (status != 0) {
        g_autofree char *refusal = static_cast<char *>(g_steal_pointer(&out->refusal));
        resolved_clear(out);
        out->refusal = static_cast<char *>(g_steal_pointer(&refusal));
    }
    return status;
}

}  // namespace

int resolve_path(int root_fd, const char *path, resolved *out, const resolve_watch *watch)
{
    *out = {};
    walk w;
    w.root = root_fd;
    w.watch = watch;
    w.out = out;
    /* Without a root of the command's own: the machine's, which
     * /proc/self/root names without an emulator's redirection of "/". */
    if (root_fd < 0) {
        w.own_root = open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (w.own_root < 0)
            w.own_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        w.root = w.own_root;
    }
    /* Every path is walked from the root: a relative one from the working
     * directory's path, so that every step to it is checked too, and only
     * while that path still leads there: a working directory that is gone
     * would leave the path to start at "/". */
    int status = 0;
    struct stat cwd_st = {};
    g_autofree char *cwd = nullptr;
    if (path[0] != '/' && root_fd < 0) {
        char buf[4096];
        if (getcwd(buf, sizeof buf) == nullptr || buf[0] != '/' || stat(".", &cwd_st) != 0)
            status = refuse(&w, "refused: the working directory is gone (removed, or out of reach), so a "
                                "relative path leads nowhere");
        else
            cwd = g_strdup(buf);
    }
    if (status == 0)
        status = w.root < 0 ? -errno : to_root(&w, &w.from);
    if (status == 0) {
        push_components(w.todo, path);
        const guint n_rel = w.todo->len;
        if (cwd != nullptr) {
            g_autoptr(GPtrArray) whole = g_ptr_array_new_with_free_func(g_free);
            push_components(whole, cwd);
            for (guint i = 0; i < whole->len; i++)
                g_ptr_array_add(w.todo, g_steal_pointer(&whole->pdata[i]));
        }
        const guint n_cwd = w.todo->len - n_rel;
        const guint watch_from = watch != nullptr ? first_below(w.todo, watch->below) : G_MAXUINT;
        status = walk_path(&w, w.todo->len, n_cwd, cwd_st, watch_from);
    }
    return end_walk(&w, status);
}

void resolve_base_clear(resolve_base *b)
{
    close_keeping_errno(g_steal_fd(&b->own_root));
    close_keeping_errno(g_steal_fd(&b->dir));
    g_clear_pointer(&b->down, g_array_unref);
    g_clear_pointer(&b->shown, g_free);
    g_clear_pointer(&b->path, g_free);
}

int resolve_base_at(int root_fd, const char *dir, resolve_base *out, char **refusal)
{
    *out = {};
    if (root_fd < 0) {
        out->own_root = open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (out->own_root < 0)
            out->own_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (out->own_root < 0)
            return -errno;
    }
    out->root = root_fd >= 0 ? root_fd : static_cast<int>(out->own_root);
    walk w;
    w.root = out->root;
    resolved r;
    w.out = &r;
    int status = to_root(&w, &w.from);
    if (status == 0) {
        push_components(w.todo, dir);
        status = walk_path(&w, w.todo->len, 0, {}, G_MAXUINT);
    }
    if (status == 0 && (r.file < 0 || !S_ISDIR(r.st.st_mode)))
        status = r.file < 0 ? -ENOENT : -ENOTDIR;
    if (status == 0) {
        /* Where the walk ended: in the directory it names, entered. */
        out->down = g_array_sized_new(FALSE, FALSE, sizeof(walked), w.down->len + 1);
        g_array_append_vals(out->down, w.down->data, w.down->len);
        if (strcmp(r.name, ".") != 0) {
            const walked here = {r.st.st_dev, r.st.st_ino};
            g_array_append_val(out->down, here);
            g_string_append_printf(w.shown, "/%s", r.name);
        }
        out->dir = g_steal_fd(&r.file);
        out->st = r.st;
        out->shown = g_strdup(w.shown->str);
        out->path = g_strdup(dir);
    }
    walk_clear(&w);
    if (status != 0 && refusal != nullptr)
        *refusal = static_cast<char *>(g_steal_pointer(&r.refusal));
    resolved_clear(&r);
    if (status != 0)
        resolve_base_clear(out);
    return status;
}

int resolve_below(const resolve_base &base, const char *rest, resolved *out, const resolve_watch *watch)
{
    *out = {};
    /* The watch's directory must be the base's, or below it. */
    guint watch_from = G_MAXUINT;
    if (watch != nullptr) {
        g_autofree char *whole = g_strconcat(base.path, "/", rest, nullptr);
        g_autoptr(GPtrArray) all = g_ptr_array_new_with_free_func(g_free);
        push_components(all, whole);
        g_autoptr(GPtrArray) below = g_ptr_array_new_with_free_func(g_free);
        push_components(below, rest);
        const guint at = first_below(all, watch->below);
        const guint n_base = all->len - below->len;
        if (at != G_MAXUINT && at < n_base) {
            /* Something of the base would have been told of: walked whole. */
            g_autofree char *path = g_strconcat(base.path, "/", rest, nullptr);
            return resolve_path(base.root, path, out, watch);
        }
        watch_from = at == G_MAXUINT ? G_MAXUINT : at - n_base;
    }
    walk w;
    w.root = base.root;
    w.base = base.dir;
    w.watch = watch;
    w.out = out;
    w.dir = base.dir;
    w.dir_borrowed = TRUE;
    g_array_append_vals(w.down, base.down->data, base.down->len);
    w.from = base.st;
    g_string_assign(w.shown, base.shown);
    push_components(w.todo, rest);
    int status = walk_path(&w, w.todo->len, 0, {}, watch_from);
    return end_walk(&w, status);
}

int open_resolved(resolved *r, gsize *size)
{
    if (r->file < 0) {
        errno = ENOENT;
        return -1;
    }
    struct stat st;
    const int fd = reopen_regular_file_of(g_steal_fd(&r->file), &r->st, &st);
    if (fd < 0) {
        errno = fd == NOT_REGULAR ? 0 : -fd;
        return -1;
    }
    if (size != nullptr)
        *size = static_cast<gsize>(st.st_size);
    return fd;
}

/* Resolves PATH below ROOT_FD: R to clear; FALSE with errno set, and
 * *REFUSAL for a refused step. */
static gboolean resolve_or_refuse(int root_fd, const char *path, resolved *r, char **refusal)
{
    const int status = resolve_path(root_fd, path, r);
    if (status == 0)
        return TRUE;
    *refusal = static_cast<char *>(g_steal_pointer(&r->refusal));
    errno = -status;
    return FALSE;
}

int open_settings_file(int root_fd, const char *path, gsize *size, char **refusal)
{
    g_auto(resolved) r;
    if (!resolve_or_refuse(root_fd, path, &r, refusal))
        return -1;
    return open_resolved(&r, size);
}

int open_directory_in_root(int root_fd, const char *path, char **refusal)
{
    g_auto(resolved) r;
    if (!resolve_or_refuse(root_fd, path, &r, refusal))
        return -1;
    if (r.file < 0) {
        errno = ENOENT;
        return -1;
    }
    /* What the walk found, itself: "." of it, which must be a directory. */
    return openat(r.file, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
}

int open_root(const char *root)
{
    if (root[0] == '\0') {
        say("zupackage: --root: the root is empty (give a directory)");
        return -1;
    }
    g_auto(resolved) r;
    g_autofree char *refusal = nullptr;
    if (!resolve_or_refuse(-1, root, &r, &refusal)) {
        say("zupackage: %s: %s", root, refusal != nullptr ? refusal : g_strerror(errno));
        return -1;
    }
    if (r.file < 0 || !S_ISDIR(r.st.st_mode)) {
        say("zupackage: %s: %s", root, g_strerror(r.file < 0 ? ENOENT : ENOTDIR));
        return -1;
    }
    return g_steal_fd(&r.file);
}
