/* SPDX-License-Identifier: MIT */
/* A helper library whose unload hook runs after libzupackage's, so the probe
 * can act as exit-time code that outlives the settings table. */
#ifndef PROBE_EXIT_H
#define PROBE_EXIT_H

/* FN runs from this library's destructor. */
void probe_exit_call(void (*fn)(void));

#endif
