/* SPDX-License-Identifier: MIT */
/* zupackage: shows, reads and checks package settings with the library's
 * own reader, so that what it says is what an application would get, and
 * changes them so that the library reads back what was meant.  This
 * is the command line: one table of commands gives dispatch and help alike. */
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>

#include "zupackage-tool.h"

/* Where GLib stores the options it parses; a command gets them as options. */
static struct {
    char *file;
    char *root;
    gboolean null;
    gboolean quiet;
    gboolean stale;
    gboolean help;
    gboolean version;
    char **operands;
} opt;

static options parsed_options(void)
{
    const int n = opt.operands != nullptr ? static_cast<int>(g_strv_length(opt.operands)) : 0;
    return {opt.file, opt.root, opt.null, opt.quiet, opt.stale, opt.operands, n};
}

static int command_help(const options &o);

/* The table of commands. */

static const GOptionEntry kFileEntries[] = {
    {"file", 'f', 0, G_OPTION_ARG_FILENAME, &opt.file, "Read FILE instead of the application's package.conf",
     "FILE"},
    {"root", 'r', 0, G_OPTION_ARG_FILENAME, &opt.root,
     "Read the application's package.conf in DIR as the device would (an image's root file system)", "DIR"},
    {}, /* the end */
};

static const GOptionEntry kListEntries[] = {
    {"null", 'z', 0, G_OPTION_ARG_NONE, &opt.null,
     "Print raw KEY=VALUE records, each ended by a NUL byte, unescaped", nullptr},
    {}, /* the end */
};

static const GOptionEntry kCheckEntries[] = {
    {"quiet", 'q', 0, G_OPTION_ARG_NONE, &opt.quiet, "Print nothing; set the exit status only", nullptr},
    {"root", 'r', 0, G_OPTION_ARG_FILENAME, &opt.root,
     "Check the applications' package.conf in DIR as the device would read them (every application's when "
     "none is named)",
     "DIR"},
    {}, /* the end */
};

static const GOptionEntry kAppsEntries[] = {
    {"null", 'z', 0, G_OPTION_ARG_NONE, &opt.null,
     "Print the names alone, each ended by a NUL byte, unescaped", nullptr},
    {"root", 'r', 0, G_OPTION_ARG_FILENAME, &opt.root,
     "List the applications of DIR (an image's root file system)", "DIR"},
    {}, /* the end */
};

static const GOptionEntry kPsEntries[] = {
    {"stale", 0, 0, G_OPTION_ARG_NONE, &opt.stale,
     "Show only the processes whose settings are out of date (stale or gone)", nullptr},
    {}, /* the end */
};

