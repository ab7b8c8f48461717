/* SPDX-License-Identifier: MIT */
/* The file a command reads or writes, and the applications of a root
 * (target.h). */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/file_state.h"
#include "device/resolve.h"
#include "device/target.h"
#include "output/escape.h"
#include "rules/settings_rules.h"

void say_cannot_open(const char *shown, const char *refusal)
{
    // A refusal takes precedence over errno. Without one, errno must still be as the opener left
    // it, and 0 counts too: state_of_error(0) gives FILE_NOT_REGULAR, whose message comes from the
    // state table.
    if (refusal != nullptr)
        say("zupackage: %s: %s", shown, refusal);
    else
        say_file_state(shown, state_of_error(errno), errno);
}

char *app_settings_path(const char *app)
{
    const gsize len = strlen(app);
    // The call with no buffer only measures; the 1 added is for the terminating NUL.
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
    // Both "/mnt" and "/mnt/" with "/usr" give "/mnt/usr"; an empty root leaves the path as it is.
    return g_strconcat(root, len > 0 && root[len - 1] == '/' ? path + 1 : path, nullptr);
}

char *shown_settings_path(const char *root, const char *app)
{
    g_autofree char *path = app_settings_path(app);
    return shown_below_root(root, path);
}

void set_target(target *t, const char *app, const char *file, const char *root, int root_fd)
{
    // Borrowed, so APP must outlive T; path and shown are T's own copies, which clear_target
    // frees.
    t->app = app;
    // "-" means standard input only as FILE; an application named "-" still gets a path.
    t->standard_input = app == nullptr && strcmp(file, "-") == 0;
    t->path = app != nullptr ? app_settings_path(app) : g_strdup(file);
    // Only the shown name carries ROOT: the path stays without it, since it is resolved below
    // ROOT_FD.
    t->shown =
        app != nullptr ? shown_settings_path(root, app) : g_strdup(t->standard_input ? "<stdin>" : file);
    t->root = root_fd;
}

void clear_target(target *t)
{
    g_clear_pointer(&t->path, g_free);
    g_clear_pointer(&t->shown, g_free);
}

settings_table *read_target_table(const target &t)
{
    gsize size = 0;
    g_autofree char *refusal = nullptr;
    g_auto(owned_fd) fd = t.standard_input ? -1 : open_settings_file(t.root, t.path, &size, &refusal);
    // For standard input fd is -1 without any failure, so the descriptor alone cannot tell.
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
    say("zupackage: \"%s\" is not an application name: the library reads no settings for it "
        "(a name is one path component, not empty, \".\" or \"..\")",
        app);
    return FALSE;
}

static int compare_names(gconstpointer a, gconstpointer b)
{
    // g_ptr_array_sort passes pointers to the elements, not the elements, hence the extra
    // dereference.
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

DIR *list_directory(int fd)
{
    if (fd < 0)
        return nullptr;
    DIR *dir = fdopendir(fd);
    // A failed fdopendir leaves the descriptor with the caller, so it is closed here, with errno
    // kept for the message.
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
        say("zupackage: %s: %s", shown, refusal != nullptr ? refusal : g_strerror(errno));
        return nullptr;
    }
    g_autoptr(GPtrArray) names = g_ptr_array_new_with_free_func(g_free);
    // readdir returns NULL both at the end and on an error, and only errno tells them apart, so it
    // is zeroed before every call, also after names that are skipped.
    errno = 0;
    for (const dirent *e; (e = readdir(dir)) != nullptr; errno = 0)
        if (is_app_name(e->d_name, strlen(e->d_name)))
            g_ptr_array_add(names, g_strdup(e->d_name));
    // Saved first, as closedir may change errno.
    const int error = errno;
    closedir(dir);
    if (error != 0) {
        /* A listing cut short would look like one of fewer applications. */
        say("zupackage: %s: %s", shown, g_strerror(error));
        return nullptr;
    }
    g_ptr_array_sort(names, compare_names);
    return static_cast<GPtrArray *>(g_steal_pointer(&names));
}
