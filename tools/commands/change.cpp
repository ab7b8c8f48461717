/* SPDX-License-Identifier: MIT */
/* set and unset: a setting changed so that the library reads back exactly
 * what was given.  A change is parsed, its file resolved and read, held
 * (lock_file.h), read again, rewritten, verified by reading the new file
 * back and committed, so that after a crash the file is wholly old or
 * wholly new; all of it in time (deadline.h).  The library itself never
 * writes. */
#include <fcntl.h>
#include <string.h>

#include "commands/change.h"
#include "commands/commands.h"
#include "device/deadline.h"
#include "device/file_state.h"
#include "device/lock_file.h"
#include "device/ownership.h"
#include "device/resolve.h"
#include "output/escape.h"
#include "processes/survey.h"
#include "rules/settings_rules.h"
#include "rules/line_edit.h"

void change_target_clear(change_target *t)
{
    resolved_clear(&t->r);
    close_keeping_errno(g_steal_fd(&t->dir));
    close_keeping_errno(g_steal_fd(&t->old_fd));
    g_clear_pointer(&t->old, g_byte_array_unref);
    g_clear_pointer(&t->bytes, g_byte_array_unref);
}

gboolean look_at_target(const target &file, change_target *t)
{
    const int status = resolve_path(file.root, file.path, &t->r);
    if (status < 0) {
        if (t->r.refusal != nullptr)
            say("zupackage: %s: %s", file.shown, t->r.refusal);
        else
            say_file_state(file.shown, state_of_error(-status), -status);
        return FALSE;
    }
    t->dir = openat(t->r.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (t->dir < 0) {
        say("zupackage: %s: %s", file.shown, g_strerror(errno));
        return FALSE;
    }
    if (t->r.file >= 0) {
        t->old_fd = open_resolved(&t->r, nullptr);
        if (t->old_fd < 0 || fstat(t->old_fd, &t->st) != 0
            || !read_all(t->old_fd, static_cast<gsize>(t->st.st_size), &t->old)) {
            say_file_state(file.shown, state_of_error(errno), errno);
            return FALSE;
        }
        if (!may_keep_owner(file.shown, t->st))
            return FALSE;
    } else {
        t->old = g_byte_array_new();
    }
    return TRUE;
}

namespace {

/* Finds the file of FILE as a write must and reads it (look_at_target),
 * and works out what REQUEST makes of it.  FALSE, having said why. */
gboolean look(const target &file, const change_request &request, change_target *t)
{
    if (!look_at_target(file, t))
        return FALSE;
    t->bytes = rewritten_all(t->old, request, &t->found);
    if (t->bytes == nullptr) {
        say("zupackage: %s: %s", file.shown, g_strerror(ENOMEM));
        return FALSE;
    }
    return TRUE;
}

/* Whether T needs no write, and then the status in *STATUS: an unset of
 * keys that no line sets, or the same bytes again, which leave the file,
 * its times and every process that read it as they are. */
gboolean unchanged(const change_request &request, const change_target &t, int *status)
{
    *status = STATUS_OK;
    if (!request.set && !t.found) {
        *status = STATUS_NOT_SET;
        return TRUE;
    }
    return t.old_fd >= 0 && t.bytes->len == t.old->len && memcmp(t.bytes->data, t.old->data, t.old->len) == 0;
}

/* Whether A and B are the same name in the same directory. */
gboolean same_place(const change_target &a, const change_target &b)
{
    struct stat x;
    struct stat y;
    return fstat(a.dir, &x) == 0 && fstat(b.dir, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino
           && strcmp(a.r.name, b.r.name) == 0;
}

/* Says that SHOWN's change is refused, for a rewrite that would not
 * read back as meant: KEY's value (or, for NULL, another key's). */
void say_misread(const char *shown, const char *key)
{
    if (key != nullptr)
        say("zupackage: %s: left as it was: the new file would not read back as meant (key \"%s\")", shown,
            key);
    else
        say("zupackage: %s: left as it was: the new file would not keep every other line as it was", shown);
}

/* Whether T's new bytes are what the library reads, and keep every line
 * that sets no key of REQUEST; FALSE, having said why. */
gboolean fits(const char *shown, const change_target &t, const change_request &request)
{
    if (t.bytes->len > READ_LIMIT) {
        say("zupackage: %s: refused: the new file would be larger than the library reads (64 MiB)", shown);
        return FALSE;
    }
    if (!walk_change(t.old_fd >= 0 ? t.old : nullptr, t.bytes, request, nullptr, nullptr)) {
        say_misread(shown, nullptr);
        return FALSE;
    }
    return TRUE;
}

/* Writes T's new bytes through H, and commits them once the library's
 * reader, reading them back, finds every key of REQUEST as it means it
 * (every other key reads as it did: fits).  The exit status.  The bytes
 * are let go of as soon as they are done with: a file of millions of
 * settings is held once at a time. */
int install(change_target &t, held_file *h, const change_request &request)
{
    if (!fits(h->shown, t, request))
        return STATUS_TROUBLE;
    g_clear_pointer(&t.old, g_byte_array_unref);
    const struct stat *old = t.old_fd >= 0 ? &t.st : nullptr;
    g_auto(owned_fd) fd = write_new_file(h, t.bytes, old, t.old_fd);
    if (fd < 0)
        return STATUS_TROUBLE;
    const gsize len = t.bytes->len;
    g_clear_pointer(&t.bytes, g_byte_array_unref);
    /* Read back as the library will read it. */
    g_autoptr(settings_table) after = table_of_file(fd, len);
    const int read_error = errno;
    const char *misread = after != nullptr ? misread_key(after, request) : nullptr;
    if (after == nullptr || misread != nullptr) {
        rollback_file(h);
        if (after == nullptr)
            say("zupackage: %s: left as it was: the new file cannot be read back: %s", h->shown,
                g_strerror(read_error));
        else
            say_misread(h->shown, misread);
        return STATUS_TROUBLE;
    }
    return commit_file(h, old) ? STATUS_OK : STATUS_TROUBLE;
}

/* How often a change starts again when a link on the way to its file was
 * changed while it waited for the lock. */
constexpr int CHANGE_TRIES = 10;

/* What T's change would be, shown as a unified diff and the processes that
 * would turn stale, with nothing made or locked: the status the change
 * would end with, or its refusal. */
int dry_run(const target &file, const change_request &request, change_target &t)
{
    int status;
    if (unchanged(request, t, &status))
        return status; /* no write, and so nothing to show */
    const char *shown = file.shown;
    if (!may_write_in(t.dir, shown) || !fits(shown, t, request))
        return STATUS_TROUBLE;
    g_autoptr(GString) out = g_string_new(nullptr);
    (void)append_change_diff(out, t.old_fd >= 0 ? t.old : nullptr, t.bytes, request, shown, shown);
    g_clear_pointer(&t.old, g_byte_array_unref);
    g_autoptr(settings_table) after = table_of_bytes(t.bytes);
    g_clear_pointer(&t.bytes, g_byte_array_unref);
    if (after == nullptr) {
        say("zupackage: %s: %s", shown, g_strerror(errno));
        return STATUS_TROUBLE;
    }
    if (const char *key = misread_key(after, request)) {
        say_misread(shown, key);
        return STATUS_TROUBLE;
    }
    /* The processes that read this very file (with --file or --root, those
     * whose path leads to it), and would hold old settings after it. */
    g_autoptr(GString) stale = g_string_new(nullptr);
    survey_request survey;
    survey.for_change = TRUE;
    survey.changed = t.old_fd >= 0 ? &t.st : nullptr;
    survey.app = file.app != nullptr ? file.app : "";
    survey.new_digest = settings_table_digest(after);
    row_capture capture;
    capture_rows(&capture, &PROCESS_ROWS, stale);
    const int n = survey_processes(survey);
    end_capture(&capture);
    if (n > 0) {
        g_string_append(out, "# would turn stale (PID, application, state, unit, user unit):\n");
        for (char *line = stale->str; *line != '\0';) {
            char *lf = strchr(line, '\n');
            g_string_append(out, "# ");
            g_string_append_len(out, line, lf - line + 1);
            line = lf + 1;
        }
    }
    put_out(out->str, out->len);
    return STATUS_OK;
}

/* What a change works on. */
struct change_run {
    const change_options *o;
    const call *c;
    const change_request *request;
};

/* Makes RUN's change: the file resolved and read, and nothing more when
 * nothing would change; then held, read again under the lock (another
 * writer may have replaced it), rewritten, verified and committed.  The
 * exit status. */
int change_now(void *user, guint)
{
    const change_run &run = *static_cast<const change_run *>(user);
    const target &file = run.c->file;
    const change_request &request = *run.request;
    if (run.o->dry_run) {
        g_auto(change_target) t;
        return look(file, request, &t) ? dry_run(file, request, t) : STATUS_TROUBLE;
    }
    for (int tries = 0; tries < CHANGE_TRIES; tries++) {
        int status;
        g_auto(change_target) before;
        if (!look(file, request, &before))
            return STATUS_TROUBLE;
        if (unchanged(request, before, &status))
            return status; /* nothing made, nothing locked: a read-only file system is no matter */
        /* Read again once it is held: what was read so far is done with. */
        g_clear_pointer(&before.old, g_byte_array_unref);
        g_clear_pointer(&before.bytes, g_byte_array_unref);
        g_auto(held_file) held;
        if (!hold_file(before.dir, before.r.name, file.shown, &held))
            return STATUS_TROUBLE;
        g_auto(change_target) now;
        if (!look(file, request, &now))
            return STATUS_TROUBLE;
        if (!same_place(before, now))
            continue; /* the lock is another place's */
        if (unchanged(request, now, &status))
            return status;
        return install(now, &held, request);
    }
    say("zupackage: %s: the way to it kept changing while it was written", file.shown);
    return STATUS_TROUBLE;
}

/* What C asks set (SET) or unset to change, its operands checked: FALSE,
 * having said why. */
gboolean parse_change(const call &c, gboolean set, change_request *request)
{
    const int per_key = set ? 2 : 1;
    if (c.n_operands % per_key != 0) {
        usage_error("a KEY without its VALUE");
        return FALSE;
    }
    request->set = set;
    for (int i = 0; i < c.n_operands; i += per_key)
        if (!add_change(request, c.operands[i], set ? c.operands[i + 1] : nullptr))
            return FALSE;
    return TRUE;
}

/* set (SET) or unset the keys of C, in time.  The exit status. */
int change(const change_options &o, const call &c, gboolean set)
{
    emit_begin(nullptr, OUTPUT_TEXT);
    g_auto(change_request) request;
    if (!parse_change(c, set, &request))
        return emit_end(STATUS_TROUBLE);
    change_run run = {&o, &c, &request};
    return emit_end(on_target(c.file, change_now, &run));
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
