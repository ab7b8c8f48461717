/* SPDX-License-Identifier: MIT */
/* diff: the settings that two files give apart, a row each. */
#include <string.h>

#include "commands/commands.h"
#include "output/escape.h"
#include "rules/settings_rules.h"

namespace {

/* What diff compares: its two files, the one from standard input read
 * already. */
struct diff_request {
    target files[2];
    settings_table *tables[2];
};

/* Reads what of R is still to be read, and puts a row for each setting
 * that its two files give apart; the status. */
int diff_now(void *user, guint)
{
    auto &r = *static_cast<diff_request *>(user);
    for (int i = 0; i < 2; i++)
        if (r.tables[i] == nullptr && (r.tables[i] = read_target_table(r.files[i])) == nullptr)
            return STATUS_TROUBLE;
    const gsize differ = settings_differences(
        r.tables[0], r.tables[1], TRUE,
        [](void *, const char *key, const char *was, const char *is) {
            const cell cells[] = {text_cell(key), text_cell(was), text_cell(is)};
            put_row(cells, G_N_ELEMENTS(cells));
        },
        nullptr);
    return differ != 0 ? STATUS_NOT_SET : STATUS_OK;
}

/* "-KEY=OLD" and "+KEY=NEW", each where it has one, the text a line each
 * or, RAW, records ended by NUL. */
void append_sides(GString *out, const cell *c, gboolean raw)
{
    for (int side = 1; side <= 2; side++) {
        if (c[side].kind != CELL_TEXT)
            continue;
        g_string_append_c(out, side == 1 ? '-' : '+');
        if (raw) {
            g_string_append_len(out, c[0].text, static_cast<gssize>(c[0].len));
            g_string_append_c(out, '=');
            g_string_append_len(out, c[side].text, static_cast<gssize>(c[side].len));
        } else {
            append_setting(out, c[0].text, c[0].len, c[side].text, c[side].len);
        }
        g_string_append_c(out, raw ? '\0' : '\n');
    }
}

const char *const DIFF_NAMES[] = {"key", "old", "new"};
const row_layout DIFF_ROWS = {3, DIFF_NAMES, FALSE,
                              [](GString *out, const cell *c) { append_sides(out, c, FALSE); },
                              [](GString *out, const cell *c) { append_sides(out, c, TRUE); }};

}  // namespace

int command_diff(const diff_options &o, const call &c)
{
    if (strcmp(c.operands[0], "-") == 0 && strcmp(c.operands[1], "-") == 0)
        return usage_error("standard input can be read once: give it as OLD or NEW, not both");
    for (int i = 0; c.root != nullptr && i < 2; i++)
        if (c.operands[i][0] != '/' && strcmp(c.operands[i], "-") != 0)
            return usage_error("with --root, give each file by its path in the image, from its root");
    emit_begin(&DIFF_ROWS, format_of(o));
    diff_request r = {{}, {nullptr, nullptr}};
    int status = STATUS_OK;
    for (int i = 0; i < 2; i++) {
        set_target(&r.files[i], nullptr, c.operands[i], c.root, c.root_fd);
        if (c.root != nullptr && !r.files[i].standard_input) {
            g_free(r.files[i].shown);
            r.files[i].shown = shown_below_root(c.root, c.operands[i]);
        }
    }
    /* Standard input first, here: it is the caller's, and as slow as its writer. */
    for (int i = 0; i < 2; i++)
        if (r.files[i].standard_input && (r.tables[i] = read_target_table(r.files[i])) == nullptr)
            status = STATUS_TROUBLE;
    if (status == STATUS_OK) {
        g_autofree char *shown = g_strdup_printf("%s or %s", r.files[0].shown, r.files[1].shown);
        const target both = {nullptr, nullptr, shown, -1, FALSE};
        status = on_target(both, diff_now, &r);
    }
    for (int i = 0; i < 2; i++) {
        clear_target(&r.files[i]);
        g_clear_pointer(&r.tables[i], settings_table_free);
    }
    return emit_end(status);
}
