/* SPDX-License-Identifier: MIT */
/* The file a command reads or writes: an application's package.conf
 * (below --root), or --file's; the names it is shown by; reading it with
 * the library's reader; and the applications of a root. */
#ifndef ZUPACKAGE_TOOL_TARGET_H
#define ZUPACKAGE_TOOL_TARGET_H

#include <dirent.h>

#include "common.h"

/* The file of a command, as its operands and options name it. */
struct target {
    const char *app = nullptr; /* NULL with --file */
    char *path = nullptr;      /* what to resolve: --file's, or PACKAGES_DIR/APP/package.conf */
    char *shown = nullptr;     /* its name for messages: --file's as given, or below --root */
    int root = -1;             /* --root, open (-1: none) */
    gboolean standard_input = FALSE;
};

/* T for APP (NULL: FILE, --file's) below ROOT_FD (-1: none), as ROOT was
 * given; clear it with clear_target. */
void set_target(target *t, const char *app, const char *file, const char *root, int root_fd);
void clear_target(target *t);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(target, clear_target)

/* The file that the library reads for APP: /usr/local/packages/APP/package.conf. */
char *app_settings_path(const char *app);

/* PATH as the command names it below ROOT (NULL: the machine's root). */
char *shown_below_root(const char *root, const char *path);

/* APP's file as the command names it: below ROOT if it is not NULL. */
char *shown_settings_path(const char *root, const char *app);

/* Whether APP is a name the library would use; if not, says why. */
gboolean check_app_name(const char *app);

/* Says why opening SHOWN failed: REFUSAL if a step was refused, else as
 * the opener left errno. */
void say_cannot_open(const char *shown, const char *refusal);

/* The settings of T's file, read as the library reads it (standard input
 * for "-"); NULL, having said why, when it cannot be. */
settings_table *read_target_table(const target &t);

/* FD, a directory open to read, as a stream to list, which owns it from
 * then on; NULL with errno set, FD closed, when FD is -1 or cannot be. */
DIR *list_directory(int fd);

/* The names in the packages directory below ROOT_FD (the root ROOT) that
 * the library would take as application names, sorted bytewise; NULL,
 * having said why, if the directory cannot be read. */
GPtrArray *app_names_in_root(int root_fd, const char *root);

#endif /* ZUPACKAGE_TOOL_TARGET_H */
