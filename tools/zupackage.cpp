/* SPDX-License-Identifier: MIT */
/* zupackage: shows, reads and checks package settings with the library's
 * own reader, so that what it says is what an application would get, and
 * changes them so that the library reads back what was meant.  This is the
 * command line: one table of commands, each row with its contract (the
 * operands it takes, the options it has and which of them do not go
 * together, whether it writes), from which dispatch, the checks of the
 * operands and options, and help are all made. */
#include <locale.h>
#include <stdio.h>
#include <string.h>

#include "commands/commands.h"
#include "device/file_state.h"
#include "device/resolve.h"
#include "output/escape.h"
#include "processes/survey.h"
#include "zupackage.h"

namespace {

/* What a command takes, as its row says. */
enum {
    APP_OR_FILE = 1 << 0,  /* its first operand names the application whose package.conf it
                            * reads or writes, or --file names the file instead */
    WRITES = 1 << 1,       /* and it writes that file */
    TAKES_ROOT = 1 << 2,   /* --root */
    RUNS_PROGRAM = 1 << 3, /* it becomes a program, whose statuses it keeps clear of: its own
                            * failures, usage errors among them, are 125, as env(1)'s */
};

/* The operands of a command after the application, at most: any number. */
constexpr int ANY = -1;

struct command {
    const char *name;
    const char *parameters; /* as the usage line shows them */
    const char *summary;    /* its line in "zupackage --help" */
    const char *description;
    guint takes;
    void (*states)(GString *out); /* the states its help lists, or NULL */
    int min_operands;             /* besides the application */
    int max_operands;
    const char *conflicts; /* options that do not go together: "A B" pairs, ";" apart */
    /* Binds the command's options, checks its contract and runs it (or,
     * with HELP, shows its help); the exit status. */
    int (*start)(const command &c, int argc, char **argv, gboolean help);
};

/* One option of a command's, bound into its options, an O. */
template <typename O> struct option_row {
    const char *long_name;
    char short_name;
    GOptionArg arg;          /* G_OPTION_ARG_NONE (a gboolean), _FILENAME (a string) or _CALLBACK */
    void *(*field)(O &o);    /* where its value goes (NULL for a callback) */
    GOptionArgFunc callback; /* for a callback: given O as its data */
    const char *help;
    const char *arg_description;
};

// NOLINTNEXTLINE(bugprone-macro-parentheses): a type and a member, which no parentheses can hold
#define FIELD(O, member) [](O &o) -> void * { return &o.member; }

/* The status of C's own failures. */
int trouble_of(const command &c)
{
    return (c.takes & RUNS_PROGRAM) != 0 ? STATUS_RUN_FAILED : STATUS_TROUBLE;
}

/* Says MESSAGE and how to get help; the status of C's usage errors. */
int usage_error_of(const command &c, const char *message)
{
    (void)usage_error(message);
    return trouble_of(c);
}

/* Prints the help of CONTEXT; the status. */
int print_help(GOptionContext *context)
{
    emit_begin(nullptr, OUTPUT_TEXT);
    g_autofree char *help = g_option_context_get_help(context, TRUE, nullptr);
    put_out(help, strlen(help));
    return emit_end(STATUS_OK);
}

/* A context for C, with its summary and ENTRIES, the options of O. */
template <typename O> GOptionContext *command_context(const command &c, const GOptionEntry *entries, O *o)
{
    GOptionContext *context = g_option_context_new(c.parameters);
    /* Help is printed here, so that a failed write is seen, not by GLib. */
    g_option_context_set_help_enabled(context, FALSE);
    /* Options end at the first operand (POSIX's utility guideline 9): a
     * value that came from elsewhere is never taken for an option. */
    g_option_context_set_strict_posix(context, TRUE);
    g_autoptr(GString) description = g_string_new(c.description);
    if (c.states != nullptr)
        c.states(description);
    g_option_context_set_summary(context, description->str);
    /* The main group, so that a callback is given the options. */
    GOptionGroup *group = g_option_group_new("main", nullptr, nullptr, o, nullptr);
    g_option_group_add_entries(group, entries);
    g_option_context_set_main_group(context, group);
    return context;
}

/* Whether the option R was given, in O. */
template <typename O> gboolean given(const option_row<O> &r, O &o)
{
    if (r.field == nullptr)
        return FALSE;
    if (r.arg == G_OPTION_ARG_NONE)
        return *static_cast<gboolean *>(r.field(o));
    return *static_cast<char **>(r.field(o)) != nullptr;
}

/* Whether the option R is the one spelled NAME ("-z", "--json"). */
template <typename O> gboolean is_spelled(const option_row<O> &r, const char *name, gsize len)
{
    if (len == 2 && name[0] == '-' && name[1] == r.short_name)
        return TRUE;
    return len > 2 && name[0] == '-' && name[1] == '-' && strlen(r.long_name) == len - 2
           && memcmp(name + 2, r.long_name, len - 2) == 0;
}

/* The first pair of C's conflicts given together in O, as its message, or
 * NULL. */
template <typename O, gsize N> char *conflict_in(const command &c, const option_row<O> (&rows)[N], O &o)
{
    if (c.conflicts == nullptr)
        return nullptr;
    g_auto(GStrv) pairs = g_strsplit(c.conflicts, ";", -1);
    for (char **pair = pairs; *pair != nullptr; pair++) {
        g_auto(GStrv) names = g_strsplit(*pair, " ", 2);
        int both = 0;
        for (int k = 0; k < 2 && names[k] != nullptr; k++)
            for (const option_row<O> &r : rows)
                // cppcheck-suppress useStlAlgorithm
                if (is_spelled(r, names[k], strlen(names[k])) && given(r, o)) {
                    both++;
                    break;
                }
        if (both == 2)
            return g_strdup_printf("%s and %s do not go together", names[0], names[1]);
    }
    return nullptr;
}

/* What C's options hold that is theirs to free. */
template <typename O> void clear_options(O &) {}
void clear_options(run_options &o)
{
    g_clear_pointer(&o.change_keys, g_ptr_array_unref);
    g_clear_pointer(&o.change_values, g_ptr_array_unref);
}

/* ARGV (a command's, from its name on), copied, with a short option and
 * its value given as one word ("-rDIR") split in two, as getopt takes them
 * and GLib does not, up to the first operand. */
template <typename O, gsize N> GStrv split_short_values(const option_row<O> (&rows)[N], int argc, char **argv)
{
    /* The row of the option A that takes a value, or NULL. */
    const auto value_row = [&rows](const char *a) -> const option_row<O> * {
        for (const option_row<O> &r : rows)
            // cppcheck-suppress useStlAlgorithm
            if (r.arg != G_OPTION_ARG_NONE && is_spelled(r, a, strcspn(a, "=")))
                return &r;
        return nullptr;
    };
    GPtrArray *builder = g_ptr_array_new();
    int i = 0;
    g_ptr_array_add(builder, g_strdup(argv[i++]));
    for (; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '-' || strcmp(a, "--") == 0 || strcmp(a, "-") == 0)
            break;
        const char flag[3] = {'-', a[1], '\0'};
        if (a[1] != '-' && a[2] != '\0' && value_row(flag) != nullptr) {
            g_ptr_array_add(builder, g_strdup(flag));
            g_ptr_array_add(builder, g_strdup(a + 2));
        } else {
            g_ptr_array_add(builder, g_strdup(a));
            /* An option's value is no operand. */
            if (strchr(a, '=') == nullptr && value_row(a) != nullptr && i + 1 < argc)
                g_ptr_array_add(builder, g_strdup(argv[++i]));
        }
    }
    for (; i < argc; i++)
        g_ptr_array_add(builder, g_strdup(argv[i]));
    g_ptr_array_add(builder, nullptr);
    return reinterpret_cast<GStrv>(g_ptr_array_free(builder, FALSE));
}

