/* SPDX-License-Identifier: MIT */
/* The commands that read: get, list, check and apps. */
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "zupackage-tool.h"

/* Runs FN(USER) in a child with a deadline (run_in_time), or here when
 * it reads standard input (PIPED), which may be as slow as its writer.  A
 * child given up on is trouble, said of SHOWN unless QUIET.  The status. */
static int in_time(int (*fn)(void *user), void *user, gboolean piped, const char *shown,
                   gboolean quiet = FALSE)
{
    if (piped)
        return fn(user);
    const int status = run_in_time(fn, user);
    if (status != STATUS_UNANSWERED)
        return status;
    if (!quiet)
        say_file_state(shown, FILE_UNANSWERED, 0);
    return STATUS_TROUBLE;
}

/* Runs FN(IN) for IN's file, in time; the status. */
static int for_target(const invocation &in, int (*fn)(void *in))
{
    return in_time(fn, const_cast<invocation *>(&in), in.file_target.standard_input, in.file_target.shown);
}

static int get_value(void *user)
{
    const invocation &in = *static_cast<const invocation *>(user);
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

/* Appends KEY=VALUE and a line feed to OUT, as list shows a setting. */
static void append_setting_line(GString *out, const char *key, const char *value)
{
    append_escaped_ends(out, key, strlen(key));
    g_string_append_c(out, '=');
    append_escaped_ends(out, value, strlen(value));
    g_string_append_c(out, '\n');
}

/* A setting, as list sorts them. */
struct setting {
    const char *key;
    const char *value;
};

void append_listing(GString *out, const settings_table *table, gboolean raw, gboolean json)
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
    if (json) {
        g_string_append_c(out, '[');
        for (guint i = 0; i < settings->len; i++) {
            g_string_append(out, json_item_start(i));
            g_string_append(out, "{\"key\": ");
            append_json_string(out, sorted[i].key, strlen(sorted[i].key));
            g_string_append(out, ", \"value\": ");
            append_json_string(out, sorted[i].value, strlen(sorted[i].value));
            g_string_append_c(out, '}');
        }
        g_string_append(out, json_array_end(settings->len));
        return;
    }
    for (guint i = 0; i < settings->len; i++) {
        if (raw) {
            g_string_append_printf(out, "%s=%s", sorted[i].key, sorted[i].value);
            g_string_append_c(out, '\0');
        } else {
            append_setting_line(out, sorted[i].key, sorted[i].value);
        }
    }
}

int command_get(const invocation &in)
{
    return for_target(in, get_value);
}

static int list_settings(void *user)
{
    const invocation &in = *static_cast<const invocation *>(user);
    g_autoptr(settings_table) table = read_target_table(in.file_target);
    if (table == nullptr)
        return STATUS_TROUBLE;
    g_autoptr(GString) listing = g_string_new(nullptr);
    append_listing(listing, table, in.null, in.json);
    (void)fwrite(listing->str, 1, listing->len, stdout); /* a failed write shows in flush_output */
    return flush_output() ? STATUS_OK : STATUS_TROUBLE;
}