/* What every command takes: --help, and its operands. */
static const GOptionEntry kCommonEntries[] = {
    {"help", 'h', 0, G_OPTION_ARG_NONE, &opt.help, "Show this help and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &opt.operands, nullptr, nullptr},
    {}, /* the end */
};

struct Command {
    const char *name;
    const char *parameters; /* as the usage line shows them */
    const char *summary;    /* its line in "zupackage --help" */
    const char *description;
    const GOptionEntry *entries[2];
    int (*run)(const options &o);
};

static const Command kCommands[] = {
    {"get",
     "APP KEY",
     "print one setting of the application APP",
     "Prints the value of KEY and a line feed, raw, as the library gives it to\n"
     "the application APP (\"zupackage list\" shows values escaped). Exit status 1\n"
     "if it is not set. With --file, give KEY alone.",
     {kFileEntries},
     command_get},
    {"list",
     "APP",
     "print every setting of APP",
     "Prints every setting of the application APP, one KEY=VALUE line each,\n"
     "sorted by key, with what a terminal would act on or hide escaped (\\r, \\t,\n"
     "\\e, \\xNN, \\uXXXX, \\\\). With --file, give no APP.",
     {kFileEntries, kListEntries},
     command_list},
    {"check",
     "FILE...",
     "report what makes each file (with --root, APP...) mean something else",
     "Reads each FILE (\"-\": standard input), or with --root the package.conf of\n"
     "each APP named, or of every application, with the library's rules, and\n"
     "reports, one line each, what makes it mean something other than it looks\n"
     "like, and how many settings the library would hold. Exit status 1 if\n"
     "anything was found.",
     {kCheckEntries},
     command_check},
    {"set",
     "APP KEY VALUE",
     "set KEY of APP to VALUE in its package.conf",
     "Sets KEY to VALUE in the package.conf of the application APP, so that the\n"
     "library reads back exactly VALUE: the lines that set KEY become one\n"
     "KEY=VALUE line, at the place of the last of them, or after the last line;\n"
     "every other line stays as it was. What no line could hold is refused\n"
     "(status 2). The file is replaced whole, through a temporary file that is\n"
     "synced and renamed, under a lock; its mode, owner and group are kept, and a\n"
     "symbolic link stays and its target is written. With --file, give KEY\n"
     "VALUE alone.",
     {kFileEntries},
     command_set},
    {"unset",
     "APP KEY",
     "remove every line that sets KEY of APP",
     "Removes every line that sets KEY from the package.conf of the\n"
     "application APP, as set writes. Exit status 1 if no line set it.",
     {kFileEntries},
     command_unset},
    {"apps",
     "",
     "list the applications and the state of their package.conf",
     "Prints every package directory, sorted, and its package.conf's state: its\n"
     "number of settings, \"no package.conf\", \"not a regular file\" or \"not\n"
     "readable\", a tab apart.",
     {kAppsEntries},
     command_apps},
    {"ps",
     "",
     "list the processes that use the library, and whether their settings are stale",
     "Prints every running process that has libzupackage.so.1 loaded: its PID,\n"
     "its application name (as the library takes it) and its settings' state,\n"
     "a tab apart: \"fresh\", \"stale\" (its package.conf, as that process sees\n"
     "it, changed after the process started: restart it to read the change),\n"
     "\"gone\" (there is no package.conf now) or \"unknown\".",
     {kPsEntries},
     command_ps},
    {"help",
     "[COMMAND]",
     "show the help of zupackage or of a command",
     "Shows the help of COMMAND.",
     {},
     command_help},
};

static const Command *find_command(const char *name)
{
    for (const Command &command : kCommands)
        if (strcmp(name, command.name) == 0)
            return &command;
    return nullptr;
}

/* A command's option context, with its summary and entries. */
static GOptionContext *command_context(const Command &command)
{
    GOptionContext *context = g_option_context_new(command.parameters);
    /* Help is printed here, so that a failed write is seen, not by GLib. */
    g_option_context_set_help_enabled(context, FALSE);
    /* Options end at the first operand (POSIX's utility guideline 9): a
     * value that came from elsewhere is never taken for an option. */
    g_option_context_set_strict_posix(context, TRUE);
    g_option_context_set_summary(context, command.description);
    for (const GOptionEntry *entries : command.entries)
        if (entries != nullptr)
            g_option_context_add_main_entries(context, entries, nullptr);
    g_option_context_add_main_entries(context, kCommonEntries, nullptr);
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
static char *usage_of(const Command &command)
{
    return command.parameters[0] != '\0' ? g_strconcat(command.name, " ", command.parameters, nullptr)
                                         : g_strdup(command.name);
}

/* The help of zupackage itself, its commands listed from the table. */
static int print_main_help(GOptionContext *context)
{
    int width = 0;
    for (const Command &command : kCommands) {
        g_autofree char *usage = usage_of(command);
        width = MAX(width, static_cast<int>(strlen(usage)));
    }
    g_autoptr(GString) summary =
        g_string_new("Shows, reads, checks and changes package settings as libzupackage "
                     "reads them.\n\nCommands:\n");
    for (const Command &command : kCommands) {
        g_autofree char *usage = usage_of(command);
        g_string_append_printf(summary, "  %-*s  %s\n", width, usage, command.summary);
    }
    g_string_append(summary, "\n\"zupackage help COMMAND\" shows a command's options.");
    g_option_context_set_summary(context, summary->str);
    return print_help(context);
}

static const GOptionEntry kMainEntries[] = {
    {"help", 'h', 0, G_OPTION_ARG_NONE, &opt.help, "Show this help and exit", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &opt.version, "Print the version and exit", nullptr},
    {}, /* the end */
};

static GOptionContext *main_context(void)
{
    GOptionContext *context = g_option_context_new("COMMAND [ARGS...]");
    g_option_context_set_help_enabled(context, FALSE);
    g_option_context_set_strict_posix(context, TRUE);
    g_option_context_add_main_entries(context, kMainEntries, nullptr);
    return context;
}

static int command_help(const options &o)
{
    if (o.n_operands > 1)
        return usage_error("too many arguments");
    g_set_prgname("zupackage");
    if (o.n_operands == 0) {
        g_autoptr(GOptionContext) context = main_context();
        return print_main_help(context);
    }
    const Command *command = find_command(o.operands[0]);
    if (command == nullptr) {
        say(stderr, "zupackage: unknown command \"%s\"", o.operands[0]);
        say(stderr, "Try \"zupackage --help\".");
        return STATUS_TROUBLE;
    }
    g_autofree char *prgname = g_strdup_printf("zupackage %s", command->name);
    g_set_prgname(prgname);
    g_autoptr(GOptionContext) context = command_context(*command);
    return print_help(context);
}

/* Parses CONTEXT's options; FALSE (having said why) on a usage error. */
static gboolean parse(GOptionContext *context, int *argc, char ***argv)
{
    g_autoptr(GError) error = nullptr;
    if (g_option_context_parse(context, argc, argv, &error))
        return TRUE;
    usage_error(error->message); /* it names the option as given: escaped, as all */
    return FALSE;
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
        if (!parse(context, &argc, &argv))
            return STATUS_TROUBLE;
        if (opt.help)
            return print_main_help(context);
        if (opt.version) {
            printf("zupackage %s\n", ZUPACKAGE_VERSION);
            return flush_output() ? STATUS_OK : STATUS_TROUBLE;
        }
        return usage_error(argc < 2 ? "no command given" : "unknown command");
    }

    const Command *command = find_command(argv[1]);
    if (command == nullptr) {
        say(stderr, "zupackage: unknown command \"%s\"", argv[1]);
        say(stderr, "Try \"zupackage --help\".");
        return STATUS_TROUBLE;
    }
    g_autofree char *prgname = g_strdup_printf("zupackage %s", command->name);
    g_set_prgname(prgname);
    g_autoptr(GOptionContext) context = command_context(*command);
    /* The command's own arguments start after its name. */
    int command_argc = argc - 1;
    char **command_argv = argv + 1;
    if (!parse(context, &command_argc, &command_argv))
        return STATUS_TROUBLE;
    if (opt.help)
        return print_help(context);
    return command->run(parsed_options());
}
