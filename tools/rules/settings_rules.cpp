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

namespace {

/* The keys of a change, found by a line's key: open addressing over the
 * request's keys, under the command's keyed hash, so that a change of any
 * number of keys is one pass over the file, whatever its keys; and where
 * the last line that sets each starts, if one does. */
struct request_index {
    guint32 *places = nullptr; /* a key's index in the request, from 1 (0: empty) */
    gsize mask = 0;
    const char **last = nullptr;
};

void request_index_clear(request_index *i)
{
    g_free(i->places);
    g_free(i->last);
    *i = {};
}

/* The index in REQUEST of the key KEY[0, LEN) of I, or -1. */
gint64 key_index(const request_index &i, const change_request &request, const char *key, gsize len)
{
    for (gsize p = keyed_hash(key, len) & i.mask;; p = (p + 1) & i.mask) {
        if (i.places[p] == 0)
            return -1;
        const char *k = static_cast<const char *>(request.keys->pdata[i.places[p] - 1]);
        if (strlen(k) == len && memcmp(k, key, len) == 0)
            return i.places[p] - 1;
    }
}

/* Makes I the index of REQUEST's keys; FALSE when memory runs short. */
gboolean index_of(const change_request &request, request_index *i)
{
    gsize n = 8;
    while (n < gsize{request.keys->len} * 2)
        n *= 2;
    i->places = static_cast<guint32 *>(g_try_malloc0_n(n, sizeof(guint32)));
    i->mask = n - 1;
    i->last = static_cast<const char **>(g_try_malloc0_n(MAX(request.keys->len, 1U), sizeof(char *)));
    if (i->places == nullptr || i->last == nullptr)
        return FALSE;
    for (guint k = 0; k < request.keys->len; k++) {
        const char *key = static_cast<const char *>(request.keys->pdata[k]);
        gsize p = keyed_hash(key, strlen(key)) & i->mask;
        while (i->places[p] != 0)
            p = (p + 1) & i->mask;
        i->places[p] = k + 1;
    }
    return TRUE;
}

/* The index in REQUEST (by I) of the key that LINE sets, or -1. */
gint64 request_key_of(const request_index &i, const change_request &request, const line_span &line)
{
    struct setting_span s;
    if (!split_setting_line(line.start, line.text_len, &s))
        return -1;
    return key_index(i, request, s.key, s.key_len);
}

/* OLD rewritten as rewritten_all says, with the keys of REQUEST in INDEX. */
GByteArray *rewritten_indexed(const GByteArray *old, const change_request &request,
                              const request_index &index, gboolean *any_found)
{
    *any_found = FALSE;
    const char *bytes = reinterpret_cast<const char *>(old->data);
    const gsize size = old->len;
    const guint n = request.keys->len;
    const char **last = index.last;
    line_span line;
    for (gsize at = 0; next_line(bytes, size, &at, &line);) {
        const gint64 k = request_key_of(index, request, line);
        if (k >= 0)
            last[k] = line.start;
    }
    /* Every line that sets a key goes, and its "KEY=VALUE" comes where the
     * last of them was, or after the last line; the rest stay. */
    const auto new_line_size = [&request](guint k) -> gsize {
        const char *value = static_cast<const char *>(request.values->pdata[k]);
        return value == nullptr
                   ? 0
                   : strlen(static_cast<const char *>(request.keys->pdata[k])) + strlen(value) + 2;
    };
    gsize out_size = size + 1;
    for (guint k = 0; k < n; k++) {
        out_size += new_line_size(k);
        *any_found = *any_found || last[k] != nullptr;
    }
    auto *out = static_cast<char *>(g_try_malloc(out_size));
    if (out == nullptr)
        return nullptr;
    gsize len = 0;
    const auto put = [out, &len](const char *p, gsize count) {
        memcpy(out + len, p, count);
        len += count;
    };
    const auto put_setting = [&put, &request](guint k) {
        const char *key = static_cast<const char *>(request.keys->pdata[k]);
        const char *value = static_cast<const char *>(request.values->pdata[k]);
        if (value == nullptr)
            return;
        put(key, strlen(key));
        put("=", 1);
        put(value, strlen(value));
        put("\n", 1);
    };
    for (gsize at = 0; next_line(bytes, size, &at, &line);) {
        const gint64 k = request_key_of(index, request, line);
        if (k < 0)
            put(line.start, line.len + (line.lf ? 1 : 0));
        else if (line.start == last[k])
            put_setting(static_cast<guint>(k));
    }
    gboolean ended = len == 0 || out[len - 1] == '\n';
    for (guint k = 0; k < n; k++) {
        if (last[k] != nullptr || request.values->pdata[k] == nullptr)
            continue;
        if (!ended)
            put("\n", 1);
        ended = TRUE;
        put_setting(k);
    }
    // NOLINTNEXTLINE(clang-analyzer-unix.Malloc): the array takes OUT
    return g_byte_array_new_take(reinterpret_cast<guint8 *>(out), len);
}

}  // namespace

GByteArray *rewritten_all(const GByteArray *old, const change_request &request, gboolean *any_found)
{
    request_index index;
    GByteArray *out = index_of(request, &index) ? rewritten_indexed(old, request, index, any_found) : nullptr;
    request_index_clear(&index);
    return out;
}

GByteArray *rewritten(const GByteArray *old, const char *key, const char *value, gboolean *found)
{
    change_request request;
    g_ptr_array_add(request.keys, const_cast<char *>(key));
    g_ptr_array_add(request.values, const_cast<char *>(value));
    GByteArray *out = rewritten_all(old, request, found);
    change_request_clear(&request);
    return out;
}
