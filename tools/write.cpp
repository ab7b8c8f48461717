/* SPDX-License-Identifier: MIT */
/* set and unset: a setting changed so that the library reads back exactly
 * what was given.  A change is parsed, its file resolved safely and read,
 * held (lock_file.cpp), read again, rewritten, verified by reading the new
 * file back and committed, so that after a crash the file is wholly old or
 * wholly new.  The library itself never writes. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zupackage-tool.h"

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

gboolean read_all(int fd, gsize size, GByteArray **bytes)
{
    open_file f = {fd, 0, size};
    const struct settings_source source = descriptor_source(&f);
    char *data = nullptr;
    gsize len = 0;
    const int error = read_all_bytes(&source, size, TRUE, &data, &len);
    if (error != 0) {
        errno = error;
        return FALSE;
    }
    *bytes = g_byte_array_new_take(reinterpret_cast<guint8 *>(data), len);
    return TRUE;
}

/* Whether LINE[0, LEN) sets KEY, as the library reads it. */
static gboolean sets_key(const char *line, gsize len, const char *key)
{
    struct setting_span s;
    // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker): a request's keys, never its NULL values
    return split_setting_line(line, len, &s) && s.key_len == strlen(key)
           && memcmp(s.key, key, s.key_len) == 0;
}

void change_request_clear(change_request *r)
{
    g_clear_pointer(&r->keys, g_ptr_array_unref);
    g_clear_pointer(&r->values, g_ptr_array_unref);
}

gboolean add_change(change_request *r, const char *key, const char *value)
{
    const char *problem = key_problem(key);
    if (problem == nullptr && value != nullptr)
        problem = value_problem(value);
    for (guint j = 0; problem == nullptr && j < r->keys->len; j++)
        if (strcmp(static_cast<const char *>(r->keys->pdata[j]), key) == 0)
            problem = "a key is given twice";
    if (problem != nullptr) {
        say(stderr, "zupackage: refused: %s (key \"%s\")", problem, key);
        return FALSE;
    }
    g_ptr_array_add(r->keys, const_cast<char *>(key));
    g_ptr_array_add(r->values, const_cast<char *>(value));
    return TRUE;
}

/* OLD with every line that sets KEY taken out, and for a VALUE,
 * "KEY=VALUE" in the place of the last of them, or after the last line;
 * every other line as it was, byte for byte.  *FOUND says whether any line
 * set KEY. */
