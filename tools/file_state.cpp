/* SPDX-License-Identifier: MIT */
/* The states of a settings file and of a process's settings, and what each
 * part of the command says of each: a table each, so that apps, ps, their
 * help and every message agree. */
#include <errno.h>
#include <string.h>

#include "zupackage-tool.h"

namespace {

struct file_state_row {
    const char *json;    /* apps --json's "state" */
    const char *apps;    /* apps, for a package directory's file (NULL: its number of settings) */
    const char *meaning; /* in apps's help, after the word */
    const char *message; /* the message where no errno says it */
};

/* By file_state. */
const file_state_row FILE_STATES[] = {
    {"read", nullptr, nullptr, "read"},
    {"missing", "no package.conf", "the package directory holds none", "no such file"},
    {"not-regular", "not a regular file", "a directory, FIFO, device or socket, or links that go round",
     "not a regular file"},
    {"unreadable", "not readable", "it cannot be read (permission, an I/O error)",
     "its package.conf cannot be read"},
    {"too-large", "too large", "more than the library reads", "larger than the library reads"},
    {"unanswered", "not answering", "its file system did not answer within a second",
     "its file system did not answer within a second"},
    {"refused", "refused", "one user's link or directory leads to another user's file",
     "refused: one user's link or directory leads to another user's file"},
};
static_assert(G_N_ELEMENTS(FILE_STATES) == FILE_REFUSED + 1, "a row for every file state");

struct process_state_row {
    const char *word;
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
    {"unknown", TRUE, TRUE, "it cannot be looked at, and may hold old settings (why, on standard error)"},
    {"no name", FALSE, FALSE, "the library took no application name from it"},
};
static_assert(G_N_ELEMENTS(PROCESS_STATES) == PROCESS_NO_NAME + 1, "a row for every process state");

}  // namespace

file_state state_of_error(int error, const char *refusal)
{
    if (refusal != nullptr)
        return FILE_REFUSED;
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return FILE_MISSING;
    case 0:
    case ELOOP:
        return FILE_NOT_REGULAR;
    case EFBIG:
        return FILE_TOO_LARGE;
    default:
        return FILE_UNREADABLE;
    }
}

const char *apps_word(file_state state)
{
    return FILE_STATES[state].apps;
}

const char *json_word(file_state state)
{
    return FILE_STATES[state].json;
}

const char *file_state_message(file_state state, int error)
{
    return error != 0 ? g_strerror(error) : FILE_STATES[state].message;
}

void say_file_state(const char *shown, file_state state, int error)
{
    say(stderr, "zupackage: %s: %s", shown, file_state_message(state, error));
}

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

/* Appends "\n  WORD  MEANING" to OUT, the meaning in a column from
 * COLUMN, wrapped to fit 80 columns. */
static void append_row(GString *out, const char *word, const char *meaning, int column)
{
    g_string_append_printf(out, "\n  %-*s", column - 2, word);
    if (meaning == nullptr)
        return;
    int at = column;
    g_auto(GStrv) words = g_strsplit(meaning, " ", -1);
    for (guint i = 0; words[i] != nullptr; i++) {
        const int len = static_cast<int>(strlen(words[i]));
        if (at > column && at + 1 + len > 79) {
            g_string_append_printf(out, "\n%*s", column, "");
            at = column;
        } else if (at > column) {
            g_string_append_c(out, ' ');
            at++;
        }
        g_string_append(out, words[i]);
        at += len;
    }
}

void append_state_help(GString *out, gboolean processes)
{
    if (processes) {
        for (const process_state_row &row : PROCESS_STATES)
            append_row(out, row.word, row.meaning, 12);
        return;
    }
    append_row(out, "N settings", "read, with N settings", 22);
    for (const file_state_row &row : FILE_STATES)
        if (row.apps != nullptr)
            append_row(out, row.apps, row.meaning, 22);
}