int command_list(const invocation &in)
{
    return for_target(in, list_settings);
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
    open_file f = {fd, 0, fd == STDIN_FILENO ? SIZE_UNKNOWN : size};
    const struct settings_source source = watched_source(&f);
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

/* What check_in_time checks: FILE, or APP's package.conf below the root;
 * with SKIP_MISSING, one that is not there is skipped. */
struct check_request {
    const invocation *in;
    const char *file;
    const char *app;
    gboolean skip_missing;
    const char *shown;
};

/* Checks what REQUEST (a check_request) names; its status. */
static int check_request_now(void *user)
{
    const check_request &c = *static_cast<const check_request *>(user);
    const invocation &in = *c.in;
    g_autofree char *path = c.app != nullptr ? app_settings_path(c.app) : g_strdup(c.file);
    gsize size;
    g_autofree char *refusal = nullptr;
    const int fd = open_settings_file(c.app != nullptr ? in.root_fd : -1, path, &size, &refusal);
    if (fd < 0 && c.skip_missing && state_of_error(errno, refusal) == FILE_MISSING)
        return STATUS_OK;
    if (fd < 0) {
        if (!in.quiet)
            say_cannot_open(c.shown, refusal);
        return STATUS_TROUBLE;
    }
    const int status = check_descriptor(in, fd, c.shown, size);
    return flush_output() ? status : STATUS_TROUBLE;
}

/* Checks what C names in a child with a deadline; its status. */
static int check_in_time(check_request *c)
{
    return in_time(check_request_now, c, FALSE, c->shown, c->in->quiet);
}

/* Checks the file PATH, or standard input for "-".  A PATH that is not
 * there but names an application of the device is told how to check it. */
static int check_path(const invocation &in, const char *path)
{
    if (strcmp(path, "-") == 0)
        return check_descriptor(in, STDIN_FILENO, "<stdin>", 0);
    check_request c = {&in, path, nullptr, FALSE, path};
    const int status = check_in_time(&c);
    struct stat st;
    if (status == STATUS_TROUBLE && !in.quiet && is_app_name(path, strlen(path)) && lstat(path, &st) != 0
        && errno == ENOENT) {
        g_autofree char *dir = g_build_filename(PACKAGES_DIR, path, nullptr);
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
            say(stderr, "zupackage: %s names an application: \"zupackage check --root / %s\" checks its file",
                path, path);
    }
    return status;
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
    g_autofree char *shown = shown_settings_path(in.root, app);
    check_request c = {&in, nullptr, app, skip_missing, shown};
    return check_in_time(&c);
}

int command_check(const invocation &in)
{
    int status = STATUS_OK;
    if (in.root == nullptr && in.n_operands > 0) {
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
        /* Every application of the device, or of the image: a directory
         * without a package.conf has no settings to check. */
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

/* The state of APP's package.conf below ROOT_FD, and in *N_SETTINGS how
 * many settings it gives when it is read. */
static file_state app_state(int root_fd, const char *app, gsize *n_settings)
{
    g_autofree char *path = app_settings_path(app);
    gsize size;
    g_autofree char *refusal = nullptr;
    g_auto(owned_fd) fd = open_settings_file(root_fd, path, &size, &refusal);
    if (fd < 0)
        return state_of_error(errno, refusal);
    g_autoptr(settings_table) table = table_of_file(fd, size);
    if (table == nullptr)
        return state_of_error(errno);
    *n_settings = settings_table_size(table);
    return FILE_READ;
}

/* One application as apps shows it; LISTED, in memory that the children
 * that print share, how many were printed (a JSON array's commas). */
struct app_line {
    const invocation *in;
    const char *app;
    guint *listed;
};

/* Appends the application A, in STATE, of N settings, to OUT, as apps
 * shows it. */
static void append_app(GString *out, const app_line &a, file_state state, gsize n)
{
    if (a.in->json) {
        g_string_append(out, json_item_start(*a.listed));
        g_string_append(out, "{\"name\": ");
        append_json_string(out, a.app, strlen(a.app));
        g_string_append_printf(out, ", \"state\": \"%s\"", json_word(state));
        if (state == FILE_READ)
            g_string_append_printf(out, ", \"settings\": %" G_GSIZE_FORMAT, n);
        g_string_append_c(out, '}');
    } else {
        /* A tab apart: a tab in the name is shown escaped. */
        append_escaped(out, a.app, strlen(a.app));
        if (state == FILE_READ)
            g_string_append_printf(out, "\t%" G_GSIZE_FORMAT " setting%s\n", n, n == 1 ? "" : "s");
        else
            g_string_append_printf(out, "\t%s\n", apps_word(state));
    }
    (*a.listed)++;
}

/* Prints the line of APP_LINE's application, if it has a package
 * directory (or a link to one) in the root; the status. */
static int print_app_line(void *user)
{
    const app_line &a = *static_cast<const app_line *>(user);
    g_autofree char *dir_path = g_strconcat(PACKAGES_DIR "/", a.app, nullptr);
    g_autofree char *refusal = nullptr;
    g_auto(owned_fd) dir = open_directory_in_root(a.in->root_fd, dir_path, &refusal);
    if (dir < 0 && refusal == nullptr)
        return STATUS_OK;
    g_autoptr(GString) line = g_string_new(nullptr);
    if (a.in->null) {
        g_string_append_len(line, a.app, static_cast<gssize>(strlen(a.app) + 1)); /* its NUL */
    } else {
        gsize n = 0;
        const file_state state = dir >= 0 ? app_state(a.in->root_fd, a.app, &n) : FILE_REFUSED;
        append_app(line, a, state, n);
    }
    (void)fwrite(line->str, 1, line->len, stdout); /* a failed write shows in flush_output */
    return flush_output() ? STATUS_OK : STATUS_TROUBLE;
}

int command_apps(const invocation &in)
{
    g_autoptr(GPtrArray) names = app_names_in_root(in.root_fd, in.root != nullptr ? in.root : "");
    if (names == nullptr)
        return STATUS_TROUBLE;
    auto *listed = static_cast<guint *>(
        mmap(nullptr, sizeof(guint), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (listed == MAP_FAILED) {
        say(stderr, "zupackage: %s", g_strerror(errno));
        return STATUS_TROUBLE;
    }
    *listed = 0;
    if (in.json)
        (void)fputs("[", stdout);
    int status = STATUS_OK;
    for (guint i = 0; i < names->len; i++) {
        app_line a = {&in, static_cast<const char *>(names->pdata[i]), listed};
        (void)fflush(stdout); /* before a child writes to it */
        int app_status = run_in_time(print_app_line, &a);
        if (app_status == STATUS_UNANSWERED) {
            /* Said where it is listed, or for -z where it is not. */
            if (in.null) {
                g_autofree char *shown = shown_settings_path(in.root, a.app);
                say_file_state(shown, FILE_UNANSWERED, 0);
            } else {
                g_autoptr(GString) line = g_string_new(nullptr);
                append_app(line, a, FILE_UNANSWERED, 0);
                (void)fwrite(line->str, 1, line->len, stdout); /* a failed write shows in flush_output */
            }
            app_status = STATUS_TROUBLE;
        }
        status = MAX(status, app_status);
    }
    if (in.json)
        (void)fputs(json_array_end(*listed), stdout);
    munmap(listed, sizeof(guint));
    return flush_output() ? status : STATUS_TROUBLE;
}

/* What diff compares: the tables of its two files. */
struct diff_request {
    const invocation *in;
    target files[2];
};

/* The keys of A and B, sorted, each once. */
static GPtrArray *keys_of_both(const settings_table *a, const settings_table *b)
{
    GPtrArray *keys = g_ptr_array_new();
    const settings_table *const both[] = {a, b};
    for (const settings_table *t : both)
        settings_table_foreach(
            t,
            [](void *user, const char *key, const char *) {
                g_ptr_array_add(static_cast<GPtrArray *>(user), const_cast<char *>(key));
            },
            keys);
    g_ptr_array_sort(keys, [](gconstpointer x, gconstpointer y) {
        return strcmp(*static_cast<char *const *>(x), *static_cast<char *const *>(y));
    });
    guint kept = 0;
    for (guint i = 0; i < keys->len; i++)
        if (kept == 0
            || strcmp(static_cast<char *>(keys->pdata[kept - 1]), static_cast<char *>(keys->pdata[i])) != 0)
            keys->pdata[kept++] = keys->pdata[i];
    g_ptr_array_set_size(keys, static_cast<gint>(kept));
    return keys;
}

/* Appends "SIGN KEY=VALUE", escaped as list escapes it, to OUT. */
static void append_side(GString *out, char sign, const char *key, const char *value)
{
    g_string_append_c(out, sign);
    append_setting_line(out, key, value);
}

/* Prints what REQUEST's two files give apart; the status. */
static int diff_now(void *user)
{
    const diff_request &r = *static_cast<const diff_request *>(user);
    g_autoptr(settings_table) old_table = read_target_table(r.files[0]);
    if (old_table == nullptr)
        return STATUS_TROUBLE;
    g_autoptr(settings_table) new_table = read_target_table(r.files[1]);
    if (new_table == nullptr)
        return STATUS_TROUBLE;
    g_autoptr(GPtrArray) keys = keys_of_both(old_table, new_table);
    g_autoptr(GString) out = g_string_new(r.in->json ? "[" : nullptr);
    guint differ = 0;
    for (guint i = 0; i < keys->len; i++) {
        const char *key = static_cast<const char *>(keys->pdata[i]);
        const char *was = settings_table_get(old_table, key);
        const char *is = settings_table_get(new_table, key);
        if (was != nullptr && is != nullptr && strcmp(was, is) == 0)
            continue;
        if (r.in->json) {
            g_string_append(out, json_item_start(differ));
            g_string_append(out, "{\"key\": ");
            append_json_string(out, key, strlen(key));
            g_string_append(out, ", \"old\": ");
            append_json_or_null(out, was, was != nullptr ? strlen(was) : 0);
            g_string_append(out, ", \"new\": ");
            append_json_or_null(out, is, is != nullptr ? strlen(is) : 0);
            g_string_append_c(out, '}');
        } else {
            if (was != nullptr)
                append_side(out, '-', key, was);
            if (is != nullptr)
                append_side(out, '+', key, is);
        }
        differ++;
    }
    if (r.in->json)
        g_string_append(out, json_array_end(differ));
    (void)fwrite(out->str, 1, out->len, stdout); /* a failed write shows in flush_output */
    if (!flush_output())
        return STATUS_TROUBLE;
    return differ != 0 ? STATUS_NOT_SET : STATUS_OK;
}

int command_diff(const invocation &in)
{
    if (strcmp(in.operands[0], "-") == 0 && strcmp(in.operands[1], "-") == 0)
        return usage_error("standard input can be read once: give it as OLD or NEW, not both");
    for (int i = 0; in.root != nullptr && i < 2; i++)
        if (in.operands[i][0] != '/' && strcmp(in.operands[i], "-") != 0)
            return usage_error("with --root, give each file by its path in the image, from its root");
    diff_request r = {&in, {}};
    for (int i = 0; i < 2; i++) {
        set_target(&r.files[i], nullptr, in.operands[i], in.root, in.root_fd);
        if (in.root != nullptr && !r.files[i].standard_input) {
            g_free(r.files[i].shown);
            r.files[i].shown = shown_below_root(in.root, in.operands[i]);
        }
    }
    const gboolean piped = r.files[0].standard_input || r.files[1].standard_input;
    g_autofree char *shown = g_strdup_printf("%s or %s", r.files[0].shown, r.files[1].shown);
    const int status = in_time(diff_now, &r, piped, shown);
    for (target &t : r.files)
        clear_target(&t);
    return status;
}
