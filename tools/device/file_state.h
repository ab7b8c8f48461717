/* SPDX-License-Identifier: MIT */
/* The states of a settings file: what the library would make of it, and
 * so what every part of the command says of it, from one table. */
#ifndef ZUPACKAGE_TOOL_FILE_STATE_H
#define ZUPACKAGE_TOOL_FILE_STATE_H

#include "common.h"

enum file_state {
    FILE_READ,        /* a regular file, read */
    FILE_MISSING,     /* not there: no file, no directory on the way, a link to nothing */
    FILE_NOT_REGULAR, /* a directory, FIFO, device or socket, or links that go round */
    FILE_UNREADABLE,  /* there, but not to be read (permission, an I/O error) */
    FILE_TOO_LARGE,   /* longer than the library reads */
    FILE_UNANSWERED,  /* its file system did not answer */
    FILE_REFUSED,     /* one user's link or directory leads to another user's file */
};

/* The state that ERROR, an errno from opening or reading a file (0 for
 * one that is not a regular file), stands for; REFUSAL, the resolver's,
 * if a step was refused. */
file_state state_of_error(int error, const char *refusal = nullptr);

/* What apps says of a file in STATE, in text and JSON alike. */
const char *json_word(file_state state);

/* Why a file in STATE cannot be read, for ERROR (an errno, or 0). */
const char *file_state_message(file_state state, int error);

/* Says why SHOWN cannot be read: in STATE, for ERROR (an errno, or 0). */
void say_file_state(const char *shown, file_state state, int error);

/* The states, one line each with what it means, for apps's help,
 * appended to OUT. */
void append_file_state_help(GString *out);

/* Appends "\n  WORD  MEANING" to OUT, the meaning in a column from
 * COLUMN, wrapped to fit 80 columns: a line of a table of states. */
void append_state_row(GString *out, const char *word, const char *meaning, int column);

#endif /* ZUPACKAGE_TOOL_FILE_STATE_H */
