/* SPDX-License-Identifier: MIT */
/* zupackage: shows, reads and checks package settings with the library's
 * own reader, so that what it says is what an application would get. */
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "zupackage-private.h"

/* Exit statuses, as grep and git config give them. */
enum {
    STATUS_OK = 0,
    STATUS_NOT_SET = 1, /* the setting is not there, or check found problems */
    STATUS_TROUBLE = 2, /* a usage error, or a file that cannot be read */
};

/* Opens PATH as the library opens package.conf (regular files only, never
 * blocking); on failure says why and returns -1. */
static int open_settings(const char *path, gsize *size)
{
    int fd = open_regular_file(path, size);
    if (fd >= 0)
        return fd;
    if (errno == 0)
        g_printerr("zupackage: %s: not a regular file\n", path);
    else
        g_printerr("zupackage: %s: %s\n", path, g_strerror(errno));
    return -1;
}

/* Reads PATH with the library's rules into a new table, or says why it
 * cannot and returns NULL. */
static settings_table *read_file(const char *path)
{
    gsize size;
    int fd = open_settings(path, &size);
    if (fd < 0)
        return nullptr;
    g_autoptr(settings_table) table = settings_table_new(settings_arena_hint(size));
    gboolean whole = table != nullptr && read_settings(read_descriptor, &fd, table, first_read_size(size));
    int read_errno = errno;
    close(fd);
    if (!whole) {
        g_printerr("zupackage: %s: %s\n", path, g_strerror(read_errno));
        return nullptr;
    }
    return static_cast<settings_table *>(g_steal_pointer(&table));
}

/* The file that the library would read for APP, below ROOT if given. */
static char *settings_path(const char *root, const char *app)
{
    if (root == nullptr)
        return g_strdup_printf("/usr/local/packages/%s/package.conf", app);
    return g_build_filename(root, "usr/local/packages", app, "package.conf", nullptr);
}

/* Appends BYTES[0, LEN) to OUT, with what a terminal would hide or garble
 * escaped: control bytes, bytes that are not UTF-8, C1 controls and the
 * byte-order mark; '\' as "\\", so that the escapes are unambiguous. */
static void append_escaped(GString *out, const char *bytes, gsize len)
{
    const char *p = bytes;
    const char *end = bytes + len;
    while (p < end) {
        const guchar c = static_cast<guchar>(*p);
        if (c == '\\') {
            g_string_append(out, "\\\\");
            p++;
        } else if (c == '\t' || c == '\r' || c == '\n') {
            g_string_append(out, c == '\t' ? "\\t" : c == '\r' ? "\\r" : "\\n");
            p++;
        } else if (c < 0x20 || c == 0x7f) {
            g_string_append_printf(out, "\\x%02x", c);
            p++;
        } else if (c < 0x80) {
            g_string_append_c(out, static_cast<char>(c));
            p++;
        } else {
            const gunichar u = g_utf8_get_char_validated(p, end - p);
            const char *next = u < 0x80000000 ? g_utf8_next_char(p) : p + 1;
            const gboolean hidden = u >= 0x80000000 || (u >= 0x80 && u <= 0x9f) || u == 0xfeff;
            for (; p < next; p++) {
                if (hidden)
                    g_string_append_printf(out, "\\x%02x", static_cast<guchar>(*p));
                else
                    g_string_append_c(out, *p);
            }
        }
    }
}

/* STRING escaped as append_escaped does, in double quotes. */
static char *quoted(const char *bytes, gsize len)
{
    GString *out = g_string_new("\"");
    append_escaped(out, bytes, len);
    g_string_append_c(out, '"');
    return g_string_free(out, FALSE);
}

/* Flushes standard output; FALSE (having said so) if it could not be
 * written. */
static gboolean flush_output(void)
{
    if (fflush(stdout) == 0 && !ferror(stdout))
        return TRUE;
    g_printerr("zupackage: cannot write the output: %s\n", g_strerror(errno));
    return FALSE;
}

