/* SPDX-License-Identifier: MIT */
/* check: what makes files mean something other than they look like, a row
 * each, and how many settings each gives. */
#include <string.h>

#include "commands/apps.h"
#include "commands/commands.h"
#include "device/deadline.h"
#include "device/file_state.h"
#include "device/resolve.h"
#include "output/escape.h"
#include "rules/check_rules.h"
#include "rules/settings_rules.h"

namespace {

/* One file to check: FILE ("-": standard input), or APP's package.conf
 * below the root; with SKIP_MISSING, one that is not there is skipped. */
struct check_item {
    const char *file;
    const char *app;
    gboolean skip_missing;
    char *shown;
};

/* What check checks. */
struct check_run {
    const check_options *o;
    const call *c;
    GArray *items;     /* check_item */
    GByteArray *input; /* standard input, read before anything else, or NULL */
    int input_error;   /* why it could not be read, or 0 */
};

/* What check tells of one file, as its warnings come. */
struct report {
    const check_run *run;
    const char *shown;
    gint64 warnings;
};

/* Checks BYTES[0, LEN), the file SHOWN, putting a row for each warning and
 * one for the file; its status. */
int check_bytes(const check_run &run, const char *shown, const char *bytes, gsize len)
{
    report r = {&run, shown, 0};
    const check_warn_fn warn = [](void *user, guint line, const char *message) {
        auto *rep = static_cast<report *>(user);
        rep->warnings++;
        if (rep->run->o->quiet)
            return;
        const cell cells[] = {text_cell(rep->shown), number_cell(line), text_cell(message), no_cell(),
                              no_cell()};
        put_row(cells, G_N_ELEMENTS(cells));
    };
    gsize n = 0;
    if (!check_file_bytes(bytes, len, warn, &r, &n)) {
        if (!run.o->quiet)
            say_file_state(shown, FILE_UNREADABLE, errno);
        return STATUS_TROUBLE;
    }
    if (!run.o->quiet) {
        const cell cells[] = {text_cell(shown), no_cell(), no_cell(), number_cell(static_cast<gint64>(n)),
                              number_cell(r.warnings)};
        put_row(cells, G_N_ELEMENTS(cells));
    }
    return r.warnings != 0 ? STATUS_NOT_SET : STATUS_OK;
}

/* Says, for a FILE that is not there but names an application of the
 * device, how to check that application's file. */
void hint_at_application(const char *file)
{
    if (!is_app_name(file, strlen(file)))
        return;
    g_auto(resolved) named;
    if (resolve_path(-1, file, &named) != 0 || named.file >= 0)
        return;
    g_autofree char *dir = g_build_filename(PACKAGES_DIR, file, nullptr);
    g_autofree char *refusal = nullptr;
    g_auto(owned_fd) fd = open_directory_in_root(-1, dir, &refusal);
    if (fd >= 0)
        say("zupackage: %s names an application: \"zupackage check --root / %s\" checks its file", file,
            file);
}

int check_item_now(void *user, guint i)
{
    const check_run &run = *static_cast<const check_run *>(user);
    const check_item &item = element<check_item>(run.items, i);
    if (item.file != nullptr && strcmp(item.file, "-") == 0) {
        if (run.input == nullptr) {
            if (!run.o->quiet)
                say_file_state(item.shown, state_of_error(run.input_error), run.input_error);
            return STATUS_TROUBLE;
        }
        return check_bytes(run, item.shown, reinterpret_cast<const char *>(run.input->data), run.input->len);
    }
    g_autofree char *path = item.app != nullptr ? app_settings_path(item.app) : g_strdup(item.file);
    gsize size = 0;
    g_autofree char *refusal = nullptr;
    g_auto(owned_fd) fd =
        open_settings_file(item.app != nullptr ? run.c->root_fd : -1, path, &size, &refusal);
    if (fd < 0 && item.skip_missing && state_of_error(errno, refusal) == FILE_MISSING)
        return STATUS_OK;
    if (fd < 0) {
        if (!run.o->quiet) {
            say_cannot_open(item.shown, refusal);
            if (item.file != nullptr && errno == ENOENT)
                hint_at_application(item.file);
        }
        return STATUS_TROUBLE;
    }
    /* Read as the library reads it: a line ends at its NUL byte. */
    open_file f = {fd, 0, size};
    const settings_source source = descriptor_source(&f);
    g_autofree char *bytes = nullptr;
    gsize len = 0;
    const int error = read_all_bytes(&source, size, &bytes, &len);
    if (error != 0) {
        if (!run.o->quiet)
            say_file_state(item.shown, state_of_error(error), error);
        return STATUS_TROUBLE;
    }
    return check_bytes(run, item.shown, bytes, len);
}

/* "FILE:LINE: warning: MESSAGE", or "FILE: N settings, M warnings". */
void append_check_line(GString *out, const cell *c)
{
    g_string_append_len(out, c[0].text, static_cast<gssize>(c[0].len));
    if (c[1].kind == CELL_NUMBER) {
        g_string_append_printf(out, ":%" G_GINT64_FORMAT ": warning: ", c[1].number);
        g_string_append_len(out, c[2].text, static_cast<gssize>(c[2].len));
    } else {
        g_string_append_printf(out, ": %" G_GINT64_FORMAT " setting%s, %" G_GINT64_FORMAT " warning%s",
                               c[3].number, c[3].number == 1 ? "" : "s", c[4].number,
                               c[4].number == 1 ? "" : "s");
    }
}

const char *const CHECK_NAMES[] = {"file", "line", "message", "settings", "warnings"};
const row_layout CHECK_ROWS = {
    5,
    CHECK_NAMES,
    FALSE,
    [](GString *out, const cell *c) {
        g_autoptr(GString) line = g_string_new(nullptr);
        append_check_line(line, c);
        append_escaped(out, line->str, line->len);
        g_string_append_c(out, '\n');
    },
    [](GString *out, const cell *c) {
        append_check_line(out, c);
        g_string_append_c(out, '\0');
    },
};

/* Adds the file FILE ("-": standard input) to RUN's items. */
void add_file(check_run *run, const char *file)
{
    const check_item item = {file, nullptr, FALSE, g_strdup(strcmp(file, "-") == 0 ? "<stdin>" : file)};
    g_array_append_val(run->items, item);
}

/* Adds APP's package.conf below the root to RUN's items; with
 * SKIP_MISSING, one that is not there is skipped. */
void add_app(check_run *run, const char *app, gboolean skip_missing)
{
    const check_item item = {nullptr, app, skip_missing, shown_settings_path(run->c->root, app)};
    g_array_append_val(run->items, item);
}

}  // namespace