GByteArray *rewritten(const GByteArray *old, const char *key, const char *value, gboolean *found)
{
    const char *bytes = reinterpret_cast<const char *>(old->data);
    const gsize size = old->len;
    /* Where the last line that sets KEY starts, if one does. */
    gsize last = G_MAXSIZE;
    for (gsize at = 0; at < size;) {
        const char *lf = static_cast<const char *>(memchr(bytes + at, '\n', size - at));
        const gsize end = lf != nullptr ? static_cast<gsize>(lf - bytes) : size;
        if (sets_key(bytes + at, end - at, key))
            last = at;
        at = end + 1;
    }
    *found = last != G_MAXSIZE;

    GByteArray *out =
        g_byte_array_sized_new(static_cast<guint>(size + strlen(key) + 2 + (value ? strlen(value) : 0)));
    g_autofree char *line = value != nullptr ? g_strconcat(key, "=", value, "\n", nullptr) : nullptr;
    for (gsize at = 0; at < size;) {
        const char *lf = static_cast<const char *>(memchr(bytes + at, '\n', size - at));
        const gsize end = lf != nullptr ? static_cast<gsize>(lf - bytes) : size;
        const gsize next = lf != nullptr ? end + 1 : size;
        if (!sets_key(bytes + at, end - at, key))
            g_byte_array_append(out, old->data + at, static_cast<guint>(next - at));
        else if (at == last && line != nullptr)
            g_byte_array_append(out, reinterpret_cast<const guint8 *>(line),
                                static_cast<guint>(strlen(line)));
        at = next;
    }
    if (!*found && line != nullptr) {
        if (out->len != 0 && out->data[out->len - 1] != '\n')
            g_byte_array_append(out, reinterpret_cast<const guint8 *>("\n"), 1);
        g_byte_array_append(out, reinterpret_cast<const guint8 *>(line), static_cast<guint>(strlen(line)));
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

const char *misread_key(const settings_table *before, const settings_table *after,
                        const change_request &request)
{
    struct comparison {
        const settings_table *other;
        const change_request *request;
        const char *wrong;
    };
    for (guint i = 0; i < request.keys->len; i++) {
        const char *key = static_cast<const char *>(request.keys->pdata[i]);
        const char *value = static_cast<const char *>(request.values->pdata[i]);
        const char *now = settings_table_get(after, key);
        if (value != nullptr ? now == nullptr || strcmp(now, value) != 0 : now != nullptr)
            return key;
    }
    /* Every other key as it was, both ways round. */
    const settings_visit_fn compare = [](void *user, const char *key, const char *value) {
        auto *c = static_cast<comparison *>(user);
        if (c->wrong != nullptr)
            return;
        for (guint i = 0; i < c->request->keys->len; i++)
            if (strcmp(static_cast<const char *>(c->request->keys->pdata[i]), key) == 0)
                return;
        const char *other = settings_table_get(c->other, key);
        if (other == nullptr || strcmp(other, value) != 0)
            c->wrong = key;
    };
    comparison forward = {after, &request, nullptr};
    settings_table_foreach(before, compare, &forward);
    if (forward.wrong != nullptr)
        return forward.wrong;
    comparison backward = {before, &request, nullptr};
    settings_table_foreach(after, compare, &backward);
    return backward.wrong;
}

/* Whether the new file can have the old one's owner and group, as the
 * caller is: root gives both; the owner keeps the owner, and the group if
 * a member of it; anyone else cannot, and is refused.  FALSE, having said
 * why. */
static gboolean may_keep_owner(const char *shown, const struct stat &old)
{
    const uid_t caller = geteuid();
    if (caller == 0 || caller == old.st_uid)
        return TRUE;
    g_autofree char *owner = owner_name(old.st_uid);
    if (old.st_uid == 0)
        say(stderr,
            "zupackage: %s: refused: it belongs to %s, and a new file written by another user could not: "
            "only root can change it",
            shown, owner);
    else
        say(stderr,
            "zupackage: %s: refused: it belongs to %s, and a new file written by another user could not: "
            "root or %s can change it",
            shown, owner, owner);
    return FALSE;
}

/* The file that a change writes, as it was found and read, and what the
 * change makes of it. */
struct change_target {
    resolved r;        /* where it is: its directory and name, and what was there */
    owned_fd dir;      /* its directory, open to read (to create in, list and sync) */
    owned_fd old_fd;   /* the file that was there, open to read; -1: there was none */
    struct stat st;    /* its status */
    GByteArray *old;   /* its bytes (none for no file) */
    GByteArray *bytes; /* what it would hold */
    gboolean found;    /* whether any line set a key of the change */
};

static void change_target_clear(change_target *t)
{
    resolved_clear(&t->r);
    close_keeping_errno(g_steal_fd(&t->dir));
    close_keeping_errno(g_steal_fd(&t->old_fd));
    g_clear_pointer(&t->old, g_byte_array_unref);
    g_clear_pointer(&t->bytes, g_byte_array_unref);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(change_target, change_target_clear)
#define CHANGE_TARGET_NONE                                                                                   \
    {                                                                                                        \
        RESOLVED_NONE, -1, -1, {}, nullptr, nullptr, FALSE                                                   \
    }

/* Finds the file of IN (--file's, or the application's package.conf,
 * below --root) as a write must, every step from the root checked; reads
 * it through the very inode that was checked; and works out what REQUEST
 * makes of it.  FALSE, having said why. */
static gboolean look(const invocation &in, const change_request &request, change_target *t)
{
    const target &file = in.file_target;
    const int status = resolve_path(file.root, file.path, nullptr, RESOLVE_SAFE, &t->r);
    if (status < 0) {
        if (t->r.refusal != nullptr)
            say(stderr, "zupackage: %s: %s", file.shown, t->r.refusal);
        else
            say_file_state(file.shown, state_of_error(-status), -status);
        return FALSE;
    }
    t->dir = openat(t->r.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (t->dir < 0) {
        say(stderr, "zupackage: %s: %s", file.shown, g_strerror(errno));
        return FALSE;
    }
    if (t->r.file >= 0) {
        t->old_fd = open_resolved(&t->r, nullptr);
        if (t->old_fd < 0 || fstat(t->old_fd, &t->st) != 0
            || !read_all(t->old_fd, static_cast<gsize>(t->st.st_size), &t->old)) {
            say_cannot_open(file.shown, nullptr);
            return FALSE;
        }
        if (!may_keep_owner(file.shown, t->st))
            return FALSE;
    } else {
        t->old = g_byte_array_new();
    }
    t->bytes = rewritten_all(t->old, request, &t->found);
    return TRUE;
}

/* Whether T needs no write, and then the status in *STATUS: an unset of
 * keys that no line sets, or the same bytes again, which leave the file,
 * its times and every process that read it as they are. */
static gboolean unchanged(const change_request &request, const change_target &t, int *status)
{
    *status = STATUS_OK;
    if (!request.set && !t.found) {
        *status = STATUS_NOT_SET;
        return TRUE;
    }
    return t.old_fd >= 0 && t.bytes->len == t.old->len && memcmp(t.bytes->data, t.old->data, t.old->len) == 0;
}

/* Whether A and B are the same name in the same directory. */
static gboolean same_place(const change_target &a, const change_target &b)
{
    struct stat x;
    struct stat y;
    return fstat(a.dir, &x) == 0 && fstat(b.dir, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino
           && strcmp(a.r.name, b.r.name) == 0;
}

/* Writes T's new bytes through H, and commits them once the library's
 * reader, reading them back, finds every key as REQUEST means it.  The
 * exit status. */
static int install(const change_target &t, held_file *h, const change_request &request)
{
    g_autoptr(settings_table) before =
        table_of_bytes(reinterpret_cast<const char *>(t.old->data), t.old->len);
    if (before == nullptr) {
        say(stderr, "zupackage: %s: %s", h->shown, g_strerror(errno));
        return STATUS_TROUBLE;
    }
    const struct stat *old = t.old_fd >= 0 ? &t.st : nullptr;
    g_auto(owned_fd) fd = write_new_file(h, t.bytes, old, t.old_fd);
    if (fd < 0)
        return STATUS_TROUBLE;
    /* Read back as the library will read it. */
    g_autoptr(settings_table) after = table_of_file(fd, t.bytes->len);
    const int read_error = errno;
    const char *misread = after != nullptr ? misread_key(before, after, request) : nullptr;
    if (after == nullptr || misread != nullptr) {
        rollback_file(h);
        if (after == nullptr)
            say(stderr, "zupackage: %s: left as it was: the new file cannot be read back: %s", h->shown,
                g_strerror(read_error));
        else
            say(stderr,
                "zupackage: %s: left as it was: the new file would not read back as meant (key \"%s\")",
                h->shown, misread);
        return STATUS_TROUBLE;
    }
    return commit_file(h, old) ? STATUS_OK : STATUS_TROUBLE;
}

/* What IN asks set (SET) or unset to change, its operands checked: FALSE,
 * having said why. */
static gboolean parse_change(const invocation &in, gboolean set, change_request *request)
{
    const int per_key = set ? 2 : 1;
    if (in.n_operands % per_key != 0) {
        usage_error("a KEY without its VALUE");
        return FALSE;
    }
    request->set = set;
    request->keys = g_ptr_array_new();
    request->values = g_ptr_array_new();
    for (int i = 0; i < in.n_operands; i += per_key)
        if (!add_change(request, in.operands[i], set ? in.operands[i + 1] : nullptr))
            return FALSE;
    return TRUE;
}

/* A line of a file: TEXT[0, LEN), and whether a line feed ends it. */
struct diff_line {
    const char *text;
    gsize len;
    gboolean lf;
};

/* The lines of BYTES, into LINES. */
static void split_into_lines(const GByteArray *bytes, GArray *lines)
{
    const char *data = reinterpret_cast<const char *>(bytes->data);
    for (gsize at = 0; at < bytes->len;) {
        const char *lf = static_cast<const char *>(memchr(data + at, '\n', bytes->len - at));
        const gsize end = lf != nullptr ? static_cast<gsize>(lf - data) : bytes->len;
        const diff_line line = {data + at, end - at, lf != nullptr};
        g_array_append_val(lines, line);
        at = end + 1;
    }
}

/* The edit that a change makes of a file's lines: its steps, ' ' for a line
 * kept, '-' for one of OLD's taken out, '+' for one of NEW's put in. */
struct line_edit {
    GArray *old_lines; /* diff_line */
    GArray *new_lines; /* diff_line */
    GString *steps;
};

static void line_edit_clear(line_edit *e)
{
    g_clear_pointer(&e->old_lines, g_array_unref);
    g_clear_pointer(&e->new_lines, g_array_unref);
    if (e->steps != nullptr)
        g_string_free(g_steal_pointer(&e->steps), TRUE);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(line_edit, line_edit_clear)

/* An array of N guint, each 0. */
static GArray *zeroed_counts(guint n)
{
    GArray *a = g_array_sized_new(FALSE, TRUE, sizeof(guint), n);
    g_array_set_size(a, n);
    return a;
}

/* The guint of A, made by zeroed_counts. */
static guint *counts_of(GArray *a)
{
    return reinterpret_cast<guint *>(a->data);
}

/* Line I of LINES, an array of diff_line. */
static const diff_line &line_at(const GArray *lines, guint i)
{
    return reinterpret_cast<const diff_line *>(lines->data)[i];
}

/* Whether L sets a key of REQUEST. */
static gboolean sets_a_key_of(const diff_line &l, const change_request &request)
{
    for (guint k = 0; k < request.keys->len; k++)
        if (sets_key(l.text, l.len, static_cast<const char *>(request.keys->pdata[k])))
            return TRUE;
    return FALSE;
}

/* The first line of LINES from FROM on with the text of L, or the number
 * of LINES. */
static guint next_with_text(const GArray *lines, guint from, const diff_line &l)
{
    guint k = from;
    while (k < lines->len
           && !(line_at(lines, k).len == l.len && memcmp(line_at(lines, k).text, l.text, l.len) == 0))
        k++;
    return k;
}

/* The edit that makes NOW of OLD, into E, NOW being what REQUEST's rewrite
 * made of OLD: the lines that set a key of REQUEST go; every other line
 * stays, since the rewrite keeps them in their order, and so is the next
 * line of NOW with its text (no line put in can have it: that line would
 * set a key of REQUEST); the lines of NOW between them come in.  A kept
 * line whose line feed the rewrite added goes out and comes in again.
 * Made so, the edit makes NOW of OLD whatever the bytes. */
static void edit_of_change(const GByteArray *old, const GByteArray *now, const change_request &request,
                           line_edit *e)
{
    *e = {g_array_new(FALSE, FALSE, sizeof(diff_line)), g_array_new(FALSE, FALSE, sizeof(diff_line)),
          g_string_new(nullptr)};
    split_into_lines(old, e->old_lines);
    split_into_lines(now, e->new_lines);
    const guint n_new = e->new_lines->len;
    guint j = 0; /* the next line of NOW */
    for (guint i = 0; i < e->old_lines->len; i++) {
        const diff_line &l = line_at(e->old_lines, i);
        const guint k = sets_a_key_of(l, request) ? n_new : next_with_text(e->new_lines, j, l);
        if (k == n_new) {
            g_string_append_c(e->steps, '-');
            continue;
        }
        for (; j < k; j++)
            g_string_append_c(e->steps, '+');
        g_string_append(e->steps, line_at(e->new_lines, j).lf == l.lf ? " " : "-+");
        j++;
    }
    for (; j < n_new; j++)
        g_string_append_c(e->steps, '+');
}

/* Appends to OUT the unified diff, three lines of context, of E: the file
 * OLD_NAME (NULL: there was none) becoming NEW_NAME, each line escaped as
 * list escapes values. */
static void append_unified_diff(GString *out, const line_edit &e, const char *old_name, const char *new_name)
{
    constexpr guint CONTEXT = 3;
    const char *steps = e.steps->str;
    const guint n = static_cast<guint>(e.steps->len);
    if (n == 0)
        return;
    g_string_append_printf(out, "--- %s\n+++ %s\n", old_name != nullptr ? old_name : "/dev/null", new_name);
    /* Where each step stands in the old lines and in the new. */
    g_autoptr(GArray) old_steps = zeroed_counts(n + 1);
    g_autoptr(GArray) new_steps = zeroed_counts(n + 1);
    guint *old_at = counts_of(old_steps);
    guint *new_at = counts_of(new_steps);
    old_at[0] = new_at[0] = 0;
    for (guint i = 0; i < n; i++) {
        old_at[i + 1] = old_at[i] + (steps[i] != '+' ? 1 : 0);
        new_at[i + 1] = new_at[i] + (steps[i] != '-' ? 1 : 0);
    }
    const auto append_line = [out](char sign, const diff_line &l) {
        g_string_append_c(out, sign);
        append_escaped(out, l.text, l.len);
        g_string_append(out, l.lf ? "\n" : "\n\\ No newline at end of file\n");
    };
    for (guint i = 0, done = 0; i < n;) {
        while (i < n && steps[i] == ' ')
            i++;
        if (i == n)
            break;
        /* A hunk: changes no more than twice the context apart. */
        const guint from = MAX(done, i >= CONTEXT ? i - CONTEXT : 0);
        guint end = i;
        for (;;) {
            while (end < n && steps[end] != ' ')
                end++;
            guint next = end;
            while (next < n && steps[next] == ' ')
                next++;
            if (next == n || next - end > 2 * CONTEXT)
                break;
            end = next;
        }
        const guint to = MIN(end + CONTEXT, n);
        const guint old_count = old_at[to] - old_at[from];
        const guint new_count = new_at[to] - new_at[from];
        g_string_append_printf(out, "@@ -%u,%u +%u,%u @@\n", old_count != 0 ? old_at[from] + 1 : old_at[from],
                               old_count, new_count != 0 ? new_at[from] + 1 : new_at[from], new_count);
        for (guint j = from; j < to; j++) {
            if (steps[j] == '+')
                append_line('+', line_at(e.new_lines, new_at[j]));
            else
                append_line(steps[j], line_at(e.old_lines, old_at[j]));
        }
        done = i = to;
    }
}

/* How often a change starts again when a link on the way to its file was
 * changed while it waited for the lock. */
static constexpr int CHANGE_TRIES = 10;

/* What T's change would be, shown as a unified diff and the processes that
 * would turn stale, with nothing made or locked: the status the change
 * would end with, or its refusal. */
static int dry_run(const invocation &in, const change_request &request, const change_target &t)
{
    int status;
    if (unchanged(request, t, &status))
        return status; /* no write, and so nothing to show */
    const char *shown = in.file_target.shown;
    if (!may_write_in(t.dir, shown))
        return STATUS_TROUBLE;
    g_autoptr(settings_table) before =
        table_of_bytes(reinterpret_cast<const char *>(t.old->data), t.old->len);
    g_autoptr(settings_table) after =
        table_of_bytes(reinterpret_cast<const char *>(t.bytes->data), t.bytes->len);
    if (before == nullptr || after == nullptr) {
        say(stderr, "zupackage: %s: %s", shown, g_strerror(errno));
        return STATUS_TROUBLE;
    }
    if (const char *key = misread_key(before, after, request)) {
        say(stderr, "zupackage: %s: left as it was: the new file would not read back as meant (key \"%s\")",
            shown, key);
        return STATUS_TROUBLE;
    }
    g_auto(line_edit) edit = {};
    edit_of_change(t.old, t.bytes, request, &edit);
    g_autoptr(GString) out = g_string_new(nullptr);
    append_unified_diff(out, edit, t.old_fd >= 0 ? shown : nullptr, shown);
    /* The processes that read this very file (with --file or --root, those
     * whose path leads to it), and would hold old settings after it. */
    g_autoptr(GString) stale = g_string_new(nullptr);
    const guint n = append_would_turn_stale(stale, in.file_target.app != nullptr ? in.file_target.app : "",
                                            t.old_fd >= 0 ? &t.st : nullptr, settings_table_digest(after));
    if (n != 0) {
        g_string_append(out, "# would turn stale (PID, application, state, unit, user unit):\n");
        for (char *line = stale->str; *line != '\0';) {
            char *lf = strchr(line, '\n');
            g_string_append(out, "# ");
            g_string_append_len(out, line, lf - line + 1);
            line = lf + 1;
        }
    }
    (void)fwrite(out->str, 1, out->len, stdout); /* a failed write shows in flush_output */
    return flush_output() ? STATUS_OK : STATUS_TROUBLE;
}

/* set (SET) or unset the keys of IN: parsed; the file resolved and read,
 * and nothing more when nothing would change; then held, read again under
 * the lock (another writer may have replaced it), rewritten, verified and
 * committed.  The exit status. */
static int change(const invocation &in, gboolean set)
{
    g_auto(change_request) request = {};
    if (!parse_change(in, set, &request))
        return STATUS_TROUBLE;
    if (in.dry_run) {
        g_auto(change_target) t = CHANGE_TARGET_NONE;
        return look(in, request, &t) ? dry_run(in, request, t) : STATUS_TROUBLE;
    }
    for (int tries = 0; tries < CHANGE_TRIES; tries++) {
        int status;
        g_auto(change_target) before = CHANGE_TARGET_NONE;
        if (!look(in, request, &before))
            return STATUS_TROUBLE;
        if (unchanged(request, before, &status))
            return status; /* nothing made, nothing locked: a read-only file system is no matter */
        g_auto(held_file) held = HELD_FILE_NONE;
        if (!hold_file(before.dir, before.r.name, in.file_target.shown, &held))
            return STATUS_TROUBLE;
        g_auto(change_target) now = CHANGE_TARGET_NONE;
        if (!look(in, request, &now))
            return STATUS_TROUBLE;
        if (!same_place(before, now))
            continue; /* the lock is another place's */
        if (unchanged(request, now, &status))
            return status;
        return install(now, &held, request);
    }
    say(stderr, "zupackage: %s: the way to it kept changing while it was written", in.file_target.shown);
    return STATUS_TROUBLE;
}

int command_set(const invocation &in)
{
    return change(in, TRUE);
}

int command_unset(const invocation &in)
{
    return change(in, FALSE);
}
