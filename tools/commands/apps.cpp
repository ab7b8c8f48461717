/* SPDX-License-Identifier: MIT */
/* apps: the package directories and the state of each one's package.conf,
 * a row each. */
#include <string.h>

#include "commands/apps.h"
#include "commands/commands.h"
#include "device/deadline.h"
#include "device/file_state.h"
#include "device/resolve.h"
#include "output/escape.h"
#include "rules/settings_rules.h"

namespace {

/* The names of a root's applications, as they are listed in time. */
struct listing {
    int root_fd;
    const char *root;
    GPtrArray *names;
};

/* Lists the names, each handed back as a NUL-ended record. */
int list_names(void *user, guint)
{
    const auto &l = *static_cast<const listing *>(user);
    g_autoptr(GPtrArray) names = app_names_in_root(l.root_fd, l.root);
    if (names == nullptr)
        return STATUS_TROUBLE;
    for (guint i = 0; i < names->len; i++) {
        const char *name = static_cast<const char *>(names->pdata[i]);
        hand_back(name, strlen(name) + 1);
    }
    return STATUS_OK;
}

void take_name(void *user, guint, const char *bytes, gsize len)
{
    const auto &l = *static_cast<const listing *>(user);
    if (len > 0 && bytes[len - 1] == '\0')
        g_ptr_array_add(l.names, g_strdup(bytes));
}

}  // namespace

GPtrArray *app_names_in_time(int root_fd, const char *root)
{
    g_autoptr(GPtrArray) names = g_ptr_array_new_with_free_func(g_free);
    listing l = {root_fd, root, names};
    timed_work w;
    w.run = list_names;
    w.data = take_name;
    w.user = &l;
    g_autofree char *shown = shown_below_root(root, PACKAGES_DIR);
    if (answered(in_time(w), shown) != STATUS_OK)
        return nullptr;
    return static_cast<GPtrArray *>(g_steal_pointer(&names));
}

namespace {

/* What apps lists. */
struct apps_run {
    const apps_options *o;
    const call *c;
    GPtrArray *names;
    gboolean named; /* given by the caller, who is told of one that is not there */
};

/* The state of APP's package.conf below ROOT_FD, and in *N_SETTINGS how
 * many settings it gives when it is read. */
file_state app_state(int root_fd, const char *app, gsize *n_settings)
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

/* Puts the row of the application APP of RUN, in STATE, of N settings. */
void put_app(const apps_run &run, const char *app, file_state state, gsize n)
{
    g_autofree char *shown = shown_settings_path(run.c->root, app);
    const cell cells[] = {text_cell(app), text_cell(json_word(state)),
                          state == FILE_READ ? number_cell(static_cast<gint64>(n)) : no_cell(),
                          text_cell(shown)};
    put_row(cells, G_N_ELEMENTS(cells));
}

/* Puts the row of the application of ITEM, if it has a package directory
 * (or a link to one) in the root; the status. */
int app_row(void *user, guint item)
{
    const apps_run &run = *static_cast<const apps_run *>(user);
    const char *app = static_cast<const char *>(run.names->pdata[item]);
    g_autofree char *dir_path = g_strconcat(PACKAGES_DIR "/", app, nullptr);
    g_autofree char *refusal = nullptr;
    g_auto(owned_fd) dir = open_directory_in_root(run.c->root_fd, dir_path, &refusal);
    if (dir < 0 && refusal == nullptr) {
        if (!run.named)
            return STATUS_OK;
        g_autofree char *shown = shown_below_root(run.c->root, dir_path);
        say("zupackage: %s: %s", shown, g_strerror(errno));
        return STATUS_TROUBLE;
    }
    gsize n = 0;
    const file_state state = dir >= 0 ? app_state(run.c->root_fd, app, &n) : FILE_REFUSED;
    put_app(run, app, state, n);
    return STATUS_OK;
}

const char *const APP_NAMES[] = {"name", "state", "settings", "path"};
const row_layout APP_ROWS = {
    4,
    APP_NAMES,
    FALSE,
    [](GString *out, const cell *c) {
        /* A tab apart, "-" for no number of settings, as ps's columns: a
         * tab in the name is shown escaped. */
        for (int i = 0; i < 3; i++) {
            if (i != 0)
                g_string_append_c(out, '\t');
            append_cell_or_dash(out, c[i]);
        }
        g_string_append_c(out, '\n');
    },
    [](GString *out, const cell *c) {
        g_string_append_len(out, c[0].text, static_cast<gssize>(c[0].len));
        g_string_append_c(out, '\0');
    },
};

}  // namespace

int command_apps(const apps_options &o, const call &c)
{
    emit_begin(&APP_ROWS, format_of(o));
    int status = STATUS_OK;
    g_autoptr(GPtrArray) names = nullptr;
    if (c.n_operands > 0) {
        /* Only those named, as systemctl takes units. */
        names = g_ptr_array_new_with_free_func(g_free);
        for (int i = 0; i < c.n_operands; i++) {
            if (check_app_name(c.operands[i]))
                g_ptr_array_add(names, g_strdup(c.operands[i]));
            else
                status = STATUS_TROUBLE;
        }
    } else {
        names = app_names_in_time(c.root_fd, c.root != nullptr ? c.root : "");
        if (names == nullptr)
            return emit_end(STATUS_TROUBLE);
    }
    apps_run run = {&o, &c, names, c.n_operands > 0};
    g_autofree int *statuses = new_statuses(names->len);
    timed_work w;
    w.n = names->len;
    w.run = app_row;
    w.user = &run;
    w.unanswered = [](void *user, guint item) {
        const auto &run = *static_cast<const apps_run *>(user);
        const char *app = static_cast<const char *>(run.names->pdata[item]);
        if (run.o->null) {
            /* Said where it is listed, or for -z where it is not. */
            g_autofree char *shown = shown_settings_path(run.c->root, app);
            say_file_state(shown, FILE_UNANSWERED, 0);
        } else {
            put_app(run, app, FILE_UNANSWERED, 0);
        }
    };
    in_time(w, statuses);
    for (guint i = 0; i < names->len; i++)
        status = MAX(status, statuses[i] == STATUS_UNANSWERED ? STATUS_TROUBLE : statuses[i]);
    return emit_end(status);
}
