/* SPDX-License-Identifier: MIT */
/* set and unset: a setting changed so that the library reads back exactly
 * what was given, by the one write (change.h).  The keys and values come
 * from the operands, or from NUL-ended KEY=VALUE records (--from, as list
 * -z prints them), so that a secret need never be on a command line. */
#include <string.h>

#include "commands/change.h"
#include "commands/commands.h"
#include "device/file_state.h"
#include "output/escape.h"

namespace {

/* What set or unset asks: its keys and values, and what it makes of a file. */
struct set_request {
    gboolean set;                  /* set, else unset */
    gboolean exact;                /* every other key removed */
    change_request given;          /* the keys and values given */
    GByteArray *records = nullptr; /* --from's bytes, which the request borrows from */
};

/* Adds the NUL-ended KEY=VALUE records of BYTES (what list -z prints) to
 * R, each refused as set refuses what no line could hold; a record is
 * split at its first '=', as a line is.  FALSE, having said why of FROM. */
gboolean add_records(change_request *r, GByteArray *bytes, const char *from)
{
    char *p = reinterpret_cast<char *>(bytes->data);
    char *end = p + bytes->len;
    for (guint n = 1; p < end; n++) {
        char *nul = static_cast<char *>(memchr(p, '\0', static_cast<gsize>(end - p)));
        if (nul == nullptr) {
            say("zupackage: %s: refused: record %u is not ended by a NUL byte (records are KEY=VALUE, each "
                "ended by "
                "one, as \"list -z\" prints them)",
                from, n);
            return FALSE;
        }
        char *equals = static_cast<char *>(memchr(p, '=', static_cast<gsize>(nul - p)));
        if (equals == nullptr) {
            say("zupackage: %s: refused: record %u holds no '=' (records are KEY=VALUE)", from, n);
            return FALSE;
        }
        *equals = '\0';
        if (!add_change(r, p, equals + 1))
            return FALSE;
        p = nul + 1;
    }
    return TRUE;
}

/* Plans T's change: the keys given, and with --exact every other key of
 * the file removed; the file rewritten by them. */
gboolean plan_set(void *user, change_target *t, const char *shown)
{
    const set_request &s = *static_cast<const set_request *>(user);
    t->base = g_byte_array_ref(t->old);
    t->request.set = s.set;
    for (guint i = 0; i < s.given.keys->len; i++) {
        g_ptr_array_add(t->request.keys, s.given.keys->pdata[i]);
        g_ptr_array_add(t->request.values, s.given.values->pdata[i]);
    }
    if (s.exact) {
        t->old_table = table_of_bytes(t->old);
        if (t->old_table == nullptr) {
            say("zupackage: %s: %s", shown, g_strerror(errno));
            return FALSE;
        }
        settings_table_foreach(
            t->old_table,
            [](void *user, const char *key, const char *) {
                auto *request = static_cast<change_request *>(user);
                const char *value;
                if (!change_of(*request, key, &value)) {
                    g_ptr_array_add(request->keys, const_cast<char *>(key));
                    g_ptr_array_add(request->values, nullptr);
                }
            },
            &t->request);
    }
    return plan_rewrite(t, shown);
}

/* unset's status: 1 where no line set any of its keys. */
int unset_status(void *user, const change_target &t)
{
    const set_request &s = *static_cast<const set_request *>(user);
    return !s.set && !t.found ? int{STATUS_NOT_SET} : int{STATUS_OK};
}

/* What C asks set (SET) or unset to change, into S, its operands checked:
 * FALSE, having said why. */
gboolean parse_change(const change_options &o, const call &c, gboolean set, set_request *s)
{
    s->set = set;
    s->exact = o.exact;
    s->given.set = set;
    const int per_key = set ? 2 : 1;
    if (set && o.from != nullptr && c.n_operands != 0) {
        usage_error("--from and KEY VALUE do not go together");
        return FALSE;
    }
    if (set && o.from == nullptr && c.n_operands == 0 && !o.exact
        && (o.unset == nullptr || o.unset[0] == nullptr)) {
        usage_error("too few arguments");
        return FALSE;
    }
    if (c.n_operands % per_key != 0) {
        usage_error("a KEY without its VALUE");
        return FALSE;
    }
    for (int i = 0; i < c.n_operands; i += per_key)
        if (!add_change(&s->given, c.operands[i], set ? c.operands[i + 1] : nullptr))
            return FALSE;
    for (char **key = o.unset; key != nullptr && *key != nullptr; key++)
        if (!add_change(&s->given, *key, nullptr))
            return FALSE;
    return TRUE;
}

/* Reads --from's records (bytes_of_file) into S; FALSE, having said why. */
gboolean read_records(const char *from, set_request *s)
{
    s->records = bytes_of_file(from);
    return s->records != nullptr
           && add_records(&s->given, s->records, strcmp(from, "-") == 0 ? "<stdin>" : from);
}

/* set (SET) or unset the keys of C, in time.  The exit status. */
int change(const change_options &o, const call &c, gboolean set)
{
    const change_mode mode = {o.dry_run, o.json};
    emit_begin(mode.json || mode.dry_run ? change_report_layout(nullptr) : nullptr,
               mode.json ? OUTPUT_JSON : OUTPUT_TEXT);
    set_request s;
    if (!parse_change(o, c, set, &s) || (o.from != nullptr && !read_records(o.from, &s))) {
        change_request_clear(&s.given);
        if (s.records != nullptr)
            g_byte_array_unref(s.records);
        return emit_end(STATUS_TROUBLE);
    }
    const change_kind kind = {plan_set, unset_status, nullptr, nullptr, &s};
    const int status = make_change(c.file, kind, mode);
    change_request_clear(&s.given);
    if (s.records != nullptr)
        g_byte_array_unref(s.records);
    return emit_end(status);
}

}  // namespace

int command_set(const change_options &o, const call &c)
{
    return change(o, c, TRUE);
}

int command_unset(const change_options &o, const call &c)
{
    return change(o, c, FALSE);
}
