/* SPDX-License-Identifier: MIT */
/* The states of a process's settings, and what each part of the command
 * says of each: one table, so that ps, its help and the manual agree. */
#include "device/file_state.h"
#include "processes/survey.h"

namespace {

struct process_state_row {
    const char *word;       /* in text and JSON alike */
    gboolean needs_restart; /* listed by ps --stale */
    gboolean explained;     /* why is said on standard error */
    const char *meaning;    /* in ps's help and manual */
};

/* By process_state. */
const process_state_row PROCESS_STATES[] = {
    {"fresh", FALSE, FALSE, "its package.conf gives what it read"},
    {"stale", TRUE, FALSE,
     "its package.conf gives other settings now, or there is one where it found none: restart it"},
    {"gone", TRUE, FALSE, "the package.conf it read is no longer there"},
    {"none", FALSE, FALSE, "it found no package.conf, and there is still none"},
    {"unreadable", FALSE, TRUE,
     "it could not open its package.conf, so holds no settings; not for a restart to mend (why, on standard "
     "error)"},
    {"unknown", TRUE, TRUE, "it cannot be looked at, and may hold old settings (why, on standard error)"},
    {"no-name", FALSE, FALSE, "the library took no application name from it"},
};
static_assert(G_N_ELEMENTS(PROCESS_STATES) == PROCESS_NO_NAME + 1, "a row for every process state");

}  // namespace

const char *process_state_word(process_state state)
{
    return PROCESS_STATES[state].word;
}

gboolean needs_restart(process_state state)
{
    return PROCESS_STATES[state].needs_restart;
}

gboolean is_explained(process_state state)
{
    return PROCESS_STATES[state].explained;
}

void append_process_state_help(GString *out)
{
    for (const process_state_row &row : PROCESS_STATES)
        append_state_row(out, row.word, row.meaning, 12);
}
