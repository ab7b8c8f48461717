// SPDX-License-Identifier: MIT
// The public header as C++98 callers use it, built with no warning allowed:
// the value kept as char * and as const char *, and none asked for, NULL
// and 0 alike.
#include <stddef.h>

#include <zupackage.h>

#include "header_forms.h"

void header_forms_cxx98(struct header_calls *calls)
{
    char *plain = NULL;
    const char *constant = NULL;
    calls->as_char = zu_package_get("plain", &plain);
    calls->as_const = zu_package_get("constant", &constant);
    calls->as_null = zu_package_get("null", NULL) + zu_package_get("null", 0) - 1;
    calls->plain = plain;
    calls->constant = constant;
}