/* Command-line handling: each command parses its own options. */

/* Says MESSAGE and how to get help; the usage error status. */
static int usage_error(const char *message)
{
    g_printerr("%s: %s\nTry \"%s --help\".\n", g_get_prgname(), message, g_get_prgname());
    return STATUS_TROUBLE;
}

/* Parses the options of a command's context; FALSE (having said why) on a
 * usage error. */
static gboolean parse(GOptionContext *context, int *argc, char ***argv)
{
    g_autoptr(GError) error = nullptr;
    if (g_option_context_parse(context, argc, argv, &error))
        return TRUE;
    usage_error(error->message);
    return FALSE;
}

/* The settings of the application APP, below ROOT if given; NULL (having
 * said why) for a name that the library would never use. */
static settings_table *app_settings(const char *root, const char *app)
{
    if (!is_app_name(app, strlen(app))) {
        g_autofree char *shown = quoted(app, strlen(app));
        g_printerr("zupackage: %s is not an application name: the library reads no settings for it "
                   "(a name is one path component, not empty, \".\" or \"..\")\n",
                   shown);
        return nullptr;
    }
    g_autofree char *path = settings_path(root, app);
    return read_file(path);
}

static char *opt_file;
static char *opt_root;
static gboolean opt_null;
static gboolean opt_quiet;

static const GOptionEntry kFileEntries[] = {
    {"file", 'f', 0, G_OPTION_ARG_FILENAME, &opt_file, "Read FILE instead of the application's package.conf",
     "FILE"},
    {"root", 'r', 0, G_OPTION_ARG_FILENAME, &opt_root,
     "Read DIR/usr/local/packages/APP/package.conf (an image's root file system)", "DIR"},
    {}, /* the end */
};

static const GOptionEntry kListEntries[] = {
    {"null", 'z', 0, G_OPTION_ARG_NONE, &opt_null, "Print raw KEY=VALUE records, each ended by a NUL byte",
     nullptr},
    {}, /* the end */
};

static const GOptionEntry kCheckEntries[] = {
    {"quiet", 'q', 0, G_OPTION_ARG_NONE, &opt_quiet, "Print nothing; set the exit status only", nullptr},
    {}, /* the end */
};

/* The settings that get and list read, once their arguments are checked:
 * N_NAMES names follow the application, which --file replaces, and *NAMES
 * is where they start.  NULL, with *STATUS set, after a usage error or when
 * the file cannot be read. */
static settings_table *settings_for(int argc, char **argv, int n_names, char ***names, int *status)
{
    *status = STATUS_TROUBLE;
    const int wanted = n_names + (opt_file != nullptr ? 0 : 1);
    if (opt_file != nullptr && opt_root != nullptr) {
        usage_error("--file and --root do not go together");
        return nullptr;
    }
    if (argc - 1 != wanted) {
        usage_error(argc - 1 < wanted ? "too few arguments" : "too many arguments");
        return nullptr;
    }
    *names = argv + 1 + (opt_file != nullptr ? 0 : 1);
    return opt_file != nullptr ? read_file(opt_file) : app_settings(opt_root, argv[1]);
}

static int command_get(GOptionContext *context, int argc, char **argv)
{
    g_option_context_set_summary(context,
                                 "Prints the value of KEY and a line feed, as the library gives it to\n"
                                 "the application APP. Exit status 1 if it is not set.\n"
                                 "With --file, give KEY alone.");
    g_option_context_add_main_entries(context, kFileEntries, nullptr);
    if (!parse(context, &argc, &argv))
        return STATUS_TROUBLE;
    char **key;
    int status;
    g_autoptr(settings_table) table = settings_for(argc, argv, 1, &key, &status);
    if (table == nullptr)
        return status;
    const char *value = settings_table_get(table, *key);
    if (value == nullptr)
        return STATUS_NOT_SET;
    (void)fwrite(value, 1, strlen(value), stdout); /* a failed write shows in flush_output */
    putchar('\n');
    return flush_output() ? STATUS_OK : STATUS_TROUBLE;
}

