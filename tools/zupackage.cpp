/* SPDX-License-Identifier: MIT */
/* zupackage: shows, reads and checks package settings with the library's
 * own reader, so that what it says is what an application would get, and
 * changes them so that the library reads back what was meant.  This is the
 * command line: one table of commands, each row with its contract (the
 * operands and options it takes, whether it writes), from which dispatch,
 * the checks of the operands and help are all made. */
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>

#include "zupackage-tool.h"
#include "zupackage.h"

/* Where GLib stores the options it parses. */
static struct {
    char *file;
    char *root;
    gboolean null;
    gboolean quiet;
    gboolean stale;
    gboolean help;
    gboolean version;
    gboolean json;
    gboolean dry_run;
    gboolean empty;
    char *name;
    GPtrArray *change_keys;   /* run's --set and --unset, in order: keys */
    GPtrArray *change_values; /* and values, NULL for --unset */
    char **operands;
} opt;

static int command_help(const invocation &in);

/* What a command takes, as its row says. */
enum {
    APP_OR_FILE = 1 << 0,  /* its first operand names the application whose package.conf it
                            * reads or writes, or --file names the file instead */
    WRITES = 1 << 1,       /* and it writes that file */
    TAKES_ROOT = 1 << 2,   /* --root */
    RUNS_PROGRAM = 1 << 3, /* it becomes a program, whose statuses it keeps clear of: its own
                            * failures, usage errors among them, are 125, as env(1)'s */
};

/* The states that a command's help lists, from their tables. */
enum { STATES_OF_FILES = 1, STATES_OF_PROCESSES = 2 };

/* The operands of a command after the application, at most: any number. */
static constexpr int ANY = -1;

struct command {
    const char *name;
    const char *parameters; /* as the usage line shows them */
    const char *summary;    /* its line in "zupackage --help" */
    const char *description;
    guint takes;
    int states;       /* which states its help lists: 0 none, STATES_OF_FILES, STATES_OF_PROCESSES */
    int min_operands; /* besides the application */
    int max_operands;
    const GOptionEntry *entries[2];
    int (*run)(const invocation &in);
};

static const GOptionEntry READ_FILE_ENTRIES[] = {
    {"file", 'f', 0, G_OPTION_ARG_FILENAME, &opt.file, "Read FILE (\"-\": standard input), not APP's file",
     "FILE"},
    {"root", 'r', 0, G_OPTION_ARG_FILENAME, &opt.root,
     "Read APP's file in the image DIR, as the device would", "DIR"},
    {}, /* the end */
};

static const GOptionEntry WRITE_FILE_ENTRIES[] = {
    {"file", 'f', 0, G_OPTION_ARG_FILENAME, &opt.file, "Write FILE instead of APP's file", "FILE"},
    {"root", 'r', 0, G_OPTION_ARG_FILENAME, &opt.root,
     "Write APP's file in the image DIR, as the device would", "DIR"},
    {}, /* the end */
};

static const GOptionEntry LIST_ENTRIES[] = {
    {"null", 'z', 0, G_OPTION_ARG_NONE, &opt.null, "Print raw KEY=VALUE records, each ended by NUL", nullptr},
    {"json", 0, 0, G_OPTION_ARG_NONE, &opt.json, "Print one JSON document", nullptr},
    {}, /* the end */
};

static const GOptionEntry DRY_RUN_ENTRIES[] = {
    {"dry-run", 0, 0, G_OPTION_ARG_NONE, &opt.dry_run,
     "Show the diff and who would turn stale; change nothing", nullptr},
    {}, /* the end */
};

static const GOptionEntry DIFF_ENTRIES[] = {
    {"root", 'r', 0, G_OPTION_ARG_FILENAME, &opt.root, "Read both in the image DIR, as the device would",
     "DIR"},
    {"json", 0, 0, G_OPTION_ARG_NONE, &opt.json, "Print one JSON document", nullptr},
    {}, /* the end */
};

