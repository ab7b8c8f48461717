/* SPDX-License-Identifier: MIT */
/* The commands that read: get, list, check and apps. */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "zupackage-tool.h"

int command_get(const invocation &in)
{
    g_autoptr(settings_table) table = read_target_table(in.file_target);
    if (table == nullptr)
        return STATUS_TROUBLE;
    const char *value = settings_table_get(table, in.operands[0]);
    if (value == nullptr)
        return STATUS_NOT_SET;
    /* Raw, for value=$(zupackage get APP KEY); list shows it escaped. */
    (void)fwrite(value, 1, strlen(value), stdout); /* a failed write shows in flush_output */
    putchar('\n');
    return flush_output() ? STATUS_OK : STATUS_TROUBLE;
}

/* A setting, as list sorts them. */
struct setting {
    const char *key;
    const char *value;
};

void append_listing(GString *out, const settings_table *table, gboolean raw)
{
    g_autoptr(GArray) settings =
        g_array_sized_new(FALSE, FALSE, sizeof(setting), static_cast<guint>(settings_table_size(table)));
    settings_table_foreach(
        table,
        [](void *user, const char *key, const char *value) {
            const setting s = {key, value};
            g_array_append_val(static_cast<GArray *>(user), s);
        },
        settings);
    /* strcmp compares bytes as unsigned char: the order of key bytes. */
    g_array_sort(settings, [](gconstpointer a, gconstpointer b) {
        return strcmp(static_cast<const setting *>(a)->key, static_cast<const setting *>(b)->key);
    });
    const auto *sorted = reinterpret_cast<const setting *>(settings->data);
    for (guint i = 0; i < settings->len; i++) {
        if (raw) {
            g_string_append_printf(out, "%s=%s", sorted[i].key, sorted[i].value);
            g_string_append_c(out, '\0');
        } else {
            append_escaped(out, sorted[i].key, strlen(sorted[i].key));
            g_string_append_c(out, '=');
            append_escaped(out, sorted[i].value, strlen(sorted[i].value));
            g_string_append_c(out, '\n');
        }
    }
}

int command_list(const invocation &in)
{
    g_autoptr(settings_table) table = read_target_table(in.file_target);
    if (table == nullptr)
        return STATUS_TROUBLE;
    g_autoptr(GString) listing = g_string_new(nullptr);
    append_listing(listing, table, in.null);
    (void)fwrite(listing->str, 1, listing->len, stdout); /* a failed write shows in flush_output */
    return flush_output() ? STATUS_OK : STATUS_TROUBLE;
}

/* What check tells of one file. */
struct report {
    const char *shown;
    gboolean quiet;
    guint warnings;
};

/* Checks the file open at FD (standard input, or one it closes), named
 * SHOWN; its status. */
static int check_descriptor(const invocation &in, int fd, const char *shown, gsize size)
{
    report r = {shown, in.quiet, 0};
    const struct settings_source source = descriptor_source(&fd);
    g_autofree char *bytes = nullptr;
    gsize len = 0;
    gsize n = 0;
    int error = read_all_bytes(&source, size, FALSE, &bytes, &len);
    const check_warn_fn warn = [](void *user, guint line, const char *message) {
        auto *rep = static_cast<report *>(user);
        rep->warnings++;
        if (!rep->quiet)
            say(stdout, "%s:%u: warning: %s", rep->shown, line, message);
    };
    if (error == 0 && !check_file_bytes(bytes, len, warn, &r, &n))
        error = errno;
    if (fd != STDIN_FILENO)
        close(fd);
    if (error != 0) {
        if (!in.quiet)
            say_file_state(shown, state_of_error(error), error);
        return STATUS_TROUBLE;
    }
    if (!in.quiet)
        say(stdout, "%s: %" G_GSIZE_FORMAT " setting%s, %u warning%s", shown, n, n == 1 ? "" : "s",
            r.warnings, r.warnings == 1 ? "" : "s");
    return r.warnings != 0 ? STATUS_NOT_SET : STATUS_OK;
}

/* Checks the file PATH, or standard input for "-". */
static int check_path(const invocation &in, const char *path)
{
    if (strcmp(path, "-") == 0)
        return check_descriptor(in, STDIN_FILENO, "<stdin>", 0);
    gsize size;
    const int fd = open_regular_file(path, &size);
    if (fd < 0) {
        if (!in.quiet)
            say_cannot_open(path);
        return STATUS_TROUBLE;
    }
    return check_descriptor(in, fd, path, size);
}

