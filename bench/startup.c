/* SPDX-License-Identifier: MIT */
/* A whole application, timed from its start to its exit.  Built as:
 *   (nothing defined)   a plain C program that links nothing but libc
 *   START_GLIB          linked to GLib alone, which it calls once
 *   START_NOOP          linked to the GLib-only no-op library
 *   START_LIBRARY       linked to libzupackage, making one lookup
 *   START_GIO           a program that uses GIO (with START_LIBRARY: and
 *                       links libzupackage too)
 *   START_WAIT          with START_LIBRARY: then says so on descriptor 3
 *                       and waits to be killed, as a running application */
#include <stddef.h>
#ifdef START_WAIT
#include <unistd.h>
#endif

#ifdef START_LIBRARY
#include <zupackage.h>
#endif
#ifdef START_GIO
#include <gio/gio.h>
#endif
#ifdef START_GLIB
#include <glib.h>
#endif

int zubench_noop_get(const char *key, char **value);

int main(void)
{
    int status = 0;
#ifdef START_GIO
    /* What any GIO program does early: make a file object. */
    GFile *file = g_file_new_for_path("/");
    g_object_unref(file);
#endif
#ifdef START_GLIB
    status = g_strcmp0("KEY_0", "KEY_0");
#endif
#if defined(START_LIBRARY)
    char *value;
    status = zu_package_get("KEY_0", &value) ? 0 : 1;
#ifdef START_WAIT
    if (write(3, ".", 1) == 1)
        for (;;)
            pause();
#endif
#elif defined(START_NOOP)
    char *value = NULL;
    status = zubench_noop_get("KEY_0", &value);
#endif
    return status;
}
