/* SPDX-License-Identifier: MIT */
/* What the parts of the zupackage command share: what a command is run
 * with, printing what came from outside, the states of a settings file,
 * finding and opening it below a root, and check's rules.
 *
 * Names, as in the library (names say what a thing is):
 * - types, functions and variables in lower_snake_case: struct command,
 *   struct target, enum file_state; no CamelCase;
 * - constants and enumerators in UPPER_SNAKE_CASE: COMMANDS, STATUS_OK,
 *   FILE_MISSING;
 * - a settings_table is a "table": table_of_file reads one from a
 *   descriptor, table_of_bytes from memory, read_target_table a command's
 *   file, saying why not;
 * - a function that says why it failed (it prints "zupackage: NAME: why")
 *   says so in its comment; one that does not leaves errno set, or
 *   answers a negative errno as the library does. */
#ifndef ZUPACKAGE_TOOL_H
#define ZUPACKAGE_TOOL_H

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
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
 * it can still say why something failed; -1 is no descriptor to close. */
typedef int owned_fd;
static inline void close_keeping_errno(int fd)
{
    if (fd < 0)
        return;
    const int error = errno;
    close(fd);
    errno = error;
}
G_DEFINE_AUTO_CLEANUP_FREE_FUNC(owned_fd, close_keeping_errno, -1)

/* Exit statuses, as grep and git config give them; and run's, which are
 * the program's own, or env(1)'s for what keeps it from running. */
enum {
    STATUS_OK = 0,
    STATUS_NOT_SET = 1,      /* the setting is not there, or check found problems */
    STATUS_TROUBLE = 2,      /* a usage error, or a file that cannot be read */
    STATUS_RUN_FAILED = 125, /* run itself failed */
    STATUS_CANNOT_RUN = 126, /* the program cannot be run */
    STATUS_NOT_FOUND = 127,  /* the program is not found */
};

/* The file a command reads or writes, as the dispatcher found it from its
 * operands and options: an application's package.conf (below --root), or
 * --file's (standard input for "-"). */
struct target {
    const char *app; /* NULL with --file */
    char *path;      /* what to resolve: --file's, or PACKAGES_DIR/APP/package.conf */
    char *shown;     /* its name for messages: --file's as given, or below --root */
    int root;        /* --root, open (-1: none) */
    gboolean standard_input;
};

/* What a command is run with (zupackage.cpp): its options as parsed, its
 * file where it has one, and its operands after the application. */
struct invocation {
    const char *file;
    const char *root;
    int root_fd; /* --root, open, for a command that takes it (-1: none) */
    gboolean null;
    gboolean quiet;
    gboolean stale;
    gboolean json;            /* list, apps, ps, diff: one JSON document */
    gboolean dry_run;         /* set, unset: show the change, make none */
    gboolean empty;           /* run: start from no settings */
    const char *name;         /* run: the application, if given */
    GPtrArray *change_keys;   /* run: each --set's and --unset's key, in order */
    GPtrArray *change_values; /* and --set's value, or NULL for --unset */
    target file_target;       /* for a command that reads or writes one file */
    char **operands;          /* NULL-terminated */
    int n_operands;
};

/* TABLE's settings as list shows them, sorted by key, appended to OUT: one
 * escaped KEY=VALUE line each, RAW records ended by NUL bytes, or a JSON
 * array of {"key": ..., "value": ...} objects. */
void append_listing(GString *out, const settings_table *table, gboolean raw, gboolean json = FALSE);

/* The commands (read.cpp: get, list, check, apps; write.cpp: set, unset;
 * ps.cpp; run.cpp); each returns its exit status. */
int command_get(const invocation &in);
int command_list(const invocation &in);
int command_check(const invocation &in);
int command_apps(const invocation &in);
int command_set(const invocation &in);
int command_unset(const invocation &in);
int command_ps(const invocation &in);
int command_run(const invocation &in);
int command_diff(const invocation &in);

