/* The process-wide settings table, the exported lookup and the unload hook. */
#include "zupackage.h"
#include "zupackage-private.h"

/* Written only by the load hook and the unload hook; lookups only read it,
 * which is what lets any number of threads look up at once without a lock.
 * A plain zero-initialised pointer, so it is valid before any constructor. */
static GHashTable *package_table;

GHashTable *settings_table_new(void)
{
    /* Values live in their key's block (see add_line): only keys are freed. */
    return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
}

GHashTable *create_package_table(void)
{
    package_table = settings_table_new();
    return package_table;
}

extern "C" __attribute__((visibility("default"))) int zu_package_get(const char *key, char **value)
{
    if (package_table == nullptr)
        return 0;

    /* Not g_hash_table_lookup_extended(): it stores NULL through VALUE on a
     * miss, and a miss must leave the caller's pointer as it was. */
    gpointer stored = g_hash_table_lookup(package_table, key);
    if (stored == nullptr)
        return 0;

    *value = static_cast<char *>(stored);
    return 1;
}

__attribute__((destructor)) static void free_package_conf(void)
{
    g_clear_pointer(&package_table, g_hash_table_destroy);
}