struct Setting {
    const char *key;
    const char *value;
};

static void collect_setting(void *settings, const char *key, const char *value)
{
    const Setting setting = {key, value};
    g_array_append_val(static_cast<GArray *>(settings), setting);
}

static int compare_keys(gconstpointer a, gconstpointer b)
{
    /* strcmp compares bytes as unsigned char: the order of key bytes. */
    return strcmp(static_cast<const Setting *>(a)->key, static_cast<const Setting *>(b)->key);
}

static int command_list(GOptionContext *context, int argc, char **argv)
{
    g_option_context_set_summary(context,
                                 "Prints every setting of the application APP, one KEY=VALUE line each,\n"
                                 "sorted by key, with hidden bytes escaped (\\r, \\t, \\xNN, \\\\).\n"
                                 "With --file, give no APP.");
    g_option_context_add_main_entries(context, kFileEntries, nullptr);
    g_option_context_add_main_entries(context, kListEntries, nullptr);
    if (!parse(context, &argc, &argv))
        return STATUS_TROUBLE;
    char **none;
    int status;
    g_autoptr(settings_table) table = settings_for(argc, argv, 0, &none, &status);
    if (table == nullptr)
        return status;
    g_autoptr(GArray) settings = g_array_sized_new(FALSE, FALSE, sizeof(Setting), settings_table_size(table));
    settings_table_foreach(table, collect_setting, settings);
    g_array_sort(settings, compare_keys);
    g_autoptr(GString) line = g_string_new(nullptr);
    const auto *sorted = reinterpret_cast<const Setting *>(settings->data);
    for (guint i = 0; i < settings->len; i++) {
        const char *key = sorted[i].key;
        const char *value = sorted[i].value;
        g_string_truncate(line, 0);
        if (opt_null) {
            g_string_append_printf(line, "%s=%s", key, value);
            g_string_append_c(line, '\0');
        } else {
            append_escaped(line, key, strlen(key));
            g_string_append_c(line, '=');
            append_escaped(line, value, strlen(value));
            g_string_append_c(line, '\n');
        }
        (void)fwrite(line->str, 1, line->len, stdout); /* a failed write shows in flush_output */
    }
    return flush_output() ? STATUS_OK : STATUS_TROUBLE;
}

/* What check keeps while it reads one file. */
struct Checker {
    const char *path;
    gboolean quiet;
    guint line_number;
    guint warnings;
    settings_table *settings;  /* as the library would hold them */
    settings_table *last_line; /* key -> the number of the line that last set it */
};

/* Reports one warning on the line being checked. */
G_GNUC_PRINTF(2, 3)
static void warn(Checker *c, const char *format, ...)  // NOLINT(cert-dcl50-cpp): printf-checked
{
    c->warnings++;
    if (c->quiet)
        return;
    va_list args;
    va_start(args, format);
    g_autofree char *message = g_strdup_vprintf(format, args);
    va_end(args);
    printf("%s:%u: warning: %s\n", c->path, c->line_number, message);
}

static inline gboolean is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* The warnings about the raw value [V, END) of a setting line: blanks that
 * keep a quote, and quotes that do not pair up. */
