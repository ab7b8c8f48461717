/* SPDX-License-Identifier: MIT */
/* merge's rule: an application's update keeps the device's own settings,
 * key by key, as the library reads them. */
#ifndef ZUPACKAGE_TOOL_MERGE_RULES_H
#define ZUPACKAGE_TOOL_MERGE_RULES_H

#include "rules/settings_rules.h"

/* A key that both the device and the new version changed, to different
 * values: what each gives (NULL: none), borrowed from the tables. */
struct merge_conflict {
    const char *key;
    const char *device;
    const char *old;
    const char *now;
};

/* Plans the merge of DEVICE_BYTES (the device's copy, whose settings are
 * DEVICE), which started from OLD, with NOW, the new
 * version: into REQUEST, the changes to make on NOW's bytes (its keys and
 * values borrowed from the tables), in the order the device's file sets
 * them.  A key the device left as OLD had it follows NOW; one the device
 * changed (changed, added or removed) keeps the device's change, unless
 * NOW changed it too, to another value: a conflict, appended to CONFLICTS
 * (struct merge_conflict), where the device's change is kept, or with
 * PREFER_NEW, NOW's value.  Both changed to the same value is no
 * conflict. */
void plan_merge(const settings_table *old, const GByteArray *device_bytes, const settings_table *device,
                const settings_table *now, gboolean prefer_new, change_request *request, GArray *conflicts);

#endif /* ZUPACKAGE_TOOL_MERGE_RULES_H */
