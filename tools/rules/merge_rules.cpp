/* SPDX-License-Identifier: MIT */
/* merge's rule (merge_rules.h). */
#include <string.h>

#include "rules/merge_rules.h"

namespace {

/* Whether A and B are the same value, none being one. */
gboolean same_value(const char *a, const char *b)
{
    return a == nullptr ? b == nullptr : b != nullptr && strcmp(a, b) == 0;
}

/* What a merge weighs, and what it makes of it. */
struct weighing {
    const settings_table *old;
    const settings_table *device;
    const settings_table *now;
    gboolean prefer_new;
    change_request *request;
    GArray *conflicts;
    GHashTable *done; /* the keys weighed already */
};

/* Weighs KEY, borrowed from one of W's tables. */
void weigh(weighing *w, const char *key)
{
    if (!g_hash_table_add(w->done, const_cast<char *>(key)))
        return;
    const char *device = settings_table_get(w->device, key);
    const char *old = settings_table_get(w->old, key);
    if (same_value(device, old))
        return; /* the device left it as it was: the new version's stands */
    const char *now = settings_table_get(w->now, key);
    if (same_value(now, device))
        return; /* the new version made the same change */
    if (!same_value(now, old)) {
        const merge_conflict c = {key, device, old, now};
        g_array_append_val(w->conflicts, c);
        if (w->prefer_new)
            return;
    }
    g_ptr_array_add(w->request->keys, const_cast<char *>(key));
    g_ptr_array_add(w->request->values, const_cast<char *>(device));
}

}  // namespace

void plan_merge(const settings_table *old, const GByteArray *device_bytes, const settings_table *device,
                const settings_table *now, gboolean prefer_new, change_request *request, GArray *conflicts)
{
    g_autoptr(GHashTable) done = g_hash_table_new(keyed_str_hash, g_str_equal);
    weighing w = {old, device, now, prefer_new, request, conflicts, done};
    /* The device's keys in the order its file sets them (the table's own
     * order is no order), so that what it added comes in that order. */
    const char *bytes = reinterpret_cast<const char *>(device_bytes->data);
    line_span line;
    for (gsize at = 0; next_line(bytes, device_bytes->len, &at, &line);) {
        setting_span s;
        if (!split_setting_line(line.start, line.text_len, &s))
            continue;
        g_autofree char *key = g_strndup(s.key, s.key_len);
        /* The table's own copy of the key, which outlives this line's. */
        const char *stored = settings_table_key(device, key);
        if (stored != nullptr)
            weigh(&w, stored);
    }
    /* Then what the device removed, by the old version's keys, sorted. */
    g_autoptr(GPtrArray) removed = g_ptr_array_new();
    settings_table_foreach(
        old,
        [](void *user, const char *key, const char *) {
            g_ptr_array_add(static_cast<GPtrArray *>(user), const_cast<char *>(key));
        },
        removed);
    g_ptr_array_sort(removed, [](gconstpointer a, gconstpointer b) {
        return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
    });
    for (guint i = 0; i < removed->len; i++)
        weigh(&w, static_cast<const char *>(removed->pdata[i]));
}
