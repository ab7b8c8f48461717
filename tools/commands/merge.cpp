/* SPDX-License-Identifier: MIT */
/* merge: an application's update keeps the device's own settings, key by
 * key (merge_rules.h), written by the one write (change.h): the new
 * version's file, its comments, order and quoting, with each change the
 * device made since the old version made on it as set makes one. */
#include <string.h>

#include "commands/change.h"
#include "commands/commands.h"
#include "output/escape.h"
#include "rules/merge_rules.h"

namespace {

/* A conflict, as merge reports it: its values copied, to outlive the
 * plan. */
struct conflict {
    char *key;
    char *device;
    char *old;
    char *now;
};

void conflict_clear(gpointer data)
{
    auto *c = static_cast<conflict *>(data);
    g_free(c->key);
    g_free(c->device);
    g_free(c->old);
    g_free(c->now);
}

/* What a merge works with. */
struct merge_run {
    gboolean prefer_new;
    const char *shown;
    GByteArray *old_bytes;
    GByteArray *new_bytes;
    settings_table *old;
    settings_table *now;
    GArray *conflicts; /* conflict, of the last plan */
};

gboolean plan(void *user, change_target *t, const char *shown)
{
    auto &m = *static_cast<merge_run *>(user);
    g_array_set_size(m.conflicts, 0);
    t->base = g_byte_array_ref(m.new_bytes);
    /* No device copy: the new version as it is. */
    if (t->old_fd < 0)
        return plan_rewrite(t, shown);
    if ((t->old_table = table_of_bytes(t->old)) == nullptr) {
        say("zupackage: %s: %s", shown, g_strerror(errno));
        return FALSE;
    }
    g_autoptr(GArray) found = g_array_new(FALSE, FALSE, sizeof(merge_conflict));
    plan_merge(m.old, t->old, t->old_table, m.now, m.prefer_new, &t->request, found);
    for (guint i = 0; i < found->len; i++) {
        const merge_conflict &f = element<merge_conflict>(found, i);
        const conflict c = {g_strdup(f.key), g_strdup(f.device), g_strdup(f.old), g_strdup(f.now)};
        g_array_append_val(m.conflicts, c);
    }
    return plan_rewrite(t, shown);
}

/* "the value \"V\"", or "none", for a message. */
char *described(const char *value)
{
    return value != nullptr ? g_strdup_printf("\"%s\"", value) : g_strdup("none");
}

/* Says each conflict; 1 where there was one. */
int conflicts_status(void *user, const change_target &)
{
    const auto &m = *static_cast<const merge_run *>(user);
    for (guint i = 0; i < m.conflicts->len; i++) {
        const conflict &c = element<conflict>(m.conflicts, i);
        g_autofree char *device = described(c.device);
        g_autofree char *old = described(c.old);
        g_autofree char *now = described(c.now);
        say("zupackage: %s: conflict: %s: the device has %s, the new version %s (it was %s); kept the %s",
            m.shown, c.key, device, now, old, m.prefer_new ? "new version's" : "device's");
    }
    return m.conflicts->len != 0 ? STATUS_NOT_SET : STATUS_OK;
}

/* The conflicts as JSON: key, device, old, new, and which was kept. */
void conflicts_json(void *user, GString *json)
{
    const auto &m = *static_cast<const merge_run *>(user);
    g_string_append_c(json, '[');
    for (guint i = 0; i < m.conflicts->len; i++) {
        const conflict &c = element<conflict>(m.conflicts, i);
        g_string_append(json, i == 0 ? "{\"key\": " : ", {\"key\": ");
        append_json_string(json, c.key, strlen(c.key));
        const char *const values[] = {c.device, c.old, c.now};
        const char *const names[] = {"device", "old", "new"};
        for (int k = 0; k < 3; k++) {
            g_string_append_printf(json, ", \"%s\": ", names[k]);
            append_json_or_null(json, values[k], values[k] != nullptr ? strlen(values[k]) : 0);
        }
        g_string_append_printf(json, ", \"kept\": \"%s\"}", m.prefer_new ? "new" : "device");
    }
    g_string_append_c(json, ']');
}

}  // namespace

int command_merge(const merge_options &o, const call &c)
{
    const change_mode mode = {o.dry_run, o.json};
    emit_begin(mode.json || mode.dry_run ? change_report_layout("conflicts") : nullptr,
               mode.json ? OUTPUT_JSON : OUTPUT_TEXT);
    if (o.prefer != nullptr && strcmp(o.prefer, "device") != 0 && strcmp(o.prefer, "new") != 0)
        return emit_end(usage_error("--prefer takes device or new"));
    if (strcmp(c.operands[0], "-") == 0 && strcmp(c.operands[1], "-") == 0)
        return emit_end(usage_error("standard input can be read once: give it as OLD or NEW, not both"));
    merge_run m = {
        o.prefer != nullptr && strcmp(o.prefer, "new") == 0, c.file.shown, nullptr, nullptr, nullptr, nullptr,
        g_array_new(FALSE, FALSE, sizeof(conflict))};
    g_array_set_clear_func(m.conflicts, conflict_clear);
    int status = STATUS_TROUBLE;
    m.old_bytes = bytes_of_file(c.operands[0]);
    m.new_bytes = m.old_bytes != nullptr ? bytes_of_file(c.operands[1]) : nullptr;
    if (m.new_bytes != nullptr) {
        m.old = table_of_bytes(m.old_bytes);
        m.now = table_of_bytes(m.new_bytes);
        if (m.old == nullptr || m.now == nullptr)
            say("zupackage: %s", g_strerror(ENOMEM));
        else
            status = make_change(c.file, {plan, conflicts_status, "conflicts", conflicts_json, &m}, mode);
    }
    g_clear_pointer(&m.old, settings_table_free);
    g_clear_pointer(&m.now, settings_table_free);
    g_clear_pointer(&m.old_bytes, g_byte_array_unref);
    g_clear_pointer(&m.new_bytes, g_byte_array_unref);
    g_array_unref(m.conflicts);
    return emit_end(status);
}