int command_check(const check_options &o, const call &c)
{
    emit_begin(&CHECK_ROWS, format_of(o));
    g_autoptr(GArray) items = g_array_new(FALSE, FALSE, sizeof(check_item));
    g_array_set_clear_func(items, [](gpointer item) { g_free(static_cast<check_item *>(item)->shown); });
    check_run run = {&o, &c, items, nullptr, 0};
    g_autoptr(GPtrArray) names = nullptr;
    int status = STATUS_OK;
    if (c.root == nullptr && c.n_operands > 0) {
        for (int i = 0; i < c.n_operands; i++) {
            const char *file = c.operands[i];
            const gboolean piped = strcmp(file, "-") == 0;
            add_file(&run, file);
            if (piped && run.input == nullptr && run.input_error == 0
                && !read_all(STDIN_FILENO, SIZE_UNKNOWN, &run.input))
                run.input_error = errno;
        }
    } else if (c.n_operands > 0) {
        for (int i = 0; i < c.n_operands; i++) {
            const char *app = c.operands[i];
            if (!is_app_name(app, strlen(app))) {
                if (!o.quiet)
                    check_app_name(app);
                status = STATUS_TROUBLE;
                continue;
            }
            add_app(&run, app, FALSE);
        }
    } else {
        /* Every application of the device, or of the image: a directory
         * without a package.conf has no settings to check. */
        names = app_names_in_time(c.root_fd, c.root);
        if (names == nullptr)
            status = STATUS_TROUBLE;
        for (guint i = 0; names != nullptr && i < names->len; i++) {
            const char *app = static_cast<const char *>(names->pdata[i]);
            add_app(&run, app, TRUE);
        }
    }
    g_autofree int *statuses = new_statuses(items->len);
    timed_work w;
    w.n = items->len;
    w.run = check_item_now;
    w.user = &run;
    in_time(w, statuses);
    for (guint i = 0; i < items->len; i++) {
        const int item_status = answered(statuses[i], element<check_item>(items, i).shown, o.quiet);
        status = MAX(status, item_status);
    }
    if (run.input != nullptr)
        g_byte_array_unref(run.input);
    return emit_end(status);
}
