/* SPDX-License-Identifier: MIT */
/* What the settings need at the least: a GLib hash table of copied keys and
 * values, filled at load from the file named by ZUBENCH_FILE with a plain
 * line reader and kept until exit.  Loaded by fresh_load to weigh the
 * library's memory against it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

static GHashTable *table;

__attribute__((constructor)) static void load_reference(void)
{
    const char *path = getenv("ZUBENCH_FILE");
    FILE *f = path != NULL ? fopen(path, "re") : NULL;
    if (f == NULL)
        return;

    table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    char *line = NULL;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) > 0) {
        if (line[len - 1] == '\n')
            line[--len] = '\0';
        char *eq = strchr(line, '=');
        if (eq == NULL)
            continue;
        char *value = eq + 1;
        char *end = line + len;
        while (value < end && (*value == '"' || *value == '\''))
            value++;
        while (end > value && (end[-1] == '"' || end[-1] == '\''))
            end--;
        g_hash_table_replace(table, g_strndup(line, (gsize)(eq - line)),
                             g_strndup(value, (gsize)(end - value)));
    }
    free(line);
    fclose(f);
}

__attribute__((visibility("default"))) unsigned zubench_reference_size(void)
{
    return table != NULL ? g_hash_table_size(table) : 0;
}