/* Runs C with its options O and its operands, once its contract holds:
 * the operands it takes, an application name the library would use, the
 * root opened and its file found.  The exit status. */
template <typename O, int (*RUN)(const O &, const call &)>
int dispatch(const command &c, const O &o, char **operands)
{
    int n = operands != nullptr ? static_cast<int>(g_strv_length(operands)) : 0;
    call k;
    const char *app = nullptr;
    if ((c.takes & APP_OR_FILE) != 0) {
        if ((c.takes & WRITES) != 0 && o.file != nullptr && strcmp(o.file, "-") == 0)
            return usage_error_of(c, "standard input cannot be written (--file -)");
        if (o.file == nullptr) {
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
    g_auto(owned_fd) root_fd = (c.takes & TAKES_ROOT) != 0 && o.root != nullptr ? open_root(o.root) : -1;
    if ((c.takes & TAKES_ROOT) != 0 && o.root != nullptr && root_fd < 0)
        return trouble_of(c);
    k.operands = operands;
    k.n_operands = n;
    k.root_fd = root_fd;
    k.root = (c.takes & TAKES_ROOT) != 0 ? o.root : nullptr;
    if ((c.takes & APP_OR_FILE) != 0)
        set_target(&k.file, app, o.file, k.root, root_fd);
    const int status = RUN(o, k);
    clear_target(&k.file);
    return status;
}

/* A command's start (struct command): its options, ROWS, bound into an O,
 * and RUN run with them. */
template <typename O, const auto &ROWS, int (*RUN)(const O &, const call &)>
int start(const command &c, int argc, char **argv, gboolean help)
{
    constexpr gsize N = sizeof ROWS / sizeof ROWS[0];
    O o;
    gboolean help_given = FALSE;
    char **operands = nullptr;
    GOptionEntry entries[N + 3];
    gsize n = 0;
    for (const option_row<O> &r : ROWS) {
        if (r.long_name == nullptr)
            continue; /* a command of no options of its own */
        entries[n++] = {r.long_name,
                        r.short_name,
                        r.arg == G_OPTION_ARG_CALLBACK ? G_OPTION_FLAG_FILENAME : 0,
                        r.arg,
                        r.field != nullptr ? r.field(o) : reinterpret_cast<gpointer>(r.callback),
                        r.help,
                        r.arg_description};
    }
    entries[n++] = {"help", 'h', 0, G_OPTION_ARG_NONE, &help_given, "Show this help and exit", nullptr};
    entries[n++] = {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &operands, nullptr, nullptr};
    entries[n] = {};
    g_autofree char *prgname = g_strdup_printf("zupackage %s", c.name);
    g_set_prgname(prgname);
    g_autoptr(GOptionContext) context = command_context(c, entries, &o);
    int status;
    if (help) {
        status = print_help(context);
    } else {
        /* The command's own arguments start after its name. */
        g_auto(GStrv) args = split_short_values(ROWS, argc, argv);
        g_autoptr(GError) error = nullptr;
        g_autofree char *conflict = nullptr;
        if (!g_option_context_parse_strv(context, &args, &error))
            status = usage_error_of(c, error->message); /* it names the option as given: escaped, as all */
        else if (help_given)
            status = print_help(context);
        else if ((conflict = conflict_in(c, ROWS, o)) != nullptr)
            status = usage_error_of(c, conflict);
        else
            status = dispatch<O, RUN>(c, o, operands);
    }
    for (const option_row<O> &r : ROWS) {
        if (r.long_name == nullptr || r.field == nullptr || r.arg == G_OPTION_ARG_NONE)
            continue;
        if (r.arg == G_OPTION_ARG_FILENAME_ARRAY)
            g_strfreev(*static_cast<char ***>(r.field(o)));
        else
            g_free(*static_cast<char **>(r.field(o)));
    }
    clear_options(o);
    g_strfreev(operands);
    return status;
}

/* The options, a table each command. */

const option_row<get_options> GET_OPTIONS[] = {
    {"file", 'f', G_OPTION_ARG_FILENAME, FIELD(get_options, file), nullptr,
     "Read FILE (\"-\": standard input), not APP's file", "FILE"},
    {"root", 'r', G_OPTION_ARG_FILENAME, FIELD(get_options, root), nullptr,
     "Read APP's file in the image DIR, as the device would", "DIR"},
};

const option_row<list_options> LIST_OPTIONS[] = {
    {"file", 'f', G_OPTION_ARG_FILENAME, FIELD(list_options, file), nullptr,
     "Read FILE (\"-\": standard input), not APP's file", "FILE"},
    {"root", 'r', G_OPTION_ARG_FILENAME, FIELD(list_options, root), nullptr,
     "Read APP's file in the image DIR, as the device would", "DIR"},
    {"null", 'z', G_OPTION_ARG_NONE, FIELD(list_options, null), nullptr,
     "Print raw KEY=VALUE records, each ended by NUL", nullptr},
    {"json", 0, G_OPTION_ARG_NONE, FIELD(list_options, json), nullptr, "Print one JSON document", nullptr},
};

const option_row<check_options> CHECK_OPTIONS[] = {
    {"quiet", 'q', G_OPTION_ARG_NONE, FIELD(check_options, quiet), nullptr,
     "Print nothing; set the exit status only", nullptr},
    {"root", 'r', G_OPTION_ARG_FILENAME, FIELD(check_options, root), nullptr,
     "Check APPs (else all) of the image DIR, as the device would", "DIR"},
    {"null", 'z', G_OPTION_ARG_NONE, FIELD(check_options, null), nullptr,
     "Print raw lines, each ended by NUL", nullptr},
    {"json", 0, G_OPTION_ARG_NONE, FIELD(check_options, json), nullptr, "Print one JSON document", nullptr},
};

const option_row<change_options> SET_OPTIONS[] = {
    {"file", 'f', G_OPTION_ARG_FILENAME, FIELD(change_options, file), nullptr,
     "Write FILE instead of APP's file", "FILE"},
    {"root", 'r', G_OPTION_ARG_FILENAME, FIELD(change_options, root), nullptr,
     "Write APP's file in the image DIR, as the device would", "DIR"},
    {"dry-run", 0, G_OPTION_ARG_NONE, FIELD(change_options, dry_run), nullptr,
     "Show the diff and who would turn stale; change nothing", nullptr},
    {"json", 0, G_OPTION_ARG_NONE, FIELD(change_options, json), nullptr,
     "Report as one JSON object: changed, path, diff, stale", nullptr},
    {"from", 0, G_OPTION_ARG_FILENAME, FIELD(change_options, from), nullptr,
     "Take NUL-ended KEY=VALUE records from FILE (\"-\": stdin)", "FILE"},
    {"unset", 'u', G_OPTION_ARG_FILENAME_ARRAY, FIELD(change_options, unset), nullptr,
     "And remove KEY, in the same write", "KEY"},
    {"exact", 0, G_OPTION_ARG_NONE, FIELD(change_options, exact), nullptr,
     "And remove every key not given, in the same write", nullptr},
};

const option_row<change_options> UNSET_OPTIONS[] = {
    {"file", 'f', G_OPTION_ARG_FILENAME, FIELD(change_options, file), nullptr,
     "Write FILE instead of APP's file", "FILE"},
    {"root", 'r', G_OPTION_ARG_FILENAME, FIELD(change_options, root), nullptr,
     "Write APP's file in the image DIR, as the device would", "DIR"},
    {"dry-run", 0, G_OPTION_ARG_NONE, FIELD(change_options, dry_run), nullptr,
     "Show the diff and who would turn stale; change nothing", nullptr},
    {"json", 0, G_OPTION_ARG_NONE, FIELD(change_options, json), nullptr,
     "Report as one JSON object: changed, path, diff, stale", nullptr},
};

const option_row<merge_options> MERGE_OPTIONS[] = {
    {"file", 'f', G_OPTION_ARG_FILENAME, FIELD(merge_options, file), nullptr,
     "Merge into FILE instead of APP's file", "FILE"},
    {"root", 'r', G_OPTION_ARG_FILENAME, FIELD(merge_options, root), nullptr,
     "Merge into APP's file in the image DIR", "DIR"},
    {"prefer", 0, G_OPTION_ARG_FILENAME, FIELD(merge_options, prefer), nullptr,
     "In a conflict keep the device's (default) or new", "WHOSE"},
    {"dry-run", 0, G_OPTION_ARG_NONE, FIELD(merge_options, dry_run), nullptr,
     "Show the diff and who would turn stale; change nothing", nullptr},
    {"json", 0, G_OPTION_ARG_NONE, FIELD(merge_options, json), nullptr,
     "Report as one JSON object, conflicts too", nullptr},
};

const option_row<diff_options> DIFF_OPTIONS[] = {
    {"root", 'r', G_OPTION_ARG_FILENAME, FIELD(diff_options, root), nullptr,
     "Read both in the image DIR, as the device would", "DIR"},
    {"null", 'z', G_OPTION_ARG_NONE, FIELD(diff_options, null), nullptr,
     "Print raw records (-KEY=VALUE, +KEY=VALUE), NUL-ended", nullptr},
    {"json", 0, G_OPTION_ARG_NONE, FIELD(diff_options, json), nullptr, "Print one JSON document", nullptr},
};

const option_row<apps_options> APPS_OPTIONS[] = {
    {"null", 'z', G_OPTION_ARG_NONE, FIELD(apps_options, null), nullptr,
     "Print the names alone, each ended by a NUL byte, unescaped", nullptr},
    {"root", 'r', G_OPTION_ARG_FILENAME, FIELD(apps_options, root), nullptr,
     "List the applications of DIR (an image's root file system)", "DIR"},
    {"json", 0, G_OPTION_ARG_NONE, FIELD(apps_options, json), nullptr, "Print one JSON document", nullptr},
};

const option_row<ps_options> PS_OPTIONS[] = {
    {"stale", 0, G_OPTION_ARG_NONE, FIELD(ps_options, stale), nullptr,
     "Only those that may hold old settings: stale, gone, unknown", nullptr},
    {"null", 'z', G_OPTION_ARG_NONE, FIELD(ps_options, null), nullptr, "Print raw fields, each ended by NUL",
     nullptr},
    {"json", 0, G_OPTION_ARG_NONE, FIELD(ps_options, json), nullptr, "Print one JSON document", nullptr},
};

/* Takes --set KEY=VALUE and --unset KEY in the order given, into the
 * run_options DATA. */
void add_run_change(gpointer data, char *key, char *value)
{
    auto *o = static_cast<run_options *>(data);
    if (o->change_keys == nullptr) {
        o->change_keys = g_ptr_array_new_with_free_func(g_free);
        o->change_values = g_ptr_array_new_with_free_func(g_free);
    }
    g_ptr_array_add(o->change_keys, key);
    g_ptr_array_add(o->change_values, value);
}

gboolean take_set(const char *, const char *value, gpointer data, GError **error)
{
    const char *equals = strchr(value, '=');
    if (equals == nullptr) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--set takes KEY=VALUE, not \"%s\"",
                    value);
        return FALSE;
    }
    add_run_change(data, g_strndup(value, static_cast<gsize>(equals - value)), g_strdup(equals + 1));
    return TRUE;
}

