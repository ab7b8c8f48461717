/* SPDX-License-Identifier: MIT */
/* The one write of the commands that change a file (change.h): a change
 * planned, its file resolved and read, held (lock_file.h), read and planned
 * again, rewritten, verified by reading the new file back and committed,
 * so that after a crash the file is wholly old or wholly new; all of it in
 * time (deadline.h).  The library itself never writes. */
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
    g_clear_pointer(&t->base, g_byte_array_unref);
    change_request_clear(&t->request);
    g_clear_pointer(&t->old_table, settings_table_free);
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

gboolean plan_rewrite(change_target *t, const char *shown)
{
    t->bytes = rewritten_all(t->base, t->request, &t->found);
    if (t->bytes == nullptr) {
        say("zupackage: %s: %s", shown, g_strerror(ENOMEM));
        return FALSE;
    }
    return TRUE;
}

namespace {

/* What a change works on: its file, what makes of it, and how. */
struct change_run {
    const target *file;
    const change_kind *kind;
    const change_mode *mode;
};

/* Finds RUN's file as a write must and reads it (look_at_target), and
 * plans what its kind makes of it.  FALSE, having said why. */
gboolean look(const change_run &run, change_target *t)
{
    return look_at_target(*run.file, t) && run.kind->plan(run.kind->user, t, run.file->shown);
}

/* Whether T needs no write: the same bytes again, which leave the file,
 * its times and every process that read it as they are; or no file, and
 * nothing to put in one. */
gboolean unchanged(const change_target &t)
{
    if (t.old_fd < 0)
        return t.bytes->len == 0;
    return t.bytes->len == t.old->len && memcmp(t.bytes->data, t.old->data, t.old->len) == 0;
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
 * of its base that sets no key of its request; FALSE, having said why. */
gboolean fits(const char *shown, const change_target &t)
{
    if (t.bytes->len > READ_LIMIT) {
        say("zupackage: %s: refused: the new file would be larger than the library reads (64 MiB)", shown);
        return FALSE;
    }
    if (!walk_change(t.base, t.bytes, t.request, nullptr, nullptr)) {
        say_misread(shown, nullptr);
        return FALSE;
    }
    return TRUE;
}

/* What a change did, or would do, as it is reported. */
struct report {
    gboolean wanted; /* a dry run's, or --json's */
    gboolean changed;
    GString *diff;       /* the unified diff of the file ("" for none) */
    GString *stale;      /* the processes that turn stale: ps's JSON rows, ", " apart */
    GString *stale_text; /* and its text lines */
    guint n_stale;
};

void report_clear(report *r)
{
    if (r->diff != nullptr)
        g_string_free(g_steal_pointer(&r->diff), TRUE);
    if (r->stale != nullptr)
        g_string_free(g_steal_pointer(&r->stale), TRUE);
    if (r->stale_text != nullptr)
        g_string_free(g_steal_pointer(&r->stale_text), TRUE);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(report, report_clear)

/* Fills R's diff with that of T's file becoming T's bytes, named SHOWN. */
void note_diff(report *r, const change_target &t, const char *shown)
{
    if (!r->wanted)
        return;
    r->changed = TRUE;
    const GByteArray *old = t.old_fd >= 0 ? t.old : nullptr;
    /* A rewrite of the file itself is walked; anything else is diffed. */
    if (t.base == t.old)
        (void)append_change_diff(r->diff, old, t.bytes, t.request, shown, shown);
    else
        append_unified_diff(r->diff, old, t.bytes, shown, shown);
}

/* Fills R with the processes that read FILE, found as T, and would hold
 * other settings once it holds AFTER's. */
void note_stale(report *r, const target &file, const change_target &t, const settings_table *after)
{
    if (!r->wanted)
        return;
    survey_request survey;
    survey.for_change = TRUE;
    survey.changed = t.old_fd >= 0 ? &t.st : nullptr;
    survey.app = file.app != nullptr ? file.app : "";
    survey.new_settings = after;
    row_capture capture;
    capture_rows(&capture, &PROCESS_ROWS, r->stale_text, r->stale);
    const int n = survey_processes(survey);
    end_capture(&capture);
    r->n_stale = n > 0 ? static_cast<guint>(n) : 0;
}

/* Writes T's new bytes through H, and commits them once the library's
 * reader, reading them back, finds every key of T's request as it means it
 * (every other key reads as it did: fits).  The exit status.  The bytes
 * are let go of as soon as they are done with: a file of millions of
 * settings is held once at a time. */
int install(const target &file, change_target &t, held_file *h, report *r)
{
    if (!fits(h->shown, t))
        return STATUS_TROUBLE;
    note_diff(r, t, h->shown);
    g_clear_pointer(&t.old, g_byte_array_unref);
    g_clear_pointer(&t.base, g_byte_array_unref);
    const struct stat *old = t.old_fd >= 0 ? &t.st : nullptr;
    g_auto(owned_fd) fd = write_new_file(h, t.bytes, old, t.old_fd);
    if (fd < 0)
        return STATUS_TROUBLE;
    const gsize len = t.bytes->len;
    g_clear_pointer(&t.bytes, g_byte_array_unref);
    /* Read back as the library will read it. */
    g_autoptr(settings_table) after = table_of_file(fd, len);
    const int read_error = errno;
    const char *misread = after != nullptr ? misread_key(after, t.request) : nullptr;
    if (after == nullptr || misread != nullptr) {
        rollback_file(h);
        if (after == nullptr)
            say("zupackage: %s: left as it was: the new file cannot be read back: %s", h->shown,
                g_strerror(read_error));
        else
            say_misread(h->shown, misread);
        return STATUS_TROUBLE;
    }
    /* Who turns stale, while it is held: nothing can slip in between. */
    note_stale(r, file, t, after);
    return commit_file(h, old) ? STATUS_OK : STATUS_TROUBLE;
}

/* How often a change starts again when a link on the way to its file was
 * changed while it waited for the lock. */
constexpr int CHANGE_TRIES = 10;

/* What T's change would be, into R, with nothing made or locked: the
 * status the change would end with, or its refusal. */
int dry_run(const target &file, change_target &t, report *r)
{
    const char *shown = file.shown;
    if (unchanged(t))
        return STATUS_OK; /* no write, and so nothing to show */
    if (!may_write_in(t.dir, shown) || !fits(shown, t))
        return STATUS_TROUBLE;
    note_diff(r, t, shown);
    g_clear_pointer(&t.old, g_byte_array_unref);
    g_autoptr(settings_table) after = table_of_bytes(t.bytes);
    g_clear_pointer(&t.bytes, g_byte_array_unref);
    g_clear_pointer(&t.base, g_byte_array_unref);
    if (after == nullptr) {
        say("zupackage: %s: %s", shown, g_strerror(errno));
        return STATUS_TROUBLE;
    }
    if (const char *key = misread_key(after, t.request)) {
        say_misread(shown, key);
        return STATUS_TROUBLE;
    }
    note_stale(r, file, t, after);
    return STATUS_OK;
}

/* The status of RUN's change of T, which ended as STATUS: its kind's, once
 * the change itself went well. */
int status_of(const change_run &run, const change_target &t, int status)
{
    if (status != STATUS_OK || run.kind->status_of == nullptr)
        return status;
    return run.kind->status_of(run.kind->user, t);
}

/* Makes RUN's change, into R: the file resolved and read, and nothing more
 * when nothing would change; then held, read again under the lock (another
 * writer may have replaced it), rewritten, verified and committed.  The
 * exit status. */
int change_file(const change_run &run, report *r)
{
    const target &file = *run.file;
    if (run.mode->dry_run) {
        g_auto(change_target) t;
        if (!look(run, &t))
            return STATUS_TROUBLE;
        const int status = status_of(run, t, STATUS_OK);
        const int done = dry_run(file, t, r);
        return done != STATUS_OK ? done : status;
    }
    for (int tries = 0; tries < CHANGE_TRIES; tries++) {
        g_auto(change_target) before;
        if (!look(run, &before))
            return STATUS_TROUBLE;
        if (unchanged(before))
            return status_of(run, before, STATUS_OK); /* nothing made, nothing locked */
        /* Read again once it is held: what was read so far is done with. */
        g_clear_pointer(&before.old, g_byte_array_unref);
        g_clear_pointer(&before.base, g_byte_array_unref);
        g_clear_pointer(&before.bytes, g_byte_array_unref);
        g_auto(held_file) held;
        if (!hold_file(before.dir, before.r.name, file.shown, &held))
            return STATUS_TROUBLE;
        g_auto(change_target) now;
        if (!look(run, &now))
            return STATUS_TROUBLE;
        if (!same_place(before, now))
            continue; /* the lock is another place's */
        const int status = status_of(run, now, STATUS_OK);
        if (unchanged(now))
            return status;
        const int done = install(file, now, &held, r);
        return done != STATUS_OK ? done : status;
    }
    say("zupackage: %s: the way to it kept changing while it was written", file.shown);
    return STATUS_TROUBLE;
}

/* Makes the change of the change_run USER, putting its report; the exit
 * status. */
int change_now(void *user, guint)
{
    const change_run &run = *static_cast<const change_run *>(user);
    g_auto(report) r = {run.mode->dry_run || run.mode->json,
                        FALSE,
                        g_string_new(nullptr),
                        g_string_new(nullptr),
                        g_string_new(nullptr),
                        0};
    const int status = change_file(run, &r);
    if (status == STATUS_TROUBLE || !r.wanted || (!run.mode->json && !r.changed))
        return status;
    g_autoptr(GString) extra = g_string_new(nullptr);
    if (run.kind->extra != nullptr)
        run.kind->extra(run.kind->user, extra);
    g_autoptr(GString) stale = g_string_new("[");
    g_string_append_len(stale, r.stale->str, static_cast<gssize>(r.stale->len));
    g_string_append_c(stale, ']');
    const cell cells[] = {boolean_cell(r.changed),
                          text_cell(run.file->shown),
                          text_cell(r.diff->str, r.diff->len),
                          {CELL_JSON, extra->str, extra->len, 0},
                          {CELL_JSON, stale->str, stale->len, 0},
                          text_cell(r.stale_text->str, r.stale_text->len)};
    put_row(cells, G_N_ELEMENTS(cells));
    return status;
}

/* The report's text, a dry run's: the diff, then the processes that would
 * turn stale, after "# would turn stale". */
void report_text(GString *out, const cell *c)
{
    g_string_append_len(out, c[2].text, static_cast<gssize>(c[2].len));
    if (c[5].len == 0)
        return;
    g_string_append(out, "# would turn stale (PID, application, state, unit, user unit):\n");
    for (const char *line = c[5].text, *end = c[5].text + c[5].len; line < end;) {
        const char *lf = static_cast<const char *>(memchr(line, '\n', static_cast<gsize>(end - line)));
        const char *next = lf != nullptr ? lf + 1 : end;
        g_string_append(out, "# ");
        g_string_append_len(out, line, next - line);
        line = next;
    }
}

const char *const REPORT_NAMES[] = {"changed", "path", "diff", nullptr, "stale", nullptr};
const char *const MERGE_REPORT_NAMES[] = {"changed", "path", "diff", "conflicts", "stale", nullptr};
const row_layout REPORT_ROWS = {6, REPORT_NAMES, TRUE, report_text, nullptr};
const row_layout MERGE_REPORT_ROWS = {6, MERGE_REPORT_NAMES, TRUE, report_text, nullptr};

}  // namespace

const row_layout *change_report_layout(const char *extra)
{
    return extra != nullptr ? &MERGE_REPORT_ROWS : &REPORT_ROWS;
}

int make_change(const target &file, const change_kind &kind, const change_mode &mode)
{
    change_run run = {&file, &kind, &mode};
    return on_target(file, change_now, &run);
}