/* Appends to OUT ps's line for each process that would turn stale once the
 * file at the settings path of APP (of status OLD, NULL where there is
 * none) holds bytes of the digest DIGEST: one that holds what the file
 * gives now, or found none where there is none; their number. */
guint append_would_turn_stale(GString *out, const char *app, const struct stat *old, guint64 digest);

/* Printing (escape.cpp).  Everything printed that came from outside, and
 * every message it is part of, goes through append_escaped, so that no
 * file, name, key or value can rewrite the terminal it is shown on. */

/* Appends BYTES[0, LEN) to OUT with what a terminal would act on, hide or
 * garble escaped: control bytes (\t, \n, \r, \e, else \xNN), DEL, bytes that
 * are not UTF-8 (\xNN), C1 controls and the format characters that reorder
 * or hide text (\uXXXX), and '\' as "\\", so that the escapes are
 * unambiguous.  Printable UTF-8 stays as it is. */
void append_escaped(GString *out, const char *bytes, gsize len);

/* The same, and a space at either end as \x20, so that a key's or a
 * value's blanks at its ends, which are part of it, show. */
void append_escaped_ends(GString *out, const char *bytes, gsize len);

/* BYTES[0, LEN) as a JSON string, in ASCII alone (\uXXXX for the rest), or,
 * when they are not UTF-8, as {"base64": "..."}, which keeps every byte and
 * is told apart from text; appended to OUT.  The _or_null form gives null
 * for BYTES NULL. */
void append_json_string(GString *out, const char *bytes, gsize len);
void append_json_or_null(GString *out, const char *bytes, gsize len);

/* The --json documents are arrays, an item a line: what comes before item
 * INDEX (from 0) after the "[", and what ends an array of COUNT items. */
const char *json_item_start(guint index);
const char *json_array_end(guint count);

/* Formats FORMAT and prints it to STREAM, escaped as a whole, and a line
 * feed: one line whatever the arguments hold. */
void say(FILE *stream, const char *format, ...) G_GNUC_PRINTF(2, 3);

/* Says MESSAGE and how to get help; the usage error status. */
int usage_error(const char *message);

/* Flushes standard output; FALSE (having said so) if anything written to it
 * could not be written. */
gboolean flush_output(void);

/* The states of a settings file (file_state.cpp): what the library would
 * make of it, and so what every part of the command says of it. */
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

/* What apps prints for a file in STATE (not FILE_READ), and what
 * apps --json does (for any STATE). */
const char *apps_word(file_state state);
const char *json_word(file_state state);

/* An address range of another process. */
struct address_range {
    guint64 start;
    guint64 end;
};

/* What the lines of a /proc/PID/maps file, MAPS[0, SIZE), say of the
 * library (ps.cpp): *LOADED when an executable mapping of it is there
 * (loaded, not only mapped), and appended to RANGES (struct address_range)
 * its writable mappings and the anonymous one right after them (its .bss),
 * those that follow one another as one range, since the load record may
 * lie across the end of the file's last page and the .bss. */
void library_maps_in(const char *maps, gsize size, gboolean *loaded, GArray *ranges);

/* The systemd units of a process in the cgroup CGROUP (a path), as
 * sd_pid_get_unit() and sd_pid_get_user_unit() find them (ps.cpp):
 * *SYSTEM_UNIT, the first unit below the slices (a process of a user's
 * manager belongs to user@UID.service, never to a name from inside it),
 * and *USER_UNIT, its unit inside that manager; NULL for none. */
void units_of_cgroup(const char *cgroup, char **system_unit, char **user_unit);

/* What ps makes of a process's settings. */
enum process_state {
    PROCESS_FRESH,   /* its file gives what it read */
    PROCESS_STALE,   /* its file gives other settings, or it found none where there is one now */
    PROCESS_GONE,    /* the file it read is no longer there */
    PROCESS_NONE,    /* it found none, and there is none */
    PROCESS_UNKNOWN, /* it cannot be looked at */
    PROCESS_NO_NAME, /* the library took no name from it */
};

