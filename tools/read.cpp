/* SPDX-License-Identifier: MIT */
/* The commands that read: get, list, check and apps. */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "zupackage-tool.h"

/* The settings that get and list read, once their operands are checked:
 * N_NAMES names follow the application, which --file replaces, and *NAMES
 * is where they start.  NULL, with *STATUS set, after a usage error or when
 * the file cannot be read. */
static settings_table *settings_for(const options &o, int n_names, char ***names, int *status)
{
    *status = STATUS_TROUBLE;
    const int wanted = n_names + (o.file != nullptr ? 0 : 1);
    if (o.file != nullptr && o.root != nullptr) {
        usage_error("--file and --root do not go together");
        return nullptr;
    }
    if (o.n_operands != wanted) {
        usage_error(o.n_operands < wanted ? "too few arguments" : "too many arguments");
        return nullptr;
    }
    *names = o.operands + (o.file != nullptr ? 0 : 1);
    gsize size;
    if (o.file != nullptr && strcmp(o.file, "-") == 0) {
        /* Standard input, as check reads it; it stays open. */
        settings_table *table = settings_of_file(STDIN_FILENO, 0);
        if (table == nullptr)
            say(stderr, "zupackage: <stdin>: %s", g_strerror(errno));
        return table;
    }
    if (o.file != nullptr) {
        const int fd = open_regular_file(o.file, &size);
        if (fd < 0) {
            say_cannot_open(o.file);
            return nullptr;
        }
        return read_settings_file(fd, o.file, size);
    }
    const char *app = o.operands[0];
    if (!check_app_name(app))
        return nullptr;
    const int root_fd = o.root != nullptr ? open_root(o.root) : -1;
    if (o.root != nullptr && root_fd < 0)
        return nullptr;
    g_autofree char *shown = shown_settings_path(o.root, app);
    const int fd = open_app_settings(root_fd, app, shown, &size);
    if (root_fd >= 0)
        close(root_fd);
    return fd < 0 ? nullptr : read_settings_file(fd, shown, size);
}

int command_get(const options &o)
{
    char **key;
    int status;
    g_autoptr(settings_table) table = settings_for(o, 1, &key, &status);
    if (table == nullptr)
        return status;
    const char *value = settings_table_get(table, *key);
    if (value == nullptr)
        return STATUS_NOT_SET;
    /* Raw, for value=$(zupackage get APP KEY); list shows it escaped. */
    (void)fwrite(value, 1, strlen(value), stdout); /* a failed write shows in flush_output */
    putchar('\n');
    return flush_output() ? STATUS_OK : STATUS_TROUBLE;
}

struct Setting {
    const char *key;
    const char *value;
};

static void collect_setting(void *settings, const char *key, const char *value)
{
    const Setting setting = {key, value};
    g_array_append_val(static_cast<GArray *>(settings), setting);
}

static int compare_keys(gconstpointer a, gconstpointer b)
{
    /* strcmp compares bytes as unsigned char: the order of key bytes. */
    return strcmp(static_cast<const Setting *>(a)->key, static_cast<const Setting *>(b)->key);
}

int command_list(const options &o)
{
    char **none;
    int status;
    g_autoptr(settings_table) table = settings_for(o, 0, &none, &status);
    if (table == nullptr)
        return status;
    g_autoptr(GArray) settings =
        g_array_sized_new(FALSE, FALSE, sizeof(Setting), static_cast<guint>(settings_table_size(table)));
    settings_table_foreach(table, collect_setting, settings);
    g_array_sort(settings, compare_keys);
    g_autoptr(GString) line = g_string_new(nullptr);
    const auto *sorted = reinterpret_cast<const Setting *>(settings->data);
    for (guint i = 0; i < settings->len; i++) {
        g_string_truncate(line, 0);
        if (o.null) {
            /* Raw records, for scripts. */
            g_string_append_printf(line, "%s=%s", sorted[i].key, sorted[i].value);
            g_string_append_c(line, '\0');
        } else {
            append_escaped(line, sorted[i].key, strlen(sorted[i].key));
            g_string_append_c(line, '=');
            append_escaped(line, sorted[i].value, strlen(sorted[i].value));
            g_string_append_c(line, '\n');
        }
        (void)fwrite(line->str, 1, line->len, stdout); /* a failed write shows in flush_output */
    }
    return flush_output() ? STATUS_OK : STATUS_TROUBLE;
}

/* What check tells of one file. */
struct Report {
    const char *shown;
    gboolean quiet;
    guint warnings;
};

static void print_warning(void *user, guint line, const char *message)
{
    Report *r = static_cast<Report *>(user);
    r->warnings++;
    if (!r->quiet)
        say(stdout, "%s:%u: warning: %s", r->shown, line, message);
}

/* Checks the file open at FD, named SHOWN, and closes it; its status. */
static int check_descriptor(const options &o, int fd, const char *shown, gsize size)
{
    Report report = {shown, o.quiet, 0};
    const struct settings_source source = descriptor_source(&fd);
    g_autofree char *bytes = nullptr;
    gsize len = 0;
    gsize n = 0;
    int error = read_all_bytes(&source, size, FALSE, &bytes, &len);
    if (error == 0 && !check_file_bytes(bytes, len, print_warning, &report, &n))
        error = errno;
    if (fd != STDIN_FILENO)
        close(fd);
    if (error != 0) {
        if (!o.quiet)
            say(stderr, "zupackage: %s: %s", shown, g_strerror(error));
        return STATUS_TROUBLE;
    }
    if (!o.quiet)
        say(stdout, "%s: %" G_GSIZE_FORMAT " setting%s, %u warning%s", shown, n, n == 1 ? "" : "s",
            report.warnings, report.warnings == 1 ? "" : "s");
    return report.warnings != 0 ? STATUS_NOT_SET : STATUS_OK;
}

