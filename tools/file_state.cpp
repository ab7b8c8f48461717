/* SPDX-License-Identifier: MIT */
/* The states of a settings file, and what each part of the command says of
 * each: one table, so that apps, ps and every message agree. */
#include <errno.h>

#include "zupackage-tool.h"

namespace {

struct state_words {
    const char *apps;         /* apps, for a package directory's file */
    const char *ps_unchanged; /* ps, when nothing changed since the process started */
    const char *ps_changed;   /* ps, when something did */
    const char *message;      /* the message where no errno says it */
};

/* By file_state. */
const state_words STATE_WORDS[] = {
    /* FILE_READ: apps counts its settings. */
    {nullptr, "fresh", "stale", "read"},
    /* FILE_MISSING: a process that had one had it taken away. */
    {"no package.conf", "none", "gone", "no such file"},
    {"not a regular file", "none", "gone", "not a regular file"},
    {"not readable", "unknown", "unknown", "its package.conf cannot be read"},
    {"too large", "unknown", "unknown", "larger than the library reads"},
    {"not answering", "unknown", "unknown", "its file system did not answer within a second"},
    {"refused", "unknown", "unknown", "refused: one user's link or directory leads to another user's file"},
};
static_assert(G_N_ELEMENTS(STATE_WORDS) == FILE_REFUSED + 1, "a row for every state");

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
    return STATE_WORDS[state].apps;
}

const char *ps_word(file_state state, gboolean changed)
{
    return changed ? STATE_WORDS[state].ps_changed : STATE_WORDS[state].ps_unchanged;
}

const char *file_state_message(file_state state, int error)
{
    return error != 0 ? g_strerror(error) : STATE_WORDS[state].message;
}

void say_file_state(const char *shown, file_state state, int error)
{
    say(stderr, "zupackage: %s: %s", shown, file_state_message(state, error));
}