static const GOptionEntry CHECK_ENTRIES[] = {
    {"quiet", 'q', 0, G_OPTION_ARG_NONE, &opt.quiet, "Print nothing; set the exit status only", nullptr},
    {"root", 'r', 0, G_OPTION_ARG_FILENAME, &opt.root,
     "Check APPs (else all) of the image DIR, as the device would", "DIR"},
    {}, /* the end */
};

static const GOptionEntry APPS_ENTRIES[] = {
    {"null", 'z', 0, G_OPTION_ARG_NONE, &opt.null,
     "Print the names alone, each ended by a NUL byte, unescaped", nullptr},
    {"root", 'r', 0, G_OPTION_ARG_FILENAME, &opt.root,
     "List the applications of DIR (an image's root file system)", "DIR"},
    {"json", 0, 0, G_OPTION_ARG_NONE, &opt.json, "Print one JSON document", nullptr},
    {}, /* the end */
};

static const GOptionEntry PS_ENTRIES[] = {
    {"stale", 0, 0, G_OPTION_ARG_NONE, &opt.stale,
     "Only those that may hold old settings: stale, gone, unknown", nullptr},
    {"json", 0, 0, G_OPTION_ARG_NONE, &opt.json, "Print one JSON document", nullptr},
    {}, /* the end */
};

/* Takes --set KEY=VALUE and --unset KEY in the order given. */
static void add_run_change(char *key, char *value)
{
    if (opt.change_keys == nullptr) {
        opt.change_keys = g_ptr_array_new_with_free_func(g_free);
        opt.change_values = g_ptr_array_new_with_free_func(g_free);
    }
    g_ptr_array_add(opt.change_keys, key);
    g_ptr_array_add(opt.change_values, value);
}

static gboolean take_set(const char *, const char *value, gpointer, GError **error)
{
    const char *equals = strchr(value, '=');
    if (equals == nullptr) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--set takes KEY=VALUE, not \"%s\"",
                    value);
        return FALSE;
    }
    add_run_change(g_strndup(value, static_cast<gsize>(equals - value)), g_strdup(equals + 1));
    return TRUE;
}

static gboolean take_unset(const char *, const char *value, gpointer, GError **)
{
    add_run_change(g_strdup(value), nullptr);
    return TRUE;
}

static const GOptionEntry RUN_ENTRIES[] = {
    {"file", 'f', 0, G_OPTION_ARG_FILENAME, &opt.file, "Start from FILE (\"-\": standard input)", "FILE"},
    {"empty", 0, 0, G_OPTION_ARG_NONE, &opt.empty, "Start from no settings", nullptr},
    {"set", 's', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(take_set),
     "Then set KEY to VALUE", "KEY=VALUE"},
    {"unset", 'u', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(take_unset),
     "Then remove KEY", "KEY"},
    {"name", 'n', 0, G_OPTION_ARG_FILENAME, &opt.name, "The application (else PROGRAM's name)", "APP"},
    {}, /* the end */
};

