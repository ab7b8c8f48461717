/* SPDX-License-Identifier: MIT */
/* A consumer that picks its code by the version of the header it is built
 * with, as GLib's users do with GLIB_CHECK_VERSION; any wrong answer stops
 * the build. */
#include <zupackage.h>

#if !defined(ZUPACKAGE_VERSION_MAJOR) || !defined(ZUPACKAGE_VERSION_MINOR) || !defined(ZUPACKAGE_VERSION_MICRO)
#error "zupackage.h names no version"
#endif
#if ZUPACKAGE_VERSION_MAJOR != 1
#error "the header is not of the library's major version 1"
#endif
#if !ZUPACKAGE_CHECK_VERSION(ZUPACKAGE_VERSION_MAJOR, ZUPACKAGE_VERSION_MINOR, ZUPACKAGE_VERSION_MICRO)
#error "the header is not as recent as itself"
#endif
#if !ZUPACKAGE_CHECK_VERSION(1, 0, 0) || !ZUPACKAGE_CHECK_VERSION(0, 99, 99)
#error "the header is not as recent as an earlier version"
#endif
#if ZUPACKAGE_CHECK_VERSION(ZUPACKAGE_VERSION_MAJOR, ZUPACKAGE_VERSION_MINOR, ZUPACKAGE_VERSION_MICRO + 1) ||   \
    ZUPACKAGE_CHECK_VERSION(ZUPACKAGE_VERSION_MAJOR, ZUPACKAGE_VERSION_MINOR + 1, 0) ||                         \
    ZUPACKAGE_CHECK_VERSION(ZUPACKAGE_VERSION_MAJOR + 1, 0, 0)
#error "the header is taken for a later version"
#endif

int main(void)
{
    char *value;
    return zu_package_get("VERSION_CHECK", &value);
}