/* Checks APP's package.conf below the root; when SKIP_MISSING, an APP
 * that is no directory, or has no package.conf, is skipped. */
static int check_app_in_root(const invocation &in, const char *app, gboolean skip_missing)
{
    if (!is_app_name(app, strlen(app))) {
        if (!in.quiet)
            check_app_name(app);
        return STATUS_TROUBLE;
    }
    g_autofree char *path = app_settings_path(app);
    g_autofree char *shown = shown_settings_path(in.root, app);
    gsize size;
    const int fd = open_regular_file_in_root(in.root_fd, path, &size);
    if (fd < 0 && skip_missing && state_of_error(errno) == FILE_MISSING)
        return STATUS_OK;
    if (fd < 0) {
        if (!in.quiet)
            say_cannot_open(shown);
        return STATUS_TROUBLE;
    }
    return check_descriptor(in, fd, shown, size);
}

int command_check(const invocation &in)
{
    int status = STATUS_OK;
    if (in.root == nullptr) {
        if (in.n_operands == 0)
            return usage_error("no file to check (name one, \"-\" for standard input, or --root)");
        for (int i = 0; i < in.n_operands; i++) {
            const int file_status = check_path(in, in.operands[i]);
            status = MAX(status, file_status);
        }
    } else if (in.n_operands > 0) {
        for (int i = 0; i < in.n_operands; i++) {
            const int app_status = check_app_in_root(in, in.operands[i], FALSE);
            status = MAX(status, app_status);
        }
    } else {
        /* Every application of the image: a directory without a
         * package.conf has no settings to check. */
        g_autoptr(GPtrArray) names = app_names_in_root(in.root_fd, in.root);
        if (names == nullptr)
            status = STATUS_TROUBLE;
        for (guint i = 0; names != nullptr && i < names->len; i++) {
            const int app_status = check_app_in_root(in, static_cast<char *>(names->pdata[i]), TRUE);
            status = MAX(status, app_status);
        }
    }
    return flush_output() ? status : STATUS_TROUBLE;
}

/* The state of APP's package.conf below ROOT_FD, as apps shows it. */
static char *app_state(int root_fd, const char *app)
{
    g_autofree char *path = app_settings_path(app);
    gsize size;
    g_auto(owned_fd) fd = open_regular_file_in_root(root_fd, path, &size);
    if (fd < 0)
        return g_strdup(apps_word(state_of_error(errno)));
    g_autoptr(settings_table) table = table_of_file(fd, size);
    if (table == nullptr)
        return g_strdup(apps_word(state_of_error(errno)));
    const gsize n = settings_table_size(table);
    return g_strdup_printf("%" G_GSIZE_FORMAT " setting%s", n, n == 1 ? "" : "s");
}

int command_apps(const invocation &in)
{
    g_autoptr(GPtrArray) names = app_names_in_root(in.root_fd, in.root != nullptr ? in.root : "");
    if (names == nullptr)
        return STATUS_TROUBLE;
    g_autoptr(GString) line = g_string_new(nullptr);
    for (guint i = 0; i < names->len; i++) {
        const char *app = static_cast<const char *>(names->pdata[i]);
        /* A package directory, or a link to one, in the root. */
        g_autofree char *dir_path = g_strconcat(PACKAGES_DIR "/", app, nullptr);
        g_auto(owned_fd) dir = open_directory_in_root(in.root_fd, dir_path);
        if (dir < 0)
            continue;
        g_string_truncate(line, 0);
        if (in.null) {
            g_string_append_len(line, app, static_cast<gssize>(strlen(app) + 1)); /* its NUL */
        } else {
            /* A tab apart: a tab in the name is shown escaped. */
            g_autofree char *state = app_state(in.root_fd, app);
            append_escaped(line, app, strlen(app));
            g_string_append_printf(line, "\t%s\n", state);
        }
        (void)fwrite(line->str, 1, line->len, stdout); /* a failed write shows in flush_output */
    }
    return flush_output() ? STATUS_OK : STATUS_TROUBLE;
}
