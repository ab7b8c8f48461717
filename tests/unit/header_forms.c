/* SPDX-License-Identifier: MIT */
/* The public header as C callers use it, built with no warning allowed, in
 * C99 and in C11 (HEADER_FORMS names the function of each): the value kept
 * as char * and as const char *, and none asked for. */
#include <stddef.h>

#include <zupackage.h>

#include "header_forms.h"

void HEADER_FORMS(struct header_calls *calls)
{
    char *plain = NULL;
    const char *constant = NULL;
    calls->as_char = zu_package_get("plain", &plain);
    calls->as_const = zu_package_get("constant", &constant);
    calls->as_null = zu_package_get("null", NULL);
    calls->plain = plain;
    calls->constant = constant;
}
