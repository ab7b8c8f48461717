/* SPDX-License-Identifier: MIT */
/* The survey of the running processes that have the library loaded, and
 * the verdict on each: whether the settings it holds are those its
 * package.conf gives now.  ps lists them; a change shows those it would
 * leave holding old settings. */
#ifndef ZUPACKAGE_TOOL_SURVEY_H
#define ZUPACKAGE_TOOL_SURVEY_H

#include "common.h"
#include "output/rows.h"

/* What ps makes of a process's settings. */
enum process_state {
    PROCESS_FRESH,      /* its file gives what it read */
    PROCESS_STALE,      /* its file gives other settings, or it found none where there is one now */
    PROCESS_GONE,       /* the file it read is no longer there */
    PROCESS_NONE,       /* it found none, and there is none */
    PROCESS_UNREADABLE, /* its file was there, and it could not open it: why, in its reason */
    PROCESS_UNKNOWN,    /* it cannot be looked at */
    PROCESS_NO_NAME,    /* the library took no name from it */
};

/* What ps says of a process in STATE, in text and in JSON alike. */
const char *process_state_word(process_state state);

/* Whether a process in STATE may hold other settings than its file gives,
 * and is listed by ps --stale. */
gboolean needs_restart(process_state state);

/* Whether ps says on standard error why a process is in STATE. */
gboolean is_explained(process_state state);

/* The states, one line each with what it means, for ps's help, appended
 * to OUT. */
void append_process_state_help(GString *out);

/* The rows of ps: PID, application, state, unit, user unit. */
extern const row_layout PROCESS_ROWS;

/* What a survey asks. */
struct survey_request {
    /* Only the processes of these applications (NULL: every one). */
    char *const *apps = nullptr;
    /* Whether to put a row for each process (else only what is counted). */
    gboolean stale_only = FALSE;
    /* For a change: only those that read the file of status CHANGED (its
     * device and inode; NULL for a new one, APP's), and would hold other
     * settings than NEW_SETTINGS once it is written. */
    gboolean for_change = FALSE;
    const struct stat *changed = nullptr;
    const char *app = nullptr;
    const settings_table *new_settings = nullptr;
};

/* Surveys the processes, putting ps's row for each that REQUEST asks for;
 * how many were put, or -1, having said why, when /proc cannot be read. */
int survey_processes(const survey_request &request);

#endif /* ZUPACKAGE_TOOL_SURVEY_H */