static void check_quotes(Checker *c, const char *v, const char *end)
{
    const char *first = v;
    while (first < end && is_blank(*first))
        first++;
    const gboolean blank_before = first > v && first < end && is_quote(*first);
    if (blank_before)
        warn(c, "blank between '=' and the opening quote: the quote stays part of the value");
    const char *last = end;
    while (last > v && is_blank(last[-1]))
        last--;
    const gboolean blank_after = last < end && last > v && is_quote(last[-1]);
    if (blank_after)
        warn(c, "blank after the closing quote: the quote stays part of the value");
    if (blank_before || blank_after)
        return; /* the quotes do not pair, and that is why */

    /* The quotes that the library removes, at the very ends: asked of the
     * library's own rule, so that the two cannot disagree. */
    const char *kept = v;
    const char *kept_end = end;
    strip_quotes(&kept, &kept_end);
    const gsize n_open = static_cast<gsize>(kept - v);
    const gsize n_close = static_cast<gsize>(end - kept_end);
    if (n_open == 0 && n_close == 0)
        return;
    if (kept == end) {
        /* Only quotes: fine as "" or '', else nothing pairs. */
        if (!(n_open == 2 && v[0] == v[1]))
            warn(c, "the value is only quotes, which are all removed: it is empty");
        return;
    }
    gboolean paired = n_open == n_close;
    for (gsize i = 0; paired && i < n_open; i++)
        paired = v[i] == end[-1 - static_cast<gssize>(i)];
    if (paired)
        return;
    if (n_open != 0 && n_close != 0 && v[0] != end[-1])
        warn(c, "the value opens with %c and closes with %c: both are removed", v[0], end[-1]);
    else
        warn(c,
             "unbalanced quotes (%" G_GSIZE_FORMAT " at the start, %" G_GSIZE_FORMAT
             " at the end): all are removed",
             n_open, n_close);
}

static gboolean check_line(void *user, const char *line, gsize len)
{
    Checker *c = static_cast<Checker *>(user);
    c->line_number++;
    const gsize visible = strnlen(line, len);

    if (c->line_number == 1 && visible >= 3 && memcmp(line, "\xef\xbb\xbf", 3) == 0)
        warn(c, "a UTF-8 byte-order mark starts the file: it becomes part of the first key");
    if (visible < len)
        warn(c, "NUL byte in column %" G_GSIZE_FORMAT ": the rest of the line is ignored", visible + 1);
    const gboolean cr = visible > 0 && line[visible - 1] == '\r';
    if (cr)
        warn(c, "the line ends with a carriage return (a Windows line end): it stays part of the line");

    struct setting_span s;
    if (!split_setting_line(line, len, &s)) {
        if (visible > (cr ? 1U : 0U) && line[0] != '#')
            warn(c, "no '=': the line gives no setting");
        return TRUE;
    }

    g_autofree char *key = quoted(s.key, s.key_len);
    if (s.key_len == 0)
        warn(c, "empty key: the line sets the key \"\"");
    else if (s.key[0] == '#')
        warn(c, "'#' starts no comment on a line with '=': the line sets the key %s", key);
    if (s.key_len != 0 && (is_blank(s.key[0]) || is_blank(s.key[s.key_len - 1])))
        warn(c, "blank at an end of the key %s: it is part of the key", key);
    check_quotes(c, s.key + s.key_len + 1, line + visible);

    g_autofree char *key_copy = g_strndup(s.key, s.key_len);
    const char *last = settings_table_get(c->last_line, key_copy);
    if (last != nullptr)
        warn(c, "the key %s is set again (it was set on line %s): the last one wins", key, last);
    char number[G_ASCII_DTOSTR_BUF_SIZE];
    const int n = g_snprintf(number, sizeof number, "%u", c->line_number);
    return settings_table_put(c->last_line, s.key, s.key_len, number, static_cast<gsize>(n))
           && settings_add_line(c->settings, line, len);
}

