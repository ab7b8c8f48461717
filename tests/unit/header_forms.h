/* SPDX-License-Identifier: MIT */
/* What the public header's callers in C and C++ got, and a zu_package_get
 * of the test's own that records what it was given. */
#ifndef HEADER_FORMS_H
#define HEADER_FORMS_H

#ifdef __cplusplus
extern "C" {
#endif

struct header_calls {
    int as_char, as_const, as_null;
    const char *plain, *constant; /* what each call stored */
};

/* The calls, made in C99, C11 and C++98. */
void header_forms_c99(struct header_calls *calls);
void header_forms_c11(struct header_calls *calls);
void header_forms_cxx98(struct header_calls *calls);

/* What the test's zu_package_get was last given. */
extern char **header_forms_last_value;

#ifdef __cplusplus
}
#endif

#endif
