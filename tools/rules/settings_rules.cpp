/* SPDX-License-Identifier: MIT */
/* The settings as the library reads them, and the rules of changing them
 * (settings_rules.h). */
#include <string.h>

#include "output/escape.h"
#include "rules/settings_rules.h"

/* The table of all of SOURCE, of SIZE bytes if known; NULL with errno set
 * when it cannot be read to its end. */
static settings_table *table_of_source(const struct settings_source &source, gsize size)
{
    int read_error;
    g_autoptr(settings_table) table =
        settings_table_read(&source, size != SIZE_UNKNOWN ? size : 0, &read_error);
    if (table == nullptr || read_error != 0) {
        errno = table == nullptr ? ENOMEM : read_error;
        return nullptr;
    }
    return static_cast<settings_table *>(g_steal_pointer(&table));
}

settings_table *table_of_file(int fd, gsize size)
{
    open_file f = {fd, 0, size};
    return table_of_source(descriptor_source(&f), size);
}

settings_table *table_of_bytes(const char *bytes, gsize len)
{
    memory_source memory = {bytes, len, 0, FALSE};
    return table_of_source(memory_source_of(&memory), len);
}

settings_table *table_of_bytes(const GByteArray *bytes)
{
    return table_of_bytes(reinterpret_cast<const char *>(bytes->data), bytes->len);
}

gboolean read_all(int fd, gsize size, GByteArray **bytes)
{
    if (size != SIZE_UNKNOWN && size > READ_LIMIT) {
        errno = EFBIG;
        return FALSE;
    }
    open_file f = {fd, 0, size};
    const struct settings_source source = descriptor_source(&f);
    char *data = nullptr;
    gsize len = 0;
    const int error = read_raw_bytes(&source, size != SIZE_UNKNOWN ? size : 0, &data, &len);
    if (error != 0) {
        errno = error;
        return FALSE;
    }
    *bytes = g_byte_array_new_take(reinterpret_cast<guint8 *>(data), len);
    return TRUE;
}

namespace {

/* A key and its values in two tables, as the comparison meets them. */
struct difference {
    const char *key;
    const char *was;
    const char *is;
};

/* What the comparison of two tables keeps. */
struct comparison {
    const settings_table *other;
    gboolean first; /* visiting the first table (else the second, for what the first lacks) */
    GArray *found;  /* difference, when sorted */
    difference_fn fn;
    void *user;
    gsize count;
};

void compare_one(void *user, const char *key, const char *value)
{
    auto *c = static_cast<comparison *>(user);
    const char *other = settings_table_get(c->other, key);
    if (c->first ? other != nullptr && strcmp(other, value) == 0 : other != nullptr)
        return; /* the same, or met already from the first */
    const difference d = c->first ? difference{key, value, other} : difference{key, nullptr, value};
    c->count++;
    if (c->found != nullptr)
        g_array_append_val(c->found, d);
    else if (c->fn != nullptr)
        c->fn(c->user, d.key, d.was, d.is);
}

}  // namespace

gsize settings_differences(const settings_table *a, const settings_table *b, gboolean sorted,
                           difference_fn fn, void *user)
{
    g_autoptr(GArray) found =
        sorted && fn != nullptr ? g_array_new(FALSE, FALSE, sizeof(difference)) : nullptr;
    comparison c = {b, TRUE, found, fn, user, 0};
    settings_table_foreach(a, compare_one, &c);
    c.other = a;
    c.first = FALSE;
    settings_table_foreach(b, compare_one, &c);
    if (found != nullptr) {
        /* strcmp compares bytes as unsigned char: the order of key bytes. */
        g_array_sort(found, [](gconstpointer x, gconstpointer y) {
            return strcmp(static_cast<const difference *>(x)->key, static_cast<const difference *>(y)->key);
        });
        for (guint i = 0; i < found->len; i++) {
            const difference &d = element<difference>(found, i);
            fn(user, d.key, d.was, d.is);
        }
    }
    return c.count;
}

/* What keeps KEY from being written so that it reads back as given, or NULL. */
const char *key_problem(const char *key)
{
    const gsize len = strlen(key);
    if (len == 0)
        return "the key is empty";
    if (strchr(key, '=') != nullptr)
        return "the key holds '=': the reader takes a line's key up to its first '='";
    if (strpbrk(key, "\n\r") != nullptr)
        return "the key holds a line feed or a carriage return, which would cut or end its line";
    if (is_blank(key[0]) || is_blank(key[len - 1]))
        return "the key begins or ends with a blank: a blank is part of a key, and one there would read as "
               "another key than it looks";
    return nullptr;
}

