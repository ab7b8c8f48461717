/* SPDX-License-Identifier: MIT */
/* libzupackage: read access to the running application's package settings.
 *
 * When the library is loaded into a process it takes the program name from
 * the process's own command line (the last component of argv[0]), reads
 * /usr/local/packages/NAME/package.conf once, and keeps its KEY=VALUE lines
 * in memory until the library is unloaded.
 */
#ifndef ZUPACKAGE_H
#define ZUPACKAGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Looks up the setting KEY of the running application.
 *
 * Returns 1 and points *VALUE at the stored value when KEY is set (the empty
 * string is a valid value); returns 0 and leaves *VALUE alone when it is not,
 * or when the application has no readable package.conf.
 *
 * The string belongs to the library: do not modify or free it.  It stays
 * valid, with the same address, until the library is unloaded.  KEY and
 * VALUE must not be NULL.
 *
 * Safe to call from any number of threads at once while the library is
 * loaded.  At process exit (returning from main() or calling exit()) the
 * library is unloaded and its settings freed: a thread that still looks up
 * or uses a value then may crash.  Stop such threads before exit, or leave
 * with _exit().
 */
int zu_package_get(const char *key, char **value)
#if defined(__GNUC__)
    __attribute__((nonnull(1, 2)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif /* ZUPACKAGE_H */
