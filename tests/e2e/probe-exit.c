/* SPDX-License-Identifier: MIT */
/* A helper library whose unload hook runs after libzupackage's: the
 * exit-time code of the test application. */
#include "probe-exit.h"

static void (*exit_fn)(void);

void probe_exit_call(void (*fn)(void))
{
    exit_fn = fn;
}

__attribute__((destructor)) static void run_exit_fn(void)
{
    if (exit_fn != 0)
        exit_fn();
}