gboolean take_unset(const char *, const char *value, gpointer data, GError **)
{
    add_run_change(data, g_strdup(value), nullptr);
    return TRUE;
}

const option_row<run_options> RUN_OPTIONS[] = {
    {"file", 'f', G_OPTION_ARG_FILENAME, FIELD(run_options, file), nullptr,
     "Start from FILE (\"-\": standard input)", "FILE"},
    {"empty", 0, G_OPTION_ARG_NONE, FIELD(run_options, empty), nullptr, "Start from no settings", nullptr},
    {"set", 's', G_OPTION_ARG_CALLBACK, nullptr, reinterpret_cast<GOptionArgFunc>(take_set),
     "Then set KEY to VALUE", "KEY=VALUE"},
    {"unset", 'u', G_OPTION_ARG_CALLBACK, nullptr, reinterpret_cast<GOptionArgFunc>(take_unset),
     "Then remove KEY", "KEY"},
    {"name", 'n', G_OPTION_ARG_FILENAME, FIELD(run_options, name), nullptr,
     "The application (else PROGRAM's name)", "APP"},
};

const option_row<help_options> NO_OPTIONS[] = {
    {nullptr, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr, nullptr},
};

int command_help(const help_options &o, const call &k);

const command COMMANDS[] = {
    {"get", "APP KEY", "print one setting of the application APP",
     "Prints the value of KEY and a line feed, raw, as the library gives it to\n"
     "the application APP (\"zupackage list\" shows values escaped). Exit status 1\n"
     "if it is not set. With --file, give KEY alone.",
     APP_OR_FILE | TAKES_ROOT, nullptr, 1, 1, "--file --root", start<get_options, GET_OPTIONS, command_get>},
    {"list", "APP", "print every setting of APP",
     "Prints every setting of the application APP, one KEY=VALUE line each,\n"
     "sorted by key, with what a terminal would act on or hide escaped (\\r, \\t,\n"
     "\\e, \\xNN, \\uXXXX, \\\\). With --file, give no APP.",
     APP_OR_FILE | TAKES_ROOT, nullptr, 0, 0, "--file --root;-z --json",
     start<list_options, LIST_OPTIONS, command_list>},
    {"check", "[FILE]...", "report what makes files mean something else",
     "Reads each FILE (\"-\": standard input), or with --root the package.conf of\n"
     "each APP named; with none, that of every application of the device (or\n"
     "of the image); with the library's rules, and reports, one line each, what\n"
     "makes it mean something other than it looks like, and how many settings\n"
     "the library would hold. Exit status 1 if anything was found.",
     TAKES_ROOT, nullptr, 0, ANY, "-z --json", start<check_options, CHECK_OPTIONS, command_check>},
    {"set", "APP KEY VALUE [KEY VALUE]...", "set KEYs of APP in its package.conf",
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
     APP_OR_FILE | WRITES | TAKES_ROOT, nullptr, 0, ANY, "--file --root",
     start<change_options, SET_OPTIONS, command_set>},
    {"unset", "APP KEY [KEY]...", "remove every line that sets a KEY of APP",
     "Removes every line that sets each KEY from the package.conf of the\n"
     "application APP, in one new file, as set writes. Exit status 1 if no line\n"
     "set any of them.",
     APP_OR_FILE | WRITES | TAKES_ROOT, nullptr, 1, ANY, "--file --root",
     start<change_options, UNSET_OPTIONS, command_unset>},
    {"merge", "APP OLD NEW", "keep APP's own settings across its update",
     "Merges the new version NEW of the package.conf of the application APP\n"
     "into the device's copy, which started from OLD (the old version's; an\n"
     "empty file when it is not known), key by key as the library reads them:\n"
     "the result is NEW as it is, its comments, order and quoting, with each\n"
     "change that the device made since OLD (a key changed, added or removed)\n"
     "made on it as set makes one; a key the device left alone follows NEW.\n"
     "A key that both changed, to different values, is a conflict: said, the\n"
     "device's kept (--prefer new: NEW's), exit status 1. Written as set\n"
     "writes; with no device copy, NEW as it is. With --file, give OLD NEW\n"
     "alone.",
     APP_OR_FILE | WRITES | TAKES_ROOT, nullptr, 2, 2, "--file --root",
     start<merge_options, MERGE_OPTIONS, command_merge>},
    {"diff", "OLD NEW", "show the settings that two files give apart",
     "Prints each setting that the library reads differently from the files OLD\n"
     "and NEW (\"-\": standard input; with --root, paths in the image), sorted by\n"
     "key: -KEY=VALUE as OLD gives it, +KEY=VALUE as NEW does, escaped as list\n"
     "escapes them. Quotes, comments and order that read the same make no\n"
     "difference. Exit status 0 for the same settings, 1 for different ones, 2\n"
     "if a file cannot be read, as diff(1).",
     TAKES_ROOT, nullptr, 2, 2, "-z --json", start<diff_options, DIFF_OPTIONS, command_diff>},
    {"apps", "[APP]...", "list the applications and their files",
     "Prints every package directory, sorted (or those of the applications APP),\n"
     "the state of its package.conf and its number of settings (\"-\" for none),\n"
     "a tab apart. Exit status 2 if one does not answer or is not there. The\n"
     "states:",
     TAKES_ROOT, append_file_state_help, 0, ANY, "-z --json",
     start<apps_options, APPS_OPTIONS, command_apps>},
    {"ps", "[APP]...", "list the processes that use the library",
     "Prints every running process that has libzupackage.so.1 loaded (of the\n"
     "applications APP, if given): its PID, its application name (the one the\n"
     "library used), the state of its settings, its systemd unit and its unit\n"
     "in a user's manager (\"-\" for none), a tab apart. A process is judged by\n"
     "what its library read, held against what its package.conf gives now; one\n"
     "whose record cannot be read by the times of its file (said on standard\n"
     "error). Exit status 0 if it lists a process, 1 if none, as pgrep. The\n"
     "states:",
     0, append_process_state_help, 0, ANY, "-z --json", start<ps_options, PS_OPTIONS, command_ps>},
    {"run", "PROGRAM [ARG]...", "run PROGRAM with settings of your choosing",
     "Runs PROGRAM in a mount namespace of its own, in which the package.conf of\n"
     "its application (--name, or PROGRAM's last component) is a new read-only\n"
     "file: the device's (--file's, none with --empty) with each --set and\n"
     "--unset made in order, read back before PROGRAM starts. For anyone but\n"
     "root in a user namespace, the caller's user and group mapped to\n"
     "themselves: PROGRAM runs as the caller, with no capability. run becomes\n"
     "PROGRAM, whose exit status it is; 125 if run fails, 126 if PROGRAM cannot\n"
     "be run, 127 if it is not found. Options end at PROGRAM.",
     RUNS_PROGRAM, nullptr, 1, ANY, "--file --empty", start<run_options, RUN_OPTIONS, command_run>},
    {"help", "[COMMAND]", "show the help of zupackage or a command", "Shows the help of COMMAND.", 0, nullptr,
     0, 1, nullptr, start<help_options, NO_OPTIONS, command_help>},
};