/* What every command takes: --help, and its operands. */
static const GOptionEntry COMMON_ENTRIES[] = {
    {"help", 'h', 0, G_OPTION_ARG_NONE, &opt.help, "Show this help and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &opt.operands, nullptr, nullptr},
    {}, /* the end */
};

static const command COMMANDS[] = {
    {"get",
     "APP KEY",
     "print one setting of the application APP",
     "Prints the value of KEY and a line feed, raw, as the library gives it to\n"
     "the application APP (\"zupackage list\" shows values escaped). Exit status 1\n"
     "if it is not set. With --file, give KEY alone.",
     APP_OR_FILE | TAKES_ROOT,
     0,
     1,
     1,
     {READ_FILE_ENTRIES},
     command_get},
    {"list",
     "APP",
     "print every setting of APP",
     "Prints every setting of the application APP, one KEY=VALUE line each,\n"
     "sorted by key, with what a terminal would act on or hide escaped (\\r, \\t,\n"
     "\\e, \\xNN, \\uXXXX, \\\\). With --file, give no APP.",
     APP_OR_FILE | TAKES_ROOT,
     0,
     0,
     0,
     {READ_FILE_ENTRIES, LIST_ENTRIES},
     command_list},
    {"check",
     "[FILE]...",
     "report what makes files mean something else",
     "Reads each FILE (\"-\": standard input), or with --root the package.conf of\n"
     "each APP named; with none, that of every application of the device (or\n"
     "of the image); with the library's rules, and reports, one line each, what\n"
     "makes it mean something other than it looks like, and how many settings\n"
     "the library would hold. Exit status 1 if anything was found.",
     TAKES_ROOT,
     0,
     0,
     ANY,
     {CHECK_ENTRIES},
     command_check},
    {"set",
     "APP KEY VALUE [KEY VALUE]...",
     "set KEYs of APP in its package.conf",
     "Sets each KEY to its VALUE in the package.conf of the application APP, so\n"
     "that the library reads back exactly VALUE: the lines that set KEY become\n"
     "one KEY=VALUE line, at the place of the last of them, or after the last\n"
     "line; every other line stays as it was. All of them go into one new file\n"
     "(synced, read back, renamed into place, under a lock); what no line could\n"
     "hold refuses the whole call (status 2); the same bytes again write\n"
     "nothing. The file's owner, group, mode and extended attributes are kept,\n"
     "or the write refused; a symbolic link stays and its target is written,\n"
     "unless a link or directory of one user leads to another's file. With\n"
     "--file, give KEY VALUE... alone. Options end at the first operand.",
     APP_OR_FILE | WRITES | TAKES_ROOT,
     0,
     2,
     ANY,
     {WRITE_FILE_ENTRIES, DRY_RUN_ENTRIES},
     command_set},
    {"unset",
     "APP KEY [KEY]...",
     "remove every line that sets a KEY of APP",
     "Removes every line that sets each KEY from the package.conf of the\n"
     "application APP, in one new file, as set writes. Exit status 1 if no line\n"
     "set any of them.",
     APP_OR_FILE | WRITES | TAKES_ROOT,
     0,
     1,
     ANY,
     {WRITE_FILE_ENTRIES, DRY_RUN_ENTRIES},
     command_unset},
    {"diff",
     "OLD NEW",
     "show the settings that two files give apart",
     "Prints each setting that the library reads differently from the files OLD\n"
     "and NEW (\"-\": standard input; with --root, paths in the image), sorted by\n"
     "key: -KEY=VALUE as OLD gives it, +KEY=VALUE as NEW does, escaped as list\n"
     "escapes them. Quotes, comments and order that read the same make no\n"
     "difference. Exit status 0 for the same settings, 1 for different ones, 2\n"
     "if a file cannot be read, as diff(1).",
     TAKES_ROOT,
     0,
     2,
     2,
     {DIFF_ENTRIES},
     command_diff},
    {"apps",
     "",
     "list the applications and their files",
     "Prints every package directory, sorted, and its package.conf's state, a\n"
     "tab apart. Exit status 2 if one does not answer. The states:",
     TAKES_ROOT,
     STATES_OF_FILES,
     0,
     0,
     {APPS_ENTRIES},
     command_apps},
    {"ps",
     "",
     "list the processes that use the library",
     "Prints every running process that has libzupackage.so.1 loaded: its PID,\n"
     "its application name (the one the library used), the state of its\n"
     "settings, its systemd unit and its unit in a user's manager (\"-\" for\n"
     "none), a tab apart. A process is judged by what its library read, held\n"
     "against what its package.conf gives now; one whose record cannot be read\n"
     "by the times of its file (said on standard error). Exit status 0 if it\n"
     "lists a process, 1 if none, as pgrep. The states:",
     0,
     STATES_OF_PROCESSES,
     0,
     0,
     {PS_ENTRIES},
     command_ps},
    {"run",
     "PROGRAM [ARG]...",
     "run PROGRAM with settings of your choosing",
     "Runs PROGRAM in a mount namespace of its own, in which the package.conf of\n"
     "its application (--name, or PROGRAM's last component) is a new read-only\n"
     "file: the device's (--file's, none with --empty) with each --set and\n"
     "--unset made in order, read back before PROGRAM starts. For anyone but\n"
     "root in a user namespace, the caller's user and group mapped to\n"
     "themselves: PROGRAM runs as the caller, with no capability. run becomes\n"
     "PROGRAM, whose exit status it is; 125 if run fails, 126 if PROGRAM cannot\n"
     "be run, 127 if it is not found. Options end at PROGRAM.",
     RUNS_PROGRAM,
     0,
     1,
     ANY,
     {RUN_ENTRIES},
     command_run},
    {"help",
     "[COMMAND]",
     "show the help of zupackage or a command",
     "Shows the help of COMMAND.",
     0,
     0,
     0,
     1,
     {},
     command_help},
};

static const command *find_command(const char *name)
{
    for (const command &c : COMMANDS)
        if (strcmp(name, c.name) == 0)
            return &c;
    return nullptr;
}

/* Says that NAME is no command; the status. */
static int unknown_command(const char *name)
{
    say(stderr, "zupackage: unknown command \"%s\"", name);
    say(stderr, "Try \"zupackage --help\".");
    return STATUS_TROUBLE;
}

/* A command's option context, with its summary and entries. */
static GOptionContext *command_context(const command &c)
{
    GOptionContext *context = g_option_context_new(c.parameters);
    /* Help is printed here, so that a failed write is seen, not by GLib. */
    g_option_context_set_help_enabled(context, FALSE);
    /* Options end at the first operand (POSIX's utility guideline 9): a
     * value that came from elsewhere is never taken for an option. */
    g_option_context_set_strict_posix(context, TRUE);
    g_autoptr(GString) description = g_string_new(c.description);
    if (c.states != 0)
        append_state_help(description, c.states == STATES_OF_PROCESSES);
    g_option_context_set_summary(context, description->str);
    for (const GOptionEntry *entries : c.entries)
        if (entries != nullptr)
            g_option_context_add_main_entries(context, entries, nullptr);
    g_option_context_add_main_entries(context, COMMON_ENTRIES, nullptr);
    return context;
}

/* Prints the help of CONTEXT; the status. */
static int print_help(GOptionContext *context)
{
    g_autofree char *help = g_option_context_get_help(context, TRUE, nullptr);
    (void)fputs(help, stdout); /* a failed write shows in flush_output */
    return flush_output() ? STATUS_OK : STATUS_TROUBLE;
}

/* "NAME PARAMETERS", as the help lists a command. */
static char *usage_of(const command &c)
{
    return c.parameters[0] != '\0' ? g_strconcat(c.name, " ", c.parameters, nullptr) : g_strdup(c.name);
}

/* The commands, a line each with what they do, from the table. */
static GString *command_list(void)
{
    int width = 0;
    for (const command &c : COMMANDS) {
        g_autofree char *usage = usage_of(c);
        width = MAX(width, static_cast<int>(strlen(usage)));
    }
    GString *list = g_string_new("Commands:\n");
    for (const command &c : COMMANDS) {
        g_autofree char *usage = usage_of(c);
        g_string_append_printf(list, "  %-*s  %s\n", width, usage, c.summary);
    }
    return list;
}

/* The help of zupackage itself, its commands listed from the table. */
static int print_main_help(GOptionContext *context)
{
    g_autoptr(GString) commands = command_list();
    g_autoptr(GString) summary =
        g_string_new("Shows, reads, checks and changes package settings as libzupackage reads them.\n\n");
    g_string_append(summary, commands->str);
    g_string_append(summary, "\n\"zupackage help COMMAND\" shows a command's options.");
    g_option_context_set_summary(context, summary->str);
    return print_help(context);
}

static const GOptionEntry MAIN_ENTRIES[] = {
    {"help", 'h', 0, G_OPTION_ARG_NONE, &opt.help, "Show this help and exit", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &opt.version, "Print the version and exit", nullptr},
    {}, /* the end */
};

static GOptionContext *main_context(void)
{
    GOptionContext *context = g_option_context_new("COMMAND [ARGS...]");
    g_option_context_set_help_enabled(context, FALSE);
    g_option_context_set_strict_posix(context, TRUE);
    g_option_context_add_main_entries(context, MAIN_ENTRIES, nullptr);
    return context;
}

static int command_help(const invocation &in)
{
    g_set_prgname("zupackage");
    if (in.n_operands == 0) {
        g_autoptr(GOptionContext) context = main_context();
        return print_main_help(context);
    }
    const command *c = find_command(in.operands[0]);
    if (c == nullptr)
        return unknown_command(in.operands[0]);
    g_autofree char *prgname = g_strdup_printf("zupackage %s", c->name);
    g_set_prgname(prgname);
    g_autoptr(GOptionContext) context = command_context(*c);
    return print_help(context);
}

/* Whether ENTRY takes a value. */
static gboolean takes_value(const GOptionEntry &entry)
{
    return entry.arg != G_OPTION_ARG_NONE;
}

/* The entry of C that takes a value and is named by the option A ("-x",
 * "--name"), or NULL. */
static const GOptionEntry *value_entry(const command &c, const char *a)
{
    for (const GOptionEntry *entries : c.entries)
        for (const GOptionEntry *e = entries; e != nullptr && e->long_name != nullptr; e++) {
            if (!takes_value(*e))
                continue;
            if (a[1] == '-' ? strcmp(a + 2, e->long_name) == 0 : a[1] == e->short_name && a[2] == '\0')
                return e;
        }
    return nullptr;
}

/* Parses CONTEXT's options out of ARGS; FALSE (having said why) on a
 * usage error. */
static gboolean parse(GOptionContext *context, GStrv *args)
{
    g_autoptr(GError) error = nullptr;
    if (g_option_context_parse_strv(context, args, &error))
        return TRUE;
    usage_error(error->message); /* it names the option as given: escaped, as all */
    return FALSE;
}

/* ARGV (a command's, from its name on), copied, with a short option and
 * its value given as one word ("-rDIR") split in two, as getopt takes them
 * and GLib does not, up to the first operand. */
static GStrv split_short_values(const command &c, int argc, char **argv)
{
    GPtrArray *builder = g_ptr_array_new();
    int i = 0;
    g_ptr_array_add(builder, g_strdup(argv[i++]));
    for (; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '-' || strcmp(a, "--") == 0 || strcmp(a, "-") == 0)
            break;
        const char flag[3] = {'-', a[1], '\0'};
        if (a[1] != '-' && a[2] != '\0' && value_entry(c, flag) != nullptr) {
            g_ptr_array_add(builder, g_strdup(flag));
            g_ptr_array_add(builder, g_strdup(a + 2));
        } else {
            g_ptr_array_add(builder, g_strdup(a));
            /* An option's value is no operand. */
            if (strchr(a, '=') == nullptr && value_entry(c, a) != nullptr && i + 1 < argc)
                g_ptr_array_add(builder, g_strdup(argv[++i]));
        }
    }
    for (; i < argc; i++)
        g_ptr_array_add(builder, g_strdup(argv[i]));
    g_ptr_array_add(builder, nullptr);
    return reinterpret_cast<GStrv>(g_ptr_array_free(builder, FALSE));
}

