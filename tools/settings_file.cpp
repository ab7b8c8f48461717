/* SPDX-License-Identifier: MIT */
/* Finding and opening package.conf files: the path the library reads, and
 * opening it, below a root directory if need be, as if the root were "/",
 * the way the device whose image it is would open it: absolute symbolic
 * links start again at the root, and ".." stops there. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zupackage-tool.h"

static constexpr int DIRECTORY_FLAGS = O_RDONLY | O_CLOEXEC | O_DIRECTORY;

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

/* Opens what PATH names below ROOT_FD with FLAGS (and O_NOFOLLOW: a link
 * put there since the walk is not followed), or -1 with errno set. */
static int open_in_root(int root_fd, const char *path, int flags)
{
    resolved r;
    const int status = resolve_path(root_fd, path, G_MAXUINT, RESOLVE_FOLLOW_LAST, &r, nullptr);
    if (status < 0) {
        errno = -status;
        return -1;
    }
    const int fd = openat(r.dir, r.name, flags | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    close(r.dir);
    g_free(r.name);
    errno = error;
    return fd;
}

int open_regular_file_in_root(int root_fd, const char *path, gsize *size)
{
    if (root_fd < 0)
        return open_regular_file(path, size);
    const int fd = open_in_root(root_fd, path, O_PATH);
    return fd < 0 ? -1 : with_errno(reopen_regular_file(fd, size));
}

int open_directory_in_root(int root_fd, const char *path)
{
    if (root_fd < 0)
        return open(path, DIRECTORY_FLAGS);
    return open_in_root(root_fd, path, DIRECTORY_FLAGS);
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
    if (root[0] == '\0') {
        say(stderr, "zupackage: --root: the root is empty (give a directory)");
        return -1;
    }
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
    if (dir == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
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
