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

int open_resolved(resolved *r, gsize *size)
{
    if (r->file < 0) {
        errno = ENOENT;
        return -1;
    }
    struct stat st;
    const int fd = with_errno(reopen_regular_file(g_steal_fd(&r->file), &st));
    if (fd >= 0 && size != nullptr)
        *size = static_cast<gsize>(st.st_size);
    return fd;
}

/* Resolves PATH below ROOT_FD safely: R to clear; FALSE with errno set,
 * and *REFUSAL for a refused step. */
static gboolean resolve_safely(int root_fd, const char *path, resolved *r, char **refusal)
{
    const int status = resolve_path(root_fd, path, nullptr, RESOLVE_SAFE, r);
    if (status == 0)
        return TRUE;
    *refusal = static_cast<char *>(g_steal_pointer(&r->refusal));
    errno = -status;
    return FALSE;
}

int open_settings_file(int root_fd, const char *path, gsize *size, char **refusal)
{
    g_auto(resolved) r = RESOLVED_NONE;
    if (!resolve_safely(root_fd, path, &r, refusal))
        return -1;
    return open_resolved(&r, size);
}

int open_directory_in_root(int root_fd, const char *path, char **refusal)
{
    g_auto(resolved) r = RESOLVED_NONE;
    if (!resolve_safely(root_fd, path, &r, refusal))
        return -1;
    if (r.file < 0) {
        errno = ENOENT;
        return -1;
    }
    /* What the walk found, itself: "." of it, which must be a directory. */
    return openat(r.file, ".", DIRECTORY_FLAGS);
}

void say_cannot_open(const char *shown, const char *refusal)
{
    if (refusal != nullptr)
        say(stderr, "zupackage: %s: %s", shown, refusal);
    else
        say_file_state(shown, state_of_error(errno), errno);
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
    const gsize size = settings_path(nullptr, 0, app, len) + 1;
    char *path = static_cast<char *>(g_malloc(size));
    (void)settings_path(path, size, app, len); /* it fits: it was measured */
    return path;
}

/* The absolute PATH below ROOT, shown as the root was given, with one
 * slash between them. */
char *shown_below_root(const char *root, const char *path)
{
    if (root == nullptr)
        return g_strdup(path);
    const gsize len = strlen(root);
    return g_strconcat(root, len > 0 && root[len - 1] == '/' ? path + 1 : path, nullptr);
}

char *shown_settings_path(const char *root, const char *app)
{
    g_autofree char *path = app_settings_path(app);
    return shown_below_root(root, path);
}

void set_target(target *t, const char *app, const char *file, const char *root, int root_fd)
{
    t->app = app;
    t->standard_input = app == nullptr && strcmp(file, "-") == 0;
    t->path = app != nullptr ? app_settings_path(app) : g_strdup(file);
    t->shown =
        app != nullptr ? shown_settings_path(root, app) : g_strdup(t->standard_input ? "<stdin>" : file);
    t->root = root_fd;
}

void clear_target(target *t)
{
    g_clear_pointer(&t->path, g_free);
    g_clear_pointer(&t->shown, g_free);
}

/* The table of all of SOURCE, of SIZE bytes if known; NULL with errno set
 * when it cannot be read to its end. */
static settings_table *table_of_source(const struct settings_source &source, gsize size)
{
    int read_error;
    g_autoptr(settings_table) table =
        settings_table_read(&source, size != SIZE_UNKNOWN ? size : 0, &read_error);
    if (table == nullptr || read_error != 0) {
        errno = read_error;
        return nullptr;
    }
    return static_cast<settings_table *>(g_steal_pointer(&table));
}

static gssize read_watched(void *file, char *buf, gsize count)
{
    keep_answering();
    const struct settings_source source = descriptor_source(static_cast<open_file *>(file));
    return source.read(source.data, buf, count);
}

static gboolean skip_watched(void *file)
{
    const struct settings_source source = descriptor_source(static_cast<open_file *>(file));
    return source.skip_zeros(source.data);
}

struct settings_source watched_source(struct open_file *f)
{
    return {read_watched, skip_watched, f};
}

settings_table *table_of_file(int fd, gsize size)
{
    open_file f = {fd, 0, size};
    return table_of_source(watched_source(&f), size);
}

settings_table *table_of_bytes(const char *bytes, gsize len)
{
    memory_source memory = {bytes, len, 0, FALSE};
    return table_of_source(memory_source_of(&memory), len);
}

settings_table *read_target_table(const target &t)
{
    gsize size = 0;
    g_autofree char *refusal = nullptr;
    g_auto(owned_fd) fd = t.standard_input ? -1 : open_settings_file(t.root, t.path, &size, &refusal);
    if (!t.standard_input && fd < 0) {
        say_cannot_open(t.shown, refusal);
        return nullptr;
    }
    settings_table *table =
        t.standard_input ? table_of_file(STDIN_FILENO, SIZE_UNKNOWN) : table_of_file(fd, size);
    if (table == nullptr)
        say_cannot_open(t.shown, nullptr);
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
        close_keeping_errno(fd);
    return dir;
}

GPtrArray *app_names_in_root(int root_fd, const char *root)
{
    g_autofree char *shown = shown_below_root(root, PACKAGES_DIR);
    g_autofree char *refusal = nullptr;
    DIR *dir = list_directory(open_directory_in_root(root_fd, PACKAGES_DIR, &refusal));
    if (dir == nullptr) {
        say(stderr, "zupackage: %s: %s", shown, refusal != nullptr ? refusal : g_strerror(errno));
        return nullptr;
    }
    g_autoptr(GPtrArray) names = g_ptr_array_new_with_free_func(g_free);
    errno = 0;
    for (const dirent *e; (e = readdir(dir)) != nullptr; errno = 0)
        if (is_app_name(e->d_name, strlen(e->d_name)))
            g_ptr_array_add(names, g_strdup(e->d_name));
    const int error = errno;
    closedir(dir);
    if (error != 0) {
        /* A listing cut short would look like one of fewer applications. */
        say(stderr, "zupackage: %s: %s", shown, g_strerror(error));
        return nullptr;
    }
    g_ptr_array_sort(names, compare_names);
    return static_cast<GPtrArray *>(g_steal_pointer(&names));
}
