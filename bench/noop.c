/* SPDX-License-Identifier: MIT */
/* The baseline library: nothing at load, and the same needed libraries as
 * libzupackage (GLib and libc), so that the difference between loading the
 * two is what the library itself costs. */
#include <glib.h>

/* Referenced so that the link keeps GLib as needed. */
__attribute__((used)) static const void *const needed[] = {
    (const void *)g_free,
};

__attribute__((visibility("default"))) int zubench_noop_get(const char *key, char **value)
{
    (void)key;
    (void)value;
    return 0;
}
