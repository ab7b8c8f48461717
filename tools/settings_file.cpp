/* SPDX-License-Identifier: MIT */
/* Finding and opening package.conf files: the path the library reads, and
 * opening it, below a root directory if need be, as if the root were "/",
 * the way the device whose image it is would open it: absolute symbolic
 * links start again at the root, and ".." stops there. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "zupackage-tool.h"

/* How a file is found before it is opened (reopen_regular_file opens it
 * only if it is a regular file), and how a directory is opened to list. */
static constexpr int PATH_FLAGS = O_PATH | O_CLOEXEC;
static constexpr int DIRECTORY_FLAGS = O_RDONLY | O_CLOEXEC | O_DIRECTORY;
/* Symbolic links followed on one walk at the most, as the kernel's. */
static constexpr int LINKS_MAX = 40;
/* openat2 answers EAGAIN when a rename raced its walk. */
static constexpr int RACES_MAX = 16;

/* openat2(2) with RESOLVE_IN_ROOT, for which glibc 2.36 has no wrapper. */
static int openat2_in_root(int root_fd, const char *path, int flags)
{
    struct open_how how = {};
    how.flags = static_cast<__u64>(flags);
    /* Magic links (/proc/self/fd/N) would lead anywhere. */
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    for (int races = 0;; races++) {
        const long fd = syscall(SYS_openat2, root_fd, path, &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN || races == RACES_MAX)
            return static_cast<int>(fd);
    }
}

/* Whether openat2 is not there to call: the kernel predates it (ENOSYS), or
 * a container's seccomp profile that does not know it refuses it (older
 * ones answer EPERM). */
static gboolean lacks_openat2(void)
{
    return errno == ENOSYS || errno == EPERM;
}

/* Pushes the components of PATH onto TODO, the last one first, so that the
 * first comes off first; "" and "." are no steps. */
static void push_components(GPtrArray *todo, const char *path)
{
    g_auto(GStrv) parts = g_strsplit(path, "/", -1);
    for (guint i = g_strv_length(parts); i-- > 0;)
        if (parts[i][0] != '\0' && strcmp(parts[i], ".") != 0)
            g_ptr_array_add(todo, g_strdup(parts[i]));
}

