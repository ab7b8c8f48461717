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
static settings_table *package_table;

/* Reads the running application's package.conf into package_table, which
 * stays absent when there is no name, no regular file to read or no memory
 * for a table. */
static void read_package_conf(void)
{
    char name[CMDLINE_READ_SIZE];
    const gsize len = read_app_name("/proc/self/cmdline", name);
    if (len == 0)
        return;

    char path[SETTINGS_PATH_MAX];
    settings_path(path, sizeof path, name, len);
    gsize size;
    int fd = open_regular_file(path, &size);
    if (fd < 0)
        return;

    package_table = settings_table_new(settings_arena_hint(size));
    if (package_table != nullptr)
        read_settings(read_descriptor, &fd, package_table, first_read_size(size));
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
    /* The public type is char * for C callers; the string is still the
     * table's, and the header says it must not be written. */
    return settings_table_lookup(package_table, key, const_cast<const char **>(value));
}

__attribute__((destructor)) static void free_package_conf(void)
{
    g_clear_pointer(&package_table, settings_table_free);
}
