/* SPDX-License-Identifier: MIT */
/* The states of a settings file, and what each part of the command says of
 * each: one table, so that apps, its help and every message agree. */
#include <errno.h>
#include <string.h>

#include "device/file_state.h"
#include "output/escape.h"

namespace {

struct file_state_row {
    const char *word;    /* what apps says of it, in text and JSON alike */
    const char *meaning; /* in apps's help, after the word */
    const char *message; /* the message where no errno says it */
};

/* By file_state. */
const file_state_row FILE_STATES[] = {
    {"read", "a regular file, read", "read"},
    {"missing", "the package directory holds none", "no such file"},
    {"not-regular", "a directory, FIFO, device or socket, or links that go round", "not a regular file"},
    {"unreadable", "it cannot be read (permission, an I/O error)", "its package.conf cannot be read"},
    {"too-large", "more than the library reads (64 MiB)", "larger than the library reads (64 MiB)"},
    {"unanswered", "its file system did not answer within a second",
     "its file system did not answer within a second"},
    {"refused", "one user's link or directory leads to another user's file",
     "refused: one user's link or directory leads to another user's file"},
};
static_assert(G_N_ELEMENTS(FILE_STATES) == FILE_REFUSED + 1, "a row for every file state");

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

const char *json_word(file_state state)
{
    return FILE_STATES[state].word;
}

const char *file_state_message(file_state state, int error)
{
    /* Where the state says more than its errno would. */
    const gboolean own = state == FILE_TOO_LARGE || state == FILE_UNANSWERED || state == FILE_REFUSED;
    return error != 0 && !own ? g_strerror(error) : FILE_STATES[state].message;
}

void say_file_state(const char *shown, file_state state, int error)
{
    say("zupackage: %s: %s", shown, file_state_message(state, error));
}

void append_state_row(GString *out, const char *word, const char *meaning, int column)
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

void append_file_state_help(GString *out)
{
    for (const file_state_row &row : FILE_STATES)
        append_state_row(out, row.word, row.meaning, 15);
}