const command *find_command(const char *name)
{
    for (const command &c : COMMANDS)
        if (strcmp(name, c.name) == 0)
            return &c;
    return nullptr;
}

/* Says that NAME is no command; the status. */
int unknown_command(const char *name)
{
    say("zupackage: unknown command \"%s\"", name);
    say("Try \"zupackage --help\".");
    return STATUS_TROUBLE;
}

/* "NAME PARAMETERS", as the help lists a command. */
char *usage_of(const command &c)
{
    return c.parameters[0] != '\0' ? g_strconcat(c.name, " ", c.parameters, nullptr) : g_strdup(c.name);
}

/* The commands, a line each with what they do, from the table. */
GString *command_list(void)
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

/* What zupackage itself takes before a command: --help and --version. */
struct main_options {
    gboolean help = FALSE;
    gboolean version = FALSE;
};

GOptionContext *main_context(main_options *o)
{
    const GOptionEntry entries[] = {
        {"help", 'h', 0, G_OPTION_ARG_NONE, &o->help, "Show this help and exit", nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, &o->version, "Print the version and exit", nullptr},
        {}, /* the end */
    };
    GOptionContext *context = g_option_context_new("COMMAND [ARGS...]");
    g_option_context_set_help_enabled(context, FALSE);
    g_option_context_set_strict_posix(context, TRUE);
    g_option_context_add_main_entries(context, entries, nullptr);
    return context;
}