/* Checks the file PATH, or standard input for "-". */
static int check_path(const options &o, const char *path)
{
    if (strcmp(path, "-") == 0)
        return check_descriptor(o, STDIN_FILENO, "<stdin>", 0);
    gsize size;
    const int fd = open_regular_file(path, &size);
    if (fd < 0) {
        if (!o.quiet)
            say_cannot_open(path);
        return STATUS_TROUBLE;
    }
    return check_descriptor(o, fd, path, size);
}

/* Checks APP's package.conf below the root ROOT_FD; when SKIP_MISSING, an
 * APP that is no directory, or has no package.conf, is skipped. */
static int check_app_in_root(const options &o, int root_fd, const char *app, gboolean skip_missing)
{
    if (!is_app_name(app, strlen(app))) {
        if (!o.quiet)
            check_app_name(app);
        return STATUS_TROUBLE;
    }
    g_autofree char *path = app_settings_path(app);
    g_autofree char *shown = shown_settings_path(o.root, app);
    gsize size;
    const int fd = open_regular_file_in_root(root_fd, path, &size);
    if (fd < 0 && skip_missing && (errno == ENOENT || errno == ENOTDIR))
        return STATUS_OK;
    if (fd < 0) {
        if (!o.quiet)
            say_cannot_open(shown);
        return STATUS_TROUBLE;
    }
    return check_descriptor(o, fd, shown, size);
}

int command_check(const options &o)
{
    if (o.root == nullptr) {
        if (o.n_operands == 0)
            return usage_error("no file to check (name one, \"-\" for standard input, or --root)");
        int status = STATUS_OK;
        for (int i = 0; i < o.n_operands; i++) {
            const int file_status = check_path(o, o.operands[i]);
            status = MAX(status, file_status);
        }
        return flush_output() ? status : STATUS_TROUBLE;
    }

    const int root_fd = open_root(o.root);
    if (root_fd < 0)
        return STATUS_TROUBLE;
    int status = STATUS_OK;
    if (o.n_operands > 0) {
        for (int i = 0; i < o.n_operands; i++) {
            const int app_status = check_app_in_root(o, root_fd, o.operands[i], FALSE);
            status = MAX(status, app_status);
        }
    } else {
        /* Every application of the image: a directory without a
         * package.conf has no settings to check. */
        g_autoptr(GPtrArray) names = app_names_in_root(root_fd, o.root);
        if (names == nullptr)
            status = STATUS_TROUBLE;
        for (guint i = 0; names != nullptr && i < names->len; i++) {
            const int app_status = check_app_in_root(o, root_fd, static_cast<char *>(names->pdata[i]), TRUE);
            status = MAX(status, app_status);
        }
    }
    close(root_fd);
    return flush_output() ? status : STATUS_TROUBLE;
}

/* The state of APP's package.conf below ROOT_FD, as apps shows it. */
static char *app_state(int root_fd, const char *app)
{
    g_autofree char *path = app_settings_path(app);
    gsize size;
    const int fd = open_regular_file_in_root(root_fd, path, &size);
    if (fd < 0) {
        if (errno == ENOENT)
            return g_strdup("no package.conf");
        return g_strdup(errno == 0 || errno == ELOOP ? "not a regular file" : "not readable");
    }
    g_autoptr(settings_table) table = settings_of_file(fd, size);
    const int read_errno = errno;
    close(fd);
    if (table == nullptr)
        return g_strdup(read_errno == EFBIG ? "too large" : "not readable");
    const gsize n = settings_table_size(table);
    return g_strdup_printf("%" G_GSIZE_FORMAT " setting%s", n, n == 1 ? "" : "s");
}

int command_apps(const options &o)
{
    if (o.n_operands != 0)
        return usage_error("too many arguments");
    const int root_fd = o.root != nullptr ? open_root(o.root) : -1;
    if (o.root != nullptr && root_fd < 0)
        return STATUS_TROUBLE;
    g_autoptr(GPtrArray) names = app_names_in_root(root_fd, o.root != nullptr ? o.root : "");
    g_autoptr(GString) line = g_string_new(nullptr);
    for (guint i = 0; names != nullptr && i < names->len; i++) {
        const char *app = static_cast<const char *>(names->pdata[i]);
        /* A package directory, or a link to one, in the root. */
        g_autofree char *dir_path = g_strconcat(PACKAGES_DIR "/", app, nullptr);
        const int dir = open_directory_in_root(root_fd, dir_path);
        if (dir < 0)
            continue;
        close(dir);
        g_string_truncate(line, 0);
        if (o.null) {
            g_string_append_len(line, app, static_cast<gssize>(strlen(app) + 1)); /* its NUL */
        } else {
            /* A tab apart: a tab in the name is shown escaped. */
            g_autofree char *state = app_state(root_fd, app);
            append_escaped(line, app, strlen(app));
            g_string_append_printf(line, "\t%s\n", state);
        }
        (void)fwrite(line->str, 1, line->len, stdout); /* a failed write shows in flush_output */
    }
    if (root_fd >= 0)
        close(root_fd);
    if (names == nullptr)
        return STATUS_TROUBLE;
    return flush_output() ? STATUS_OK : STATUS_TROUBLE;
}