/* The status of C's own failures. */
static int trouble_of(const command &c)
{
    return (c.takes & RUNS_PROGRAM) != 0 ? STATUS_RUN_FAILED : STATUS_TROUBLE;
}

/* Says MESSAGE and how to get help; the status of C's usage errors. */
static int usage_error_of(const command &c, const char *message)
{
    (void)usage_error(message);
    return trouble_of(c);
}

/* Runs C with what was parsed, once its contract holds: the operands it
 * takes, --file or --root but not both, an application name the library
 * would use, the root opened and its file found.  The exit status. */
static int dispatch(const command &c)
{
    char **operands = opt.operands != nullptr ? opt.operands : static_cast<char **>(nullptr);
    int n = opt.operands != nullptr ? static_cast<int>(g_strv_length(opt.operands)) : 0;
    const char *app = nullptr;
    if ((c.takes & APP_OR_FILE) != 0) {
        if (opt.file != nullptr && opt.root != nullptr)
            return usage_error_of(c, "--file and --root do not go together");
        if ((c.takes & WRITES) != 0 && opt.file != nullptr && strcmp(opt.file, "-") == 0)
            return usage_error_of(c, "standard input cannot be written (--file -)");
        if (opt.file == nullptr) {
            if (n == 0)
                return usage_error_of(c, "too few arguments");
            app = operands[0];
            operands++;
            n--;
        }
    }
    if (n < c.min_operands)
        return usage_error_of(c, "too few arguments");
    if (c.max_operands != ANY && n > c.max_operands)
        return usage_error_of(c, "too many arguments");
    if (app != nullptr && !check_app_name(app))
        return trouble_of(c);
    g_auto(owned_fd) root_fd = (c.takes & TAKES_ROOT) != 0 && opt.root != nullptr ? open_root(opt.root) : -1;
    if ((c.takes & TAKES_ROOT) != 0 && opt.root != nullptr && root_fd < 0)
        return STATUS_TROUBLE;
    g_autoptr(GPtrArray) no_changes = g_ptr_array_new();
    if (opt.null && opt.json)
        return usage_error_of(c, "-z and --json do not go together");
    invocation in = {opt.file,
                     opt.root,
                     root_fd,
                     opt.null,
                     opt.quiet,
                     opt.stale,
                     opt.json,
                     opt.dry_run,
                     opt.empty,
                     opt.name,
                     opt.change_keys != nullptr ? opt.change_keys : no_changes,
                     opt.change_values != nullptr ? opt.change_values : no_changes,
                     {},
                     operands,
                     n};
    if ((c.takes & APP_OR_FILE) != 0)
        set_target(&in.file_target, app, opt.file, opt.root, root_fd);
    const int status = c.run(in);
    clear_target(&in.file_target);
    return status;
}

