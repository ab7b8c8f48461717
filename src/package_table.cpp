/* SPDX-License-Identifier: MIT */
/* The library's life cycle: the process-wide settings table, filled by the
 * load hook, read by the exported lookup and destroyed by the unload hook. */
#include <errno.h>
#include <unistd.h>

#include "zupackage.h"
#include "zupackage-private.h"

/* Written only by the load hook and the unload hook; lookups only read it,
 * which is what lets any number of threads look up at once without a lock.
 * A plain zero-initialised pointer, so it is valid before any constructor. */
static GHashTable *package_table;

/* Reads the running application's package.conf into package_table, which
 * stays absent when there is no name or no regular file to read. */
static void read_package_conf(void)
{
    g_autofree char *name = get_app_name();
    if (name == nullptr)
        return;

    g_autofree char *path = g_strconcat("/usr/local/packages/", name, "/package.conf", nullptr);
    int fd = open_regular_file(path);
    if (fd < 0)
        return;

    package_table = settings_table_new();
    read_settings(read_descriptor, &fd, package_table, 0);
    close(fd);
}

__attribute__((constructor)) static void load_package_conf(void)
{
    /* The host's main() must find errno as C promises it at program start;
     * a missing file is no error of the host's. */
    int saved_errno = errno;
    read_package_conf();
    errno = saved_errno;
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
