/* SPDX-License-Identifier: MIT */
/* What the parts of the zupackage command share: printing what came from
 * outside, opening a file below a root, and check's rules. */
#ifndef ZUPACKAGE_TOOL_H
#define ZUPACKAGE_TOOL_H

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <glib.h>

#include "zupackage-private.h"

/* Whether C is a blank: a space or a tab, which a key keeps at its ends. */
static inline gboolean is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* A file descriptor that is closed when it goes out of scope, as g_autofd
 * (GLib 2.76) will be: g_auto(owned_fd) fd = open(...); hand it over with
 * g_steal_fd(&fd).  Closing leaves errno as it was, so that a message after
 * it can still say why something failed. */
typedef int owned_fd;
static inline void close_keeping_errno(int fd)
{
    const int error = errno;
    close(fd);
    errno = error;
}
G_DEFINE_AUTO_CLEANUP_FREE_FUNC(owned_fd, close_keeping_errno, -1)

/* Exit statuses, as grep and git config give them. */
enum {
    STATUS_OK = 0,
    STATUS_NOT_SET = 1, /* the setting is not there, or check found problems */
    STATUS_TROUBLE = 2, /* a usage error, or a file that cannot be read */
};

/* What a command is run with: its options as parsed, and its operands, "--"
 * ending the options (zupackage.cpp).  Each command's table of entries
 * names the options it takes. */
struct options {
    const char *file;
    const char *root;
    gboolean null;
    gboolean quiet;
    gboolean stale;
    char **operands;
    int n_operands;
};

/* The commands (read.cpp, and one file each for those that are more than
 * reading); each returns its exit status. */
int command_get(const options &o);
int command_list(const options &o);
int command_check(const options &o);
int command_apps(const options &o);
int command_set(const options &o);   /* write.cpp */
int command_unset(const options &o); /* write.cpp */
int command_ps(const options &o);    /* ps.cpp */

/* Printing (escape.cpp).  Everything printed that came from outside, and
 * every message it is part of, goes through append_escaped, so that no
 * file, name, key or value can rewrite the terminal it is shown on. */

/* Appends BYTES[0, LEN) to OUT with what a terminal would act on, hide or
 * garble escaped: control bytes (\t, \n, \r, \e, else \xNN), DEL, bytes that
 * are not UTF-8 (\xNN), C1 controls and the format characters that reorder
 * or hide text (\uXXXX), and '\' as "\\", so that the escapes are
 * unambiguous.  Printable UTF-8 stays as it is. */
void append_escaped(GString *out, const char *bytes, gsize len);

/* Formats FORMAT and prints it to STREAM, escaped as a whole, and a line
 * feed: one line whatever the arguments hold. */
void say(FILE *stream, const char *format, ...) G_GNUC_PRINTF(2, 3);

/* Says MESSAGE and how to get help; the usage error status. */
int usage_error(const char *message);

/* Flushes standard output; FALSE (having said so) if anything written to it
 * could not be written. */
gboolean flush_output(void);

/* Finding and opening package.conf files (settings_file.cpp).  The
 * functions that say why they failed print "zupackage: NAME: why". */

/* What the library's openers answer, in the command's terms: FD, or -1
 * with errno set, to 0 for a path that is not a regular file. */
int with_errno(int fd);

/* Opens PATH as the library opens its file; as with_errno. */
int open_regular_file(const char *path, gsize *size);

/* The file that the library reads for APP: /usr/local/packages/APP/package.conf. */
char *app_settings_path(const char *app);

/* That file as the command names it: below ROOT if it is not NULL. */
char *shown_settings_path(const char *root, const char *app);

/* Whether APP is a name the library would use; if not, says why. */
gboolean check_app_name(const char *app);

/* The root directory ROOT, open to resolve paths in, or -1 (having said why). */
/* (A command without --root passes -1 to the functions that take a root.) */
int open_root(const char *root);

/* Says why opening SHOWN failed, as open_regular_file left errno. */
void say_cannot_open(const char *shown);

/* Opens APP's package.conf, below ROOT_FD if it is not -1, as the library
 * opens it, or says why not and returns -1; SHOWN is the file's name. */
int open_app_settings(int root_fd, const char *app, const char *shown, gsize *size);

/* The settings of FD, a file of SIZE bytes, read from where it stands with
 * the library's rules into a new table; NULL, with errno set, when it
 * cannot be read. */
settings_table *settings_of_file(int fd, gsize size);

/* The same for the file SHOWN, saying why it cannot be read; closes FD. */
settings_table *read_settings_file(int fd, const char *shown, gsize size);

/* FD, a directory open to read, as a stream to list, which owns it from
 * then on; NULL with errno set, FD closed, when FD is -1 or cannot be. */
DIR *list_directory(int fd);

/* The names in the packages directory below ROOT_FD (the root ROOT) that
 * the library would take as application names, sorted bytewise; NULL,
 * having said why, if the directory cannot be read. */
GPtrArray *app_names_in_root(int root_fd, const char *root);

/* Where a path leads (resolve.cpp). */

enum {
    RESOLVE_FOLLOW_LAST = 1 << 0, /* follow links in the last component too */
    RESOLVE_SAFE = 1 << 1,        /* refuse unsafe steps in the checked part */
};

struct resolved {
    int dir;        /* O_PATH: the directory that holds NAME */
    char *name;     /* what the path names in DIR ("." for a directory itself) */
    gint64 changed; /* the latest change time (ns, mtime or ctime) of the
                     * directories and links met in the checked part, and
                     * of what NAME names if it is there */
};

/* Resolves PATH a component at a time below the root directory ROOT_FD, as
 * if ROOT_FD were "/": absolute symbolic links start again there, and ".."
 * never climbs above it.  A ROOT_FD of -1 is the machine's root, and then a
 * relative PATH starts at the working directory.  The part of PATH from its
 * component FIRST_CHECKED on (G_MAXUINT: none), and whatever links lead to
 * from there, is checked: its change times are taken, and with
 * RESOLVE_SAFE a step from a directory or link owned by a user other than
 * root onto an inode owned by another is refused (-EPERM, *REFUSAL saying
 * which, with both owners).  What the path names need not be there, unless
 * a link names it.  Returns 0, with OUT to close and free, or -errno. */
int resolve_path(int root_fd, const char *path, guint first_checked, guint flags, resolved *out,
                 char **refusal);

/* Opens PATH below ROOT_FD, resolved as above with links followed, as the
 * library opens its file: only a regular file, in the same way; as
 * with_errno.  Without a root (-1), the kernel resolves PATH, as for the
 * library. */
int open_regular_file_in_root(int root_fd, const char *path, gsize *size);

/* Opens the directory DIR below ROOT_FD, as above, to list. */
int open_directory_in_root(int root_fd, const char *path);

/* check's rules (check.cpp): what makes a file mean something other than it
 * looks like. */

/* Called with each warning: the line it is about and what it says. */
typedef void (*check_warn_fn)(void *user, guint line, const char *message);

/* Checks BYTES[0, LEN), a whole file as the library reads it, line by
 * line, giving each warning to WARN, and stores in *N_SETTINGS how many
 * settings the library would hold.  FALSE, errno ENOMEM, when memory ran
 * short. */
gboolean check_file_bytes(const char *bytes, gsize len, check_warn_fn warn, void *user, gsize *n_settings);

#endif /* ZUPACKAGE_TOOL_H */