/* Closes FD, for a failure that errno already tells: -1, errno as it was. */
static int fail_closing(int fd)
{
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

/* The descriptor at I in DIRS, an array of them. */
static int fd_at(const GArray *dirs, guint i)
{
    return reinterpret_cast<const int *>(dirs->data)[i];
}

/* Closes every directory in DIRS above the root, DIRS[0]. */
static void back_to_root(GArray *dirs)
{
    while (dirs->len > 1) {
        close(fd_at(dirs, dirs->len - 1));
        g_array_set_size(dirs, dirs->len - 1);
    }
}

/* The directories a walk holds open, as descriptors: closed with it. */
typedef GArray open_dirs;

static void open_dirs_free(open_dirs *dirs)
{
    back_to_root(dirs);
    close(fd_at(dirs, 0));
    g_array_free(dirs, TRUE);
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(open_dirs, open_dirs_free)

/* resolve_in_root below a root directory: every component walked here. */
static int resolve_below(int root_fd, const char *path, gboolean follow_last, char **name)
{
    g_autoptr(GPtrArray) todo = g_ptr_array_new_with_free_func(g_free);
    push_components(todo, path);
    /* The directories walked so far, DIRS[0] the root: ".." pops one, and
     * never the root.  The walk's own record, not the kernel's "..", so a
     * directory moved meanwhile cannot lead out. */
    const int root = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    if (root < 0)
        return -1;
    g_autoptr(open_dirs) dirs = g_array_new(FALSE, FALSE, sizeof(int));
    g_array_append_val(dirs, root);
    int links = 0;
    gboolean last_from_link = FALSE; /* the last component came out of a link */
    g_autofree char *last = g_strdup(".");

    while (todo->len > 0) {
        g_autofree char *component = static_cast<char *>(g_ptr_array_steal_index(todo, todo->len - 1));
        const int here = fd_at(dirs, dirs->len - 1);
        if (strcmp(component, "..") == 0) {
            if (dirs->len > 1) {
                close(here);
                g_array_set_size(dirs, dirs->len - 1);
            }
            continue;
        }
        const gboolean is_last = todo->len == 0;
        const int fd = openat(here, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (is_last && errno == ENOENT && !last_from_link) {
                g_free(last);
                last = static_cast<char *>(g_steal_pointer(&component)); /* not there yet */
                break;
            }
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) != 0)
            return fail_closing(fd);
        if (S_ISLNK(st.st_mode) && (follow_last || !is_last)) {
            char target[4096];
            const ssize_t n = readlinkat(fd, "", target, sizeof target);
            close(fd);
            if (n < 0)
                return -1;
            if (++links > LINKS_MAX || n == sizeof target) {
                errno = n == sizeof target ? ENAMETOOLONG : ELOOP;
                return -1;
            }
            target[n] = '\0';
            if (target[0] == '/')
                back_to_root(dirs); /* absolute: from the root */
            push_components(todo, target);
            last_from_link = last_from_link || is_last; /* and so is all that follows */
            continue;
        }
        if (is_last || !S_ISDIR(st.st_mode)) {
            close(fd);
            if (!is_last) {
                errno = ENOTDIR;
                return -1;
            }
            g_free(last);
            last = static_cast<char *>(g_steal_pointer(&component));
            break;
        }
        g_array_append_val(dirs, fd);
    }
    /* The directory, open to read: it can then be listed, locked and synced. */
    const int dir = openat(fd_at(dirs, dirs->len - 1), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0)
        *name = static_cast<char *>(g_steal_pointer(&last));
    return dir;
}

/* resolve_in_root without a root: the kernel resolves the directories, and
 * only links in the last component are followed here, each from the
 * directory it is in. */
static int resolve_last_links(const char *path, gboolean follow_last, char **name)
{
    g_autofree char *current = g_strdup(path);
    for (int links = 0;; links++) {
        g_autofree char *dir_path = g_path_get_dirname(current);
        g_autofree char *base = g_path_get_basename(current);
        const int dir = open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return -1;
        struct stat st;
        if (fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            /* Not there yet is fine, unless a link named it: then the
             * link points at nothing. */
            if (errno != ENOENT || links > 0)
                return fail_closing(dir);
        } else if (S_ISLNK(st.st_mode) && follow_last) {
            char target[4096];
            const ssize_t n = readlinkat(dir, base, target, sizeof target);
            if (n < 0 || n == sizeof target || links == LINKS_MAX) {
                if (n >= 0)
                    errno = n == sizeof target ? ENAMETOOLONG : ELOOP;
                return fail_closing(dir);
            }
            close(dir);
            target[n] = '\0';
            g_free(current);
            current = target[0] == '/' ? g_strdup(target) : g_build_filename(dir_path, target, nullptr);
            continue;
        }
        *name = static_cast<char *>(g_steal_pointer(&base));
        return dir;
    }
}

int resolve_in_root(int root_fd, const char *path, gboolean follow_last, char **name)
{
    return root_fd < 0 ? resolve_last_links(path, follow_last, name)
                       : resolve_below(root_fd, path, follow_last, name);
}

/* Opens PATH below ROOT_FD with FLAGS, resolved a component at a time. */
static int walk_in_root(int root_fd, const char *path, int flags)
{
    g_autofree char *name = nullptr;
    const int dir = resolve_in_root(root_fd, path, TRUE, &name);
    if (dir < 0)
        return -1;
    /* O_NOFOLLOW: a link put there since the walk is not followed. */
    const int fd = openat(dir, name, flags | O_NOFOLLOW);
    if (fd < 0)
        return fail_closing(dir);
    close(dir);
    return fd;
}

int with_errno(int fd)
{
    if (fd >= 0)
        return fd;
    errno = fd == NOT_REGULAR ? 0 : -fd;
    return -1;
}

int open_regular_file(const char *path, gsize *size)
{
    return with_errno(open_regular_file_at(AT_FDCWD, path, size));
}

int open_regular_file_in_root_by_components(int root_fd, const char *path, gsize *size)
{
    const int fd = walk_in_root(root_fd, path, PATH_FLAGS);
    return fd < 0 ? -1 : with_errno(reopen_regular_file(fd, size));
}

int open_regular_file_in_root(int root_fd, const char *path, gsize *size)
{
    if (root_fd < 0)
        return open_regular_file(path, size);
    const int fd = openat2_in_root(root_fd, path, PATH_FLAGS);
    if (fd < 0 && lacks_openat2())
        return open_regular_file_in_root_by_components(root_fd, path, size);
    return fd < 0 ? -1 : with_errno(reopen_regular_file(fd, size));
}

int open_directory_in_root(int root_fd, const char *path)
{
    if (root_fd < 0)
        return open(path, DIRECTORY_FLAGS);
    const int fd = openat2_in_root(root_fd, path, DIRECTORY_FLAGS);
    return fd < 0 && lacks_openat2() ? walk_in_root(root_fd, path, DIRECTORY_FLAGS) : fd;
}

void say_cannot_open(const char *shown)
{
    if (errno == 0)
        say(stderr, "zupackage: %s: not a regular file", shown);
    else
        say(stderr, "zupackage: %s: %s", shown, g_strerror(errno));
}

int open_root(const char *root)
{
    const int fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        say(stderr, "zupackage: %s: %s", root, g_strerror(errno));
    return fd;
}

char *app_settings_path(const char *app)
{
    const gsize len = strlen(app);
    char *path = static_cast<char *>(g_malloc(settings_path(nullptr, 0, app, len) + 1));
    settings_path(path, G_MAXSIZE, app, len);
    return path;
}

char *shown_settings_path(const char *root, const char *app)
{
    g_autofree char *path = app_settings_path(app);
    if (root == nullptr)
        return static_cast<char *>(g_steal_pointer(&path));
    return g_strconcat(root, path, nullptr);
}

int open_app_settings(int root_fd, const char *app, const char *shown, gsize *size)
{
    g_autofree char *path = app_settings_path(app);
    const int fd = open_regular_file_in_root(root_fd, path, size);
    if (fd < 0)
        say_cannot_open(shown);
    return fd;
}

settings_table *settings_of_file(int fd, gsize size)
{
    const struct settings_source source = descriptor_source(&fd);
    int read_error;
    g_autoptr(settings_table) table = settings_table_read(&source, size, &read_error);
    if (table == nullptr || read_error != 0) {
        errno = read_error;
        return nullptr;
    }
    return static_cast<settings_table *>(g_steal_pointer(&table));
}

settings_table *read_settings_file(int fd, const char *shown, gsize size)
{
    settings_table *table = settings_of_file(fd, size);
    const int read_errno = errno;
    close(fd);
    if (table == nullptr)
        say(stderr, "zupackage: %s: %s", shown, g_strerror(read_errno));
    return table;
}

gboolean check_app_name(const char *app)
{
    if (is_app_name(app, strlen(app)))
        return TRUE;
    say(stderr,
        "zupackage: \"%s\" is not an application name: the library reads no settings for it "
        "(a name is one path component, not empty, \".\" or \"..\")",
        app);
    return FALSE;
}

static int compare_names(gconstpointer a, gconstpointer b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

DIR *list_directory(int fd)
{
    if (fd < 0)
        return nullptr;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr)
        fail_closing(fd);
    return dir;
}

GPtrArray *app_names_in_root(int root_fd, const char *root)
{
    DIR *dir = list_directory(open_directory_in_root(root_fd, PACKAGES_DIR));
    if (dir == nullptr) {
        say(stderr, "zupackage: %s%s: %s", root, PACKAGES_DIR, g_strerror(errno));
        return nullptr;
    }
    GPtrArray *names = g_ptr_array_new_with_free_func(g_free);
    for (const dirent *e; (e = readdir(dir)) != nullptr;)
        if (is_app_name(e->d_name, strlen(e->d_name)))
            g_ptr_array_add(names, g_strdup(e->d_name));
    closedir(dir);
    g_ptr_array_sort(names, compare_names);
    return names;
}
