/* SPDX-License-Identifier: MIT */
/* Printing what came from outside: the one escaping rule, and the functions
 * that print through it. */
#include <errno.h>
#include <locale.h>
#include <stdarg.h>
#include <string.h>

#include "escape.h"
#include "rows.h"

/* Whether U, a character that is not ASCII, must not reach a terminal as it
 * is: what Unicode classes as a control (C1), a format character (those
 * that reorder or hide text: the bidirectional marks, embeddings and
 * isolates, the zero-width ones, the soft hyphen, the tags, the byte-order
 * mark) or a line or paragraph separator. */
static gboolean is_hidden(gunichar u)
{
    switch (g_unichar_type(u)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
        return TRUE;
    default:
        return FALSE;
    }
}

gboolean translates_messages(void)
{
    /* As setlocale(LC_MESSAGES, "") takes it: LC_ALL, LC_MESSAGES, LANG. */
    static const char *const VARIABLES[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    const char *name = nullptr;
    for (const char *variable : VARIABLES)
        if ((name = g_getenv(variable)) != nullptr && name[0] != '\0')
            break;
    return name != nullptr && name[0] != '\0' && strcmp(name, "C") != 0 && strcmp(name, "POSIX") != 0
           && !g_str_has_prefix(name, "C.");
}

/* Whether the character set of the environment's locale is still to be
 * taken, before anything is escaped. */
static gboolean ctype_to_take = FALSE;

void take_ctype_when_escaping(void)
{
    ctype_to_take = TRUE;
}

/* Whether the terminal's character set is UTF-8. */
static gboolean terminal_is_utf8(void)
{
    if (ctype_to_take) {
        (void)setlocale(LC_CTYPE, ""); /* without a locale, GLib keeps to C */
        ctype_to_take = FALSE;
    }
    return g_get_charset(nullptr);
}

void append_escaped(GString *out, const char *bytes, gsize len)
{
    /* A terminal whose character set is not UTF-8 may take any byte from
     * 0x80 up for a control (0x9B is CSI to an 8-bit one): there, every
     * such byte is escaped, as coreutils and git do. */
    const gboolean utf8 = terminal_is_utf8();
    const char *p = bytes;
    const char *end = bytes + len;
    while (p < end) {
        const guchar c = static_cast<guchar>(*p);
        if (c >= 0x20 && c < 0x7f) {
            if (c == '\\')
                g_string_append_c(out, '\\');
            g_string_append_c(out, static_cast<char>(c));
            p++;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
            case '\t':
                g_string_append(out, "\\t");
                break;
            case '\n':
                g_string_append(out, "\\n");
                break;
            case '\r':
                g_string_append(out, "\\r");
                break;
            case 0x1b:
                g_string_append(out, "\\e");
                break;
            default:
                g_string_append_printf(out, "\\x%02x", c);
            }
            p++;
            continue;
        }
        const gunichar u = utf8 ? g_utf8_get_char_validated(p, end - p) : static_cast<gunichar>(-1);
        if (u >= 0x80000000) { /* not UTF-8, or not to be shown as such: this byte alone */
            g_string_append_printf(out, "\\x%02x", c);
            p++;
            continue;
        }
        const char *next = g_utf8_next_char(p);
        if (is_hidden(u))
            g_string_append_printf(out, u > 0xffff ? "\\U%08X" : "\\u%04X", u);
        else
            g_string_append_len(out, p, next - p);
        p = next;
    }
}

void say(const char *format, ...)  // NOLINT(cert-dcl50-cpp): printf-checked
{
    va_list args;
    va_start(args, format);
    g_autofree char *message = g_strdup_vprintf(format, args);
    va_end(args);
    g_autoptr(GString) line = g_string_new(nullptr);
    append_escaped(line, message, strlen(message));
    g_string_append_c(line, '\n');
    put_err(line->str, line->len);
}

int usage_error(const char *message)
{
    say("%s: %s", g_get_prgname(), message);
    say("Try \"%s --help\".", g_get_prgname());
    return STATUS_TROUBLE;
}

void append_escaped_ends(GString *out, const char *bytes, gsize len)
{
    gsize lead = 0;
    while (lead < len && bytes[lead] == ' ')
        lead++;
    gsize end = len;
    while (end > lead && bytes[end - 1] == ' ')
        end--;
    for (gsize i = 0; i < lead; i++)
        g_string_append(out, "\\x20");
    append_escaped(out, bytes + lead, end - lead);
    for (gsize i = end; i < len; i++)
        g_string_append(out, "\\x20");
}

void append_setting(GString *out, const char *key, gsize key_len, const char *value, gsize value_len)
{
    append_escaped_ends(out, key, key_len);
    g_string_append_c(out, '=');
    append_escaped_ends(out, value, value_len);
}

void append_json_string(GString *out, const char *bytes, gsize len)
{
    if (!g_utf8_validate(bytes, static_cast<gssize>(len), nullptr)) {
        /* Every byte kept, and told apart from text. */
        g_autofree char *base64 = g_base64_encode(reinterpret_cast<const guchar *>(bytes), len);
        g_string_append_printf(out, "{\"base64\": \"%s\"}", base64);
        return;
    }
    /* ASCII alone, the rest as \uXXXX (surrogate pairs past U+FFFF): any
     * JSON reader gives back the same text, and a terminal it is shown on
     * sees no control or format character. */
    g_string_append_c(out, '"');
    for (const char *p = bytes, *end = bytes + len; p < end; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c == '"' || c == '\\') {
            g_string_append_c(out, '\\');
            g_string_append_c(out, static_cast<char>(c));
        } else if (c == '\n') {
            g_string_append(out, "\\n");
        } else if (c == '\t') {
            g_string_append(out, "\\t");
        } else if (c == '\r') {
            g_string_append(out, "\\r");
        } else if (c >= 0x20 && c < 0x7f) {
            g_string_append_c(out, static_cast<char>(c));
        } else if (c < 0x10000) {
            g_string_append_printf(out, "\\u%04x", c);
        } else {
            const gunichar v = c - 0x10000;
            g_string_append_printf(out, "\\u%04x\\u%04x", 0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff));
        }
    }
    g_string_append_c(out, '"');
}

void append_json_or_null(GString *out, const char *bytes, gsize len)
{
    if (bytes == nullptr)
        g_string_append(out, "null");
    else
        append_json_string(out, bytes, len);
}