int main(int argc, char **argv)
{
    /* GLib's messages and help in the user's language; settings themselves
     * are bytes, never converted. */
    (void)setlocale(LC_ALL, ""); /* without a locale, GLib keeps to C */
    g_set_prgname("zupackage");
    if (argc < 2 || argv[1][0] == '-') {
        /* Before the command is known, only --help and --version. */
        g_autoptr(GOptionContext) context = main_context();
        g_auto(GStrv) args = g_strdupv(argv);
        if (!parse(context, &args))
            return STATUS_TROUBLE;
        if (opt.help)
            return print_main_help(context);
        if (opt.version) {
            printf("zupackage %d.%d.%d\n", ZUPACKAGE_VERSION_MAJOR, ZUPACKAGE_VERSION_MINOR,
                   ZUPACKAGE_VERSION_MICRO);
            return flush_output() ? STATUS_OK : STATUS_TROUBLE;
        }
        if (g_strv_length(args) < 2) {
            say(stderr, "zupackage: no command given");
            g_autoptr(GString) commands = command_list();
            (void)fputs(commands->str, stderr);
            say(stderr, "Try \"zupackage --help\".");
            return STATUS_TROUBLE;
        }
        return usage_error("unknown command");
    }

    const command *c = find_command(argv[1]);
    if (c == nullptr)
        return unknown_command(argv[1]);
    g_autofree char *prgname = g_strdup_printf("zupackage %s", c->name);
    g_set_prgname(prgname);
    g_autoptr(GOptionContext) context = command_context(*c);
    /* The command's own arguments start after its name. */
    g_auto(GStrv) args = split_short_values(*c, argc - 1, argv + 1);
    if (!parse(context, &args))
        return trouble_of(*c);
    if (opt.help)
        return print_help(context);
    return dispatch(*c);
}