/* The help of zupackage itself, its commands listed from the table. */
int print_main_help(void)
{
    main_options o;
    g_autoptr(GOptionContext) context = main_context(&o);
    g_autoptr(GString) commands = command_list();
    g_autoptr(GString) summary =
        g_string_new("Shows, reads, checks and changes package settings as libzupackage reads them.\n\n");
    g_string_append(summary, commands->str);
    g_string_append(summary, "\n\"zupackage help COMMAND\" shows a command's options.");
    g_option_context_set_summary(context, summary->str);
    return print_help(context);
}

int command_help(const help_options &, const call &k)
{
    g_set_prgname("zupackage");
    if (k.n_operands == 0)
        return print_main_help();
    const command *c = find_command(k.operands[0]);
    if (c == nullptr)
        return unknown_command(k.operands[0]);
    return c->start(*c, 0, nullptr, TRUE);
}

}  // namespace

int main(int argc, char **argv)
{
    /* GLib's messages and help in the user's language, where it has one:
     * C's have no translations, and loading them would cost a start-up
     * script's every get more than its work.  What the terminal takes for
     * a character is had once something is escaped for it; settings
     * themselves are bytes, never converted, and nothing else of the
     * locale is of use. */
    if (translates_messages())
        (void)setlocale(LC_MESSAGES, "");
    take_ctype_when_escaping();
    g_set_prgname("zupackage");
    if (argc < 2 || argv[1][0] == '-') {
        /* Before the command is known, only --help and --version. */
        main_options o;
        g_autoptr(GOptionContext) context = main_context(&o);
        g_auto(GStrv) args = g_strdupv(argv);
        g_autoptr(GError) error = nullptr;
        if (!g_option_context_parse_strv(context, &args, &error))
            return usage_error(error->message);
        if (o.help)
            return print_main_help();
        if (o.version) {
            emit_begin(nullptr, OUTPUT_TEXT);
            g_autofree char *version = g_strdup_printf("zupackage %d.%d.%d\n", ZUPACKAGE_VERSION_MAJOR,
                                                       ZUPACKAGE_VERSION_MINOR, ZUPACKAGE_VERSION_MICRO);
            put_out(version, strlen(version));
            return emit_end(STATUS_OK);
        }
        if (g_strv_length(args) < 2) {
            say("zupackage: no command given");
            g_autoptr(GString) commands = command_list();
            put_err(commands->str, commands->len);
            say("Try \"zupackage --help\".");
            return STATUS_TROUBLE;
        }
        return usage_error("unknown command");
    }
    const command *c = find_command(argv[1]);
    if (c == nullptr)
        return unknown_command(argv[1]);
    return c->start(*c, argc - 1, argv + 1, FALSE);
}