/* What ps prints for a process in STATE. */
const char *process_state_word(process_state state);

/* Whether a process in STATE may hold other settings than its file gives,
 * and is listed by ps --stale. */
gboolean needs_restart(process_state state);

/* Whether ps says on standard error why a process is in STATE. */
gboolean is_explained(process_state state);

/* The states, one line each with what it means, for the help of apps
 * (PROCESSES FALSE) or of ps, appended to OUT. */
void append_state_help(GString *out, gboolean processes);

/* Why a file in STATE cannot be read, for ERROR (an errno, or 0). */
const char *file_state_message(file_state state, int error);

/* Says why SHOWN cannot be read: in STATE, for ERROR (an errno, or 0). */
void say_file_state(const char *shown, file_state state, int error);

/* Finding and opening package.conf files (settings_file.cpp).  The
 * functions that say why they failed print "zupackage: NAME: why". */

/* What the library's openers answer, in the command's terms: FD, or -1
 * with errno set, to 0 for a path that is not a regular file. */
int with_errno(int fd);

/* The file that the library reads for APP: /usr/local/packages/APP/package.conf. */
char *app_settings_path(const char *app);

/* PATH as the command names it below ROOT (NULL: the machine's root). */
char *shown_below_root(const char *root, const char *path);

/* That file as the command names it: below ROOT if it is not NULL. */
char *shown_settings_path(const char *root, const char *app);

/* Whether APP is a name the library would use; if not, says why. */
gboolean check_app_name(const char *app);

/* The root directory ROOT, open to resolve paths in, or -1 (having said why). */
/* (A command without --root passes -1 to the functions that take a root.) */
int open_root(const char *root);

/* Says why opening SHOWN failed: REFUSAL if a step was refused, else as
 * the opener left errno. */
void say_cannot_open(const char *shown, const char *refusal);

/* T for APP (NULL: FILE, --file's) below ROOT_FD (-1: none), as ROOT was
 * given; clear it with clear_target. */
void set_target(target *t, const char *app, const char *file, const char *root, int root_fd);
void clear_target(target *t);

/* The settings of FD, a file of SIZE bytes (SIZE_UNKNOWN for a pipe), read
 * from where it stands with the library's rules into a new table; NULL,
 * with errno set, when it cannot be read to its end. */
settings_table *table_of_file(int fd, gsize size);

/* The settings of BYTES, read with the library's rules, or NULL (errno). */
settings_table *table_of_bytes(const char *bytes, gsize len);

/* F as a source for the library's reader, which keeps answering
 * (keep_answering) as it reads. */
struct settings_source watched_source(struct open_file *f);

/* The settings of T's file, read as the library reads it; NULL, having
 * said why, when it cannot be. */
settings_table *read_target_table(const target &t);

/* FD, a directory open to read, as a stream to list, which owns it from
 * then on; NULL with errno set, FD closed, when FD is -1 or cannot be. */
DIR *list_directory(int fd);

/* The names in the packages directory below ROOT_FD (the root ROOT) that
 * the library would take as application names, sorted bytewise; NULL,
 * having said why, if the directory cannot be read. */
GPtrArray *app_names_in_root(int root_fd, const char *root);

/* Where a path leads (resolve.cpp). */

enum {
    RESOLVE_SAFE = 1 << 0, /* refuse unsafe steps, from the root on */
};

struct resolved {
    owned_fd dir;   /* O_PATH: the directory that holds NAME */
    char *name;     /* what the path names in DIR ("." for a directory itself) */
    owned_fd file;  /* O_PATH: what NAME names, links followed; -1 if it is not there */
    struct stat st; /* its status, if it is there */
    gint64 changed; /* the latest change time (ns, mtime or ctime) of what the walk
                     * met below TIMED_BELOW: directories, links and what NAME names */
    char *refusal;  /* with -EPERM: which step RESOLVE_SAFE refused, naming both owners */
};