/* Checks one file; returns its status. */
static int check_file(const char *path, gboolean quiet)
{
    gsize size;
    int fd = quiet ? open_regular_file(path, &size) : open_settings(path, &size);
    if (fd < 0)
        return STATUS_TROUBLE;
    g_autoptr(settings_table) settings = settings_table_new(settings_arena_hint(size));
    g_autoptr(settings_table) last_line = settings_table_new(0);
    Checker c = {path, quiet, 0, 0, settings, last_line};
    const gboolean whole = settings != nullptr && last_line != nullptr
                           && cut_lines(read_descriptor, &fd, first_read_size(size), check_line, &c);
    const int read_errno = errno;
    close(fd);
    if (!whole) {
        if (!quiet)
            g_printerr("zupackage: %s: %s\n", path, g_strerror(read_errno));
        return STATUS_TROUBLE;
    }
    const guint n = static_cast<guint>(settings_table_size(settings));
    if (!quiet)
        printf("%s: %u setting%s, %u warning%s\n", path, n, n == 1 ? "" : "s", c.warnings,
               c.warnings == 1 ? "" : "s");
    return c.warnings != 0 ? STATUS_NOT_SET : STATUS_OK;
}

static int command_check(GOptionContext *context, int argc, char **argv)
{
    g_option_context_set_summary(context,
                                 "Reads each FILE with the library's rules and reports, one line each,\n"
                                 "what makes it mean something other than it looks like, and how many\n"
                                 "settings the library would hold. Exit status 1 if anything was found.");
    g_option_context_add_main_entries(context, kCheckEntries, nullptr);
    if (!parse(context, &argc, &argv))
        return STATUS_TROUBLE;
    if (argc < 2)
        return usage_error("no file to check");
    int status = STATUS_OK;
    for (int i = 1; i < argc; i++) {
        const int file_status = check_file(argv[i], opt_quiet);
        status = MAX(status, file_status);
    }
    return flush_output() ? status : STATUS_TROUBLE;
}

struct Command {
    const char *name;
    const char *parameters;
    int (*run)(GOptionContext *context, int argc, char **argv);
};

static const Command kCommands[] = {
    {"get", "APP KEY", command_get},
    {"list", "APP", command_list},
    {"check", "FILE...", command_check},
};

int main(int argc, char **argv)
{
    /* GLib's messages and --help in the user's language and character set;
     * settings themselves are written as bytes, never converted. */
    (void)setlocale(LC_ALL, ""); /* without a locale, GLib keeps to C */
    /* Before the command is known, only --help and --version. */
    if (argc < 2 || argv[1][0] == '-') {
        g_set_prgname("zupackage");
        gboolean version = FALSE;
        const GOptionEntry entries[] = {
            {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
            {}, /* the end */
        };
        g_autoptr(GOptionContext) context = g_option_context_new("COMMAND [ARGS...]");
        g_option_context_set_summary(context,
                                     "Shows, reads and checks package settings as libzupackage reads them.\n"
                                     "\n"
                                     "Commands:\n"
                                     "  get APP KEY     print one setting of the application APP\n"
                                     "  list APP        print every setting of APP\n"
                                     "  check FILE...   report what makes each file mean something else\n"
                                     "\n"
                                     "\"zupackage COMMAND --help\" shows a command's options.");
        g_option_context_set_strict_posix(context, TRUE);
        g_option_context_add_main_entries(context, entries, nullptr);
        if (!parse(context, &argc, &argv))
            return STATUS_TROUBLE;
        if (version) {
            printf("zupackage %s\n", ZUPACKAGE_VERSION);
            return flush_output() ? STATUS_OK : STATUS_TROUBLE;
        }
        return usage_error(argc < 2 ? "no command given" : "unknown command");
    }

    for (const Command &command : kCommands) {
        if (strcmp(argv[1], command.name) != 0)
            continue;
        g_autofree char *prgname = g_strdup_printf("zupackage %s", command.name);
        g_set_prgname(prgname);
        g_autoptr(GOptionContext) context = g_option_context_new(command.parameters);
        /* The command's own arguments start after its name. */
        return command.run(context, argc - 1, argv + 1);
    }
    g_set_prgname("zupackage");
    g_autofree char *shown = g_strescape(argv[1], nullptr);
    g_printerr("zupackage: unknown command \"%s\"\nTry \"zupackage --help\".\n", shown);
    return STATUS_TROUBLE;
}
