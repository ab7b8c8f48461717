/* SPDX-License-Identifier: MIT */
/* The commands: each with its own options, bound from its row of the
 * command table (zupackage.cpp), and the function that runs it with them
 * and with what the table's row made of its operands. */
#ifndef ZUPACKAGE_TOOL_COMMANDS_H
#define ZUPACKAGE_TOOL_COMMANDS_H

#include "common.h"
#include "device/target.h"
#include "output/rows.h"

/* What a command is run with beside its options: its operands after the
 * application, its file (for a command of an application or --file) and
 * the root it works below. */
struct call {
    char **operands = nullptr; /* NULL-terminated */
    int n_operands = 0;
    target file;
    int root_fd = -1;           /* --root, open (-1: none) */
    const char *root = nullptr; /* --root, as given */
};

/* The ways into the device that the table's row opens for a command:
 * --file and --root, resolved as every path is. */
struct file_options {
    const char *file = nullptr;
    const char *root = nullptr;
};

/* -z and --json, for a command that lists. */
struct format_options {
    gboolean null = FALSE;
    gboolean json = FALSE;
};
output_format format_of(const format_options &o);

struct get_options : file_options {};
struct list_options : file_options, format_options {};
struct check_options : file_options, format_options {
    gboolean quiet = FALSE;
};
struct change_options : file_options {
    gboolean dry_run = FALSE;
    gboolean json = FALSE;
    const char *from = nullptr; /* set: KEY=VALUE records from this file ("-": standard input) */
    gboolean exact = FALSE;     /* set: every other key removed */
    char **unset = nullptr;     /* set: keys removed in the same write */
};
struct diff_options : file_options, format_options {};
struct apps_options : file_options, format_options {};
struct ps_options : file_options, format_options {
    gboolean stale = FALSE;
};
struct merge_options : file_options {
    gboolean dry_run = FALSE;
    gboolean json = FALSE;
    const char *prefer = nullptr; /* "device" (the default) or "new" */
};
struct run_options : file_options {
    gboolean empty = FALSE;
    const char *name = nullptr;
    GPtrArray *change_keys = nullptr;   /* each --set's and --unset's key, in order */
    GPtrArray *change_values = nullptr; /* and --set's value, or NULL for --unset */
};
struct help_options : file_options {};

/* Each returns its exit status. */
int command_get(const get_options &o, const call &c);
int command_list(const list_options &o, const call &c);
int command_check(const check_options &o, const call &c);
int command_set(const change_options &o, const call &c);
int command_unset(const change_options &o, const call &c);
int command_diff(const diff_options &o, const call &c);
int command_apps(const apps_options &o, const call &c);
int command_ps(const ps_options &o, const call &c);
int command_merge(const merge_options &o, const call &c);
int command_run(const run_options &o, const call &c);

/* The rows of list: each setting, key and value; and a row each for the
 * settings of TABLE, sorted by key (FALSE, having said why, when memory
 * for the order runs short). */
extern const row_layout SETTING_ROWS;
gboolean put_settings(const settings_table *table);

/* Runs RUN(USER, 0) for the file T: here where T is standard input (the
 * caller's own pipe, as slow as its writer), else in time; an answer
 * that did not come is trouble, said of T.  The status. */
int on_target(const target &t, int (*run)(void *user, guint item), void *user);

/* All of the caller's file PATH, every byte as it is: standard input for
 * "-", read here (the caller's pipe, as slow as its writer), else a file
 * resolved as every path is, read in time; with NONE_IS_EMPTY, no file
 * there (and nothing refused on the way) is no bytes.  NULL, having said
 * why. */
GByteArray *bytes_of_file(const char *path, gboolean none_is_empty = FALSE);

/* The status of an item that ended as STATUS; for one given up on, trouble,
 * its file system not answering said of SHOWN (unless QUIET). */
int answered(int status, const char *shown, gboolean quiet = FALSE);

#endif /* ZUPACKAGE_TOOL_COMMANDS_H */
