/* SPDX-License-Identifier: MIT */
/* get and list: one setting, raw, and every setting as rows; and what the
 * commands share of reading a file in time. */
#include <string.h>

#include "commands/commands.h"
#include "device/deadline.h"
#include "device/file_state.h"
#include "device/resolve.h"
#include "output/escape.h"
#include "rules/settings_rules.h"

output_format format_of(const format_options &o)
{
    return o.json ? OUTPUT_JSON : o.null ? OUTPUT_RAW : OUTPUT_TEXT;
}

int answered(int status, const char *shown, gboolean quiet)
{
    if (status != STATUS_UNANSWERED)
        return status;
    if (!quiet)
        say_file_state(shown, FILE_UNANSWERED, 0);
    return STATUS_TROUBLE;
}

int on_target(const target &t, int (*run)(void *user, guint item), void *user)
{
    if (t.standard_input)
        return run(user, 0);
    timed_work w;
    w.run = run;
    w.user = user;
    return answered(in_time(w), t.shown);
}

namespace {

/* A file to read in time, and what it holds. */
struct reading {
    const char *path;
    gboolean none_is_empty; /* no file there: no bytes, no error */
    GByteArray *bytes;
};

int read_file_now(void *user, guint)
{
    const auto &r = *static_cast<const reading *>(user);
    gsize size = 0;
    g_autofree char *refusal = nullptr;
    g_auto(owned_fd) fd = open_settings_file(-1, r.path, &size, &refusal);
    if (fd < 0 && r.none_is_empty && errno == ENOENT && refusal == nullptr)
        return STATUS_OK;
    g_autoptr(GByteArray) bytes = nullptr;
    if (fd < 0 || !read_all(fd, size, &bytes)) {
        say_cannot_open(r.path, refusal);
        return STATUS_TROUBLE;
    }
    hand_back(bytes->data, bytes->len);
    return STATUS_OK;
}

void take_bytes(void *user, guint, const char *bytes, gsize len)
{
    g_byte_array_append(static_cast<reading *>(user)->bytes, reinterpret_cast<const guint8 *>(bytes),
                        static_cast<guint>(len));
}

}  // namespace

GByteArray *bytes_of_file(const char *path, gboolean none_is_empty)
{
    if (strcmp(path, "-") == 0) {
        GByteArray *bytes = nullptr;
        if (!read_all(STDIN_FILENO, SIZE_UNKNOWN, &bytes)) {
            say("zupackage: standard input: %s", g_strerror(errno));
            return nullptr;
        }
        return bytes;
    }
    reading r = {path, none_is_empty, g_byte_array_new()};
    timed_work w;
    w.run = read_file_now;
    w.data = take_bytes;
    w.user = &r;
    if (answered(in_time(w), path) != STATUS_OK) {
        g_byte_array_unref(r.bytes);
        return nullptr;
    }
    return r.bytes;
}

namespace {

/* What get and list read: the command's file, and get's key. */
struct read_request {
    const call *c;
    const char *key;
};

/* The settings of R's file, or NULL: *STATUS then says why (having said
 * so), or that an application's directory holds no package.conf, which
 * gives no settings, as the library answers. */
settings_table *settings_of(const read_request &r, int *status)
{
    const target &t = r.c->file;
    *status = STATUS_TROUBLE;
    if (t.standard_input)
        return read_target_table(t);
    g_auto(resolved) found;
    const int walked = resolve_path(t.root, t.path, &found);
    if (walked == 0 && found.file < 0 && t.app != nullptr) {
        /* Not set, where the application is there: quiet, as a missing key. */
        *status = STATUS_NOT_SET;
        return nullptr;
    }
    gsize size = 0;
    g_auto(owned_fd) fd = walked == 0 ? open_resolved(&found, &size) : (errno = -walked, -1);
    if (fd < 0) {
        say_cannot_open(t.shown, found.refusal);
        return nullptr;
    }
    settings_table *table = table_of_file(fd, size);
    if (table == nullptr)
        say_cannot_open(t.shown, nullptr);
    return table;
}

int get_value(void *user, guint)
{
    const auto &r = *static_cast<const read_request *>(user);
    int status;
    g_autoptr(settings_table) table = settings_of(r, &status);
    if (table == nullptr)
        return status;
    const char *value = settings_table_get(table, r.key);
    if (value == nullptr)
        return STATUS_NOT_SET;
    /* Raw, for value=$(zupackage get APP KEY); list shows it escaped. */
    put_out(value, strlen(value));
    put_out("\n", 1);
    return STATUS_OK;
}

}  // namespace

gboolean put_settings(const settings_table *table)
{
    /* The keys alone, sorted in place, each value found again: a file of
     * millions of settings costs a pointer a setting more than its table. */
    const gsize n = settings_table_size(table);
    g_autofree const char **keys = static_cast<const char **>(g_try_malloc_n(MAX(n, 1), sizeof(char *)));
    if (keys == nullptr) {
        say("zupackage: %s", g_strerror(ENOMEM));
        return FALSE;
    }
    struct gathering {
        const char **keys;
        gsize n;
    } g = {keys, 0};
    settings_table_foreach(
        table,
        [](void *user, const char *key, const char *) {
            auto *g = static_cast<gathering *>(user);
            g->keys[g->n++] = key;
        },
        &g);
    sort_strings(keys, g.n);
    for (gsize i = 0; i < g.n; i++) {
        const cell cells[] = {text_cell(keys[i]), text_cell(settings_table_get(table, keys[i]))};
        put_row(cells, G_N_ELEMENTS(cells));
    }
    return TRUE;
}

namespace {

int list_settings(void *user, guint)
{
    const auto &r = *static_cast<const read_request *>(user);
    int status;
    g_autoptr(settings_table) table = settings_of(r, &status);
    if (table == nullptr)
        return status == STATUS_NOT_SET ? STATUS_OK : status;
    return put_settings(table) ? STATUS_OK : STATUS_TROUBLE;
}

const char *const SETTING_NAMES[] = {"key", "value"};

}  // namespace

const row_layout SETTING_ROWS = {
    2,
    SETTING_NAMES,
    FALSE,
    [](GString *out, const cell *c) {
        append_setting(out, c[0].text, c[0].len, c[1].text, c[1].len);
        g_string_append_c(out, '\n');
    },
    [](GString *out, const cell *c) {
        g_string_append_len(out, c[0].text, static_cast<gssize>(c[0].len));
        g_string_append_c(out, '=');
        g_string_append_len(out, c[1].text, static_cast<gssize>(c[1].len));
        g_string_append_c(out, '\0');
    },
};

int command_get(const get_options &, const call &c)
{
    emit_begin(nullptr, OUTPUT_TEXT);
    read_request r = {&c, c.operands[0]};
    return emit_end(on_target(c.file, get_value, &r));
}

int command_list(const list_options &o, const call &c)
{
    emit_begin(&SETTING_ROWS, format_of(o));
    read_request r = {&c, nullptr};
    return emit_end(on_target(c.file, list_settings, &r));
}