/* Closes R's descriptors and frees its strings: g_auto(resolved) r = RESOLVED_NONE. */
static inline void resolved_clear(resolved *r)
{
    close_keeping_errno(g_steal_fd(&r->dir));
    close_keeping_errno(g_steal_fd(&r->file));
    g_clear_pointer(&r->name, g_free);
    g_clear_pointer(&r->refusal, g_free);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(resolved, resolved_clear)
#define RESOLVED_NONE                                                                                        \
    {                                                                                                        \
        -1, nullptr, -1, {}, 0, nullptr                                                                      \
    }

/* T in nanoseconds. */
gint64 nanoseconds(const struct timespec &t);

/* UID as a name and a number, for messages: "alice (1000)", or "user 1000". */
char *owner_name(uid_t uid);

/* Resolves PATH a component at a time below the root directory ROOT_FD, as
 * if ROOT_FD were "/": absolute symbolic links start again there, and ".."
 * never climbs above it; links are followed to the end.  A ROOT_FD of -1
 * is the machine's root, and a relative PATH is taken from the working
 * directory's path, so that the walk starts at the root whatever it is
 * given.  Of what it meets below the directory TIMED_BELOW (NULL: none),
 * and whatever links lead to from there, the change times are taken.
 * With RESOLVE_SAFE a step from a directory or link owned by a user other
 * than root or the caller onto an inode owned by another is refused
 * (-EPERM, OUT's refusal saying which, with both owners).  What the path
 * names need not be there, unless a link names it.  Returns 0, with OUT to
 * clear, or -errno (and only a refusal left in OUT). */
int resolve_path(int root_fd, const char *path, const char *timed_below, guint flags, resolved *out);

/* Opens for reading what R found (R's file, which it gives up), as the
 * library opens its file: only a regular file; as with_errno. */
int open_resolved(resolved *r, gsize *size);

/* Opens PATH below ROOT_FD, resolved safely, as the library opens its
 * file: only a regular file; as with_errno, and for a refused step EPERM
 * with *REFUSAL (to free) saying which. */
int open_settings_file(int root_fd, const char *path, gsize *size, char **refusal);

/* Opens the directory PATH below ROOT_FD, as above, to list. */
int open_directory_in_root(int root_fd, const char *path, char **refusal);

/* Giving up on a file system that does not answer (in_time.cpp). */

/* How long a file system may go without answering: one that never does (a
 * FUSE server that hangs, a lost network share) must not hold the command. */
static constexpr int ANSWER_WAIT_MS = 1000;

/* What run_in_time gives for a child that stopped answering. */
static constexpr int STATUS_UNANSWERED = -1;

/* Runs FN(USER) in a child process, whose standard output and error are
 * this one's, and returns the status it exits with; STATUS_UNANSWERED, the
 * child killed, when it went ANSWER_WAIT_MS without a sign of life
 * (keep_answering), as on a file system that never answers. */
int run_in_time(int (*fn)(void *user), void *user);

/* run_in_time for each of the N USERS, side by side, STATUSES[i] the
 * status of FN(USERS[i]). */
void run_all_in_time(int (*fn)(void *user), void *const *users, int *statuses, guint n);

/* Says, in a child of run_in_time, that it is still getting answers. */
void keep_answering(void);

/* N consecutive numeric fields of /proc/PID/stat from field FIRST (from 1,
 * as proc(5) counts them) into VALUES; FALSE if it cannot be read. */
gboolean proc_stat_fields(const char *pid, int first, int n, gint64 *values);

/* Replacing a file (lock_file.cpp), as git's lock files do: hold_file,
 * write_new_file, then commit_file or rollback_file; held_file_clear lets
 * go of the lock.  Each says why it failed. */
struct held_file {
    int dir;           /* the file's directory, open to read (borrowed) */
    const char *name;  /* the file's name there (borrowed) */
    const char *shown; /* its name for messages (borrowed) */
    uid_t uid;         /* whom a file made there is given to (-1: its maker) */
    gid_t gid;
    char *prefix; /* of the names a writer makes beside it */
    char *lock_name;
    owned_fd lock;   /* the writers' lock, held */
    char *temporary; /* the new file's name until it is committed */
};
void held_file_clear(held_file *h);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(held_file, held_file_clear)
#define HELD_FILE_NONE                                                                                       \
    {                                                                                                        \
        -1, nullptr, nullptr, static_cast<uid_t>(-1), static_cast<gid_t>(-1), nullptr, nullptr, -1, nullptr  \
    }

/* Whether a writer may make names in DIR, where a file SHOWN (in messages)
 * is: not a sticky directory that others may write, and one the caller may
 * write; DIR's status in *ST if it is not NULL.  FALSE, having said why. */
gboolean may_write_in(int dir, const char *shown, struct stat *st = nullptr);

/* Takes the writers' lock of the file NAME in DIR (SHOWN in messages) into
 * H, and clears what killed writers left there.  Refused in a sticky
 * directory that others may write.  FALSE, having said why. */
gboolean hold_file(int dir, const char *name, const char *shown, held_file *h);

/* A new file beside H's, holding BYTES, synced, with the mode, owner,
 * group and extended attributes of OLD (read through OLD_FD), or those of a
 * new file there when OLD is NULL.  Its descriptor, at its start to read it
 * back; -1, having said why and left nothing behind, on any failure. */
int write_new_file(held_file *h, const GByteArray *bytes, const struct stat *old, int old_fd);

/* Renames H's new file into place, if the file there is still OLD (NULL:
 * still none), and syncs the directory.  FALSE, having said why. */
gboolean commit_file(held_file *h, const struct stat *old);

/* Takes H's new file away, if there is one. */
void rollback_file(held_file *h);

/* Writes BYTES to FD, all of them; FALSE with errno set. */
gboolean write_bytes(int fd, const GByteArray *bytes);

/* set's rules (write.cpp). */

/* What keeps KEY, or VALUE, from being written so that the library reads
 * it back as given, or NULL. */
const char *key_problem(const char *key);
const char *value_problem(const char *value);

/* OLD with every line that sets KEY taken out, and for a VALUE (not NULL),
 * "KEY=VALUE" in the place of the last of them, or after the last line;
 * every other line as it was, byte for byte.  *FOUND says whether any line
 * set KEY. */
GByteArray *rewritten(const GByteArray *old, const char *key, const char *value, gboolean *found);

/* A change of settings: keys, each with its value (NULL: removed), in the
 * order given.  SET: set's (else unset's), which says nothing changed when
 * no line set a key. */
struct change_request {
    gboolean set;
    GPtrArray *keys;   /* char *, borrowed */
    GPtrArray *values; /* char * or NULL, borrowed */
};
void change_request_clear(change_request *r);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(change_request, change_request_clear)

/* Adds KEY and VALUE (NULL: remove KEY) to R, unless a line could not
 * hold them as given or KEY is there already.  FALSE, having said why. */
gboolean add_change(change_request *r, const char *key, const char *value);

/* OLD with every change of REQUEST made, one after the other; *ANY_FOUND
 * says whether a line set any of its keys. */
GByteArray *rewritten_all(const GByteArray *old, const change_request &request, gboolean *any_found);

/* The first key whose value AFTER does not give as REQUEST means, set or
 * unset, or as BEFORE gave it when REQUEST does not name it; NULL when
 * every key reads back as meant. */
const char *misread_key(const settings_table *before, const settings_table *after,
                        const change_request &request);

/* All of FD, a file of SIZE bytes (SIZE_UNKNOWN: a pipe), every byte as it
 * is, into *BYTES; FALSE with errno set on a read error, EFBIG past what
 * the library reads. */
gboolean read_all(int fd, gsize size, GByteArray **bytes);

/* A string hash for tables keyed by what came from outside (a file, a
 * process): keyed anew in each run, so that no input can be made of keys
 * that all collide, as they can be for g_str_hash (check.cpp). */
guint keyed_str_hash(gconstpointer key);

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
