/* SPDX-License-Identifier: MIT */
/* What every part of the command shares: its keyed hash. */
#include <string.h>

#include "common.h"
#include "sip_hash.h"

/* SipHash under a key of this run's: g_str_hash's values anyone can work
 * out. */
guint64 keyed_hash(const char *bytes, gsize len)
{
    static guint64 secret[2];
    static gboolean keyed = FALSE;
    if (!keyed) {
        secret[0] = static_cast<guint64>(g_random_int()) << 32 | g_random_int();
        secret[1] = static_cast<guint64>(g_random_int()) << 32 | g_random_int();
        keyed = TRUE;
    }
    return sip_hash<1, 3>(secret, bytes, len);
}

guint keyed_str_hash(gconstpointer key)
{
    const char *s = static_cast<const char *>(key);
    return static_cast<guint>(keyed_hash(s, strlen(s)));
}