/* What keeps VALUE from being written so that it reads back as given, or NULL. */
const char *value_problem(const char *value)
{
    const gsize len = strlen(value);
    if (strpbrk(value, "\n\r") != nullptr)
        return "the value holds a line feed or a carriage return, which would cut or end its line";
    if (len != 0 && (is_quote(value[0]) || is_quote(value[len - 1])))
        return "the value begins or ends with a quote: the reader removes every quote at both ends of a "
               "value, so "
               "no line can hold this value";
    return nullptr;
}

void change_request_clear(change_request *r)
{
    g_clear_pointer(&r->keys, g_ptr_array_unref);
    g_clear_pointer(&r->values, g_ptr_array_unref);
}

gboolean change_of(const change_request &r, const char *key, const char **value)
{
    for (guint i = 0; i < r.keys->len; i++)
        if (strcmp(static_cast<const char *>(r.keys->pdata[i]), key) == 0) {
            *value = static_cast<const char *>(r.values->pdata[i]);
            return TRUE;
        }
    return FALSE;
}

gboolean add_change(change_request *r, const char *key, const char *value, gboolean later_wins)
{
    const char *problem = key_problem(key);
    if (problem == nullptr && value != nullptr)
        problem = value_problem(value);
    for (guint j = 0; problem == nullptr && j < r->keys->len; j++) {
        if (strcmp(static_cast<const char *>(r->keys->pdata[j]), key) != 0)
            continue;
        if (!later_wins) {
            problem = "a key is given twice";
        } else {
            g_ptr_array_remove_index(r->keys, j);
            g_ptr_array_remove_index(r->values, j);
        }
        break;
    }
    if (problem != nullptr) {
        say("zupackage: refused: %s (key \"%s\")", problem, key);
        return FALSE;
    }
    g_ptr_array_add(r->keys, const_cast<char *>(key));
    g_ptr_array_add(r->values, const_cast<char *>(value));
    return TRUE;
}

gboolean line_sets_key(const line_span &line, const char *key)
{
    struct setting_span s;
    // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker): a request's keys, never its NULL values
    return split_setting_line(line.start, line.text_len, &s) && s.key_len == strlen(key)
           && memcmp(s.key, key, s.key_len) == 0;
}

GByteArray *rewritten(const GByteArray *old, const char *key, const char *value, gboolean *found)
{
    const char *bytes = reinterpret_cast<const char *>(old->data);
    const gsize size = old->len;
    /* Where the last line that sets KEY starts, if one does. */
    const char *last = nullptr;
    line_span line;
    for (gsize at = 0; next_line(bytes, size, &at, &line);)
        if (line_sets_key(line, key))
            last = line.start;
    *found = last != nullptr;

    GByteArray *out =
        g_byte_array_sized_new(static_cast<guint>(size + strlen(key) + 2 + (value ? strlen(value) : 0)));
    g_autofree char *text = value != nullptr ? g_strconcat(key, "=", value, "\n", nullptr) : nullptr;
    const auto append = [out](const char *p, gsize n) {
        g_byte_array_append(out, reinterpret_cast<const guint8 *>(p), static_cast<guint>(n));
    };
    for (gsize at = 0; next_line(bytes, size, &at, &line);) {
        if (!line_sets_key(line, key))
            append(line.start, line.len + (line.lf ? 1 : 0));
        else if (line.start == last && text != nullptr)
            append(text, strlen(text));
    }
    if (!*found && text != nullptr) {
        if (out->len != 0 && out->data[out->len - 1] != '\n')
            append("\n", 1);
        append(text, strlen(text));
    }
    return out;
}

GByteArray *rewritten_all(const GByteArray *old, const change_request &request, gboolean *any_found)
{
    *any_found = FALSE;
    GByteArray *bytes = g_byte_array_new();
    g_byte_array_append(bytes, old->data, old->len);
    for (guint i = 0; i < request.keys->len; i++) {
        gboolean found = FALSE;
        GByteArray *next = rewritten(bytes, static_cast<const char *>(request.keys->pdata[i]),
                                     static_cast<const char *>(request.values->pdata[i]), &found);
        g_byte_array_unref(bytes);
        bytes = next;
        *any_found = *any_found || found;
    }
    return bytes;
}
