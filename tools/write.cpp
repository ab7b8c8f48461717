/* SPDX-License-Identifier: MIT */
/* set and unset: a setting changed so that the library reads back exactly
 * what was given, under a lock, through a temporary file that is synced and
 * renamed into place, so that after a crash the file is wholly old or
 * wholly new.  The library itself never writes. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "zupackage-tool.h"

/* A writer waits this long for another to let go of the lock. */
static constexpr int LOCK_WAIT_MS = 10000;
/* What a new package.conf is made with, whatever the umask: an application
 * that runs as another user must be able to read it. */
static constexpr mode_t NEW_FILE_MODE = 0644;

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

/* The names beside a settings file NAME that the command makes and that
 * nothing reads as settings: ".NAME.zupackage-" and then "lock", or eight
 * hexadecimal digits for a temporary file. */
static char *helper_prefix(const char *name)
{
    return g_strconcat(".", name, ".zupackage-", nullptr);
}

/* Whether ENTRY is a temporary file that a writer of NAME made: exactly
 * the prefix and eight hexadecimal digits, nothing else. */
static gboolean is_temporary_of(const char *entry, const char *prefix)
{
    if (!g_str_has_prefix(entry, prefix))
        return FALSE;
    const char *digits = entry + strlen(prefix);
    for (int i = 0; i < 8; i++)
        if (!g_ascii_isxdigit(digits[i]) || g_ascii_isupper(digits[i]))
            return FALSE;
    return digits[8] == '\0';
}

/* Takes the writers' lock of the file NAME in DIR: a lock file beside it,
 * mode 0600 (so that only someone who may write there can take it), made by
 * the first writer and left in place.  Waits a while for another writer.
 * The lock file's descriptor, or -1 with errno set. */
static int lock_file(int dir, const char *name)
{
    g_autofree char *prefix = helper_prefix(name);
    g_autofree char *lock_name = g_strconcat(prefix, "lock", nullptr);
    g_auto(owned_fd) fd = openat(dir, lock_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        /* One made before: opened only if it is a regular file. */
        fd = with_errno(open_regular_file_at(dir, lock_name, O_NOFOLLOW, nullptr));
        if (fd < 0 && errno == 0)
            errno = EINVAL; /* not a regular file */
    }
    if (fd < 0)
        return -1;
    for (int waited = 0;; waited += 10) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return g_steal_fd(&fd);
        if (errno != EWOULDBLOCK || waited >= LOCK_WAIT_MS)
            return -1;
        const struct timespec pause = {0, 10L * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

/* Removes what writers killed before they renamed left behind in DIR: with
 * the lock held, no other writer has a temporary file there.  Names of any
 * other shape are left alone. */
static void remove_leftovers(int dir, const char *name)
{
    g_autofree char *prefix = helper_prefix(name);
    DIR *d = list_directory(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d == nullptr)
        return;
    for (const dirent *e; (e = readdir(d)) != nullptr;)
        if (is_temporary_of(e->d_name, prefix))
            (void)unlinkat(dir, e->d_name, 0); /* a leftover that cannot go is only untidy */
    closedir(d);
}

/* All of FD, every byte as it is, into *BYTES; FALSE with errno set on a
 * read error, EFBIG past what the library reads. */
static gboolean read_all(int fd, GByteArray **bytes)
{
    const struct settings_source source = descriptor_source(&fd);
    char *data = nullptr;
    gsize len = 0;
    const int error = read_all_bytes(&source, 0, TRUE, &data, &len);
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
    return split_setting_line(line, len, &s) && s.key_len == strlen(key)
           && memcmp(s.key, key, s.key_len) == 0;
}

/* What set and unset are asked: keys, each with its value (NULL for
 * unset), in the order given. */
struct change_request {
    gboolean set;
    GPtrArray *keys;   /* char *, borrowed from the operands */
    GPtrArray *values; /* char * or NULL, borrowed */
};

static void change_request_clear(change_request *r)
{
    g_clear_pointer(&r->keys, g_ptr_array_unref);
    g_clear_pointer(&r->values, g_ptr_array_unref);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(change_request, change_request_clear)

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

/* OLD with every change of REQUEST made, one after the other; *ANY_FOUND
 * says whether a line set any of its keys. */
static GByteArray *rewritten_all(const GByteArray *old, const change_request &request, gboolean *any_found)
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

/* The first key whose value AFTER does not give as REQUEST means, set or
 * unset, or as BEFORE gave it when REQUEST does not name it; NULL when
 * every key reads back as meant. */
static const char *misread_key(const settings_table *before, const settings_table *after,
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

/* The file that a change writes, found, opened and locked. */
struct change_target {
    char *shown;   /* its name for messages */
    owned_fd dir;  /* the directory it is in, open to read (to create in, list and sync) */
    char *name;    /* its name there, links followed */
    owned_fd lock; /* the writers' lock, held */
};

static void change_target_clear(change_target *t)
{
    g_clear_pointer(&t->shown, g_free);
    g_clear_pointer(&t->name, g_free);
    close_keeping_errno(g_steal_fd(&t->dir));
    close_keeping_errno(g_steal_fd(&t->lock));
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(change_target, change_target_clear)

/* Finds the file of IN (--file's, or the application's package.conf,
 * below --root), as a write must: links followed to what they lead to,
 * which is written while they stay, and the way from the package directory
 * (for --file, from the file's own) checked for unsafe steps; then takes
 * the writers' lock and clears what killed writers left.  FALSE, having
 * said why. */
static gboolean find_target(const invocation &in, change_target *t)
{
    const target &file = in.file_target;
    t->shown = g_strdup(file.shown);
    /* PACKAGES_DIR/APP is three steps and one more. */
    const guint first_checked =
        file.app != nullptr ? components_in(PACKAGES_DIR) + 1 : components_in(file.path) - 1;
    g_auto(resolved) r = RESOLVED_NONE;
    g_autofree char *refusal = nullptr;
    const int status =
        resolve_path(file.root, file.path, first_checked, RESOLVE_FOLLOW_LAST | RESOLVE_SAFE, &r, &refusal);
    if (status < 0) {
        if (refusal != nullptr)
            say(stderr, "zupackage: %s: %s", t->shown, refusal);
        else
            say_file_state(t->shown, state_of_error(-status), -status);
        return FALSE;
    }
    t->name = static_cast<char *>(g_steal_pointer(&r.name));
    t->dir = openat(r.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (t->dir < 0) {
        say(stderr, "zupackage: %s: %s", t->shown, g_strerror(errno));
        return FALSE;
    }
    t->lock = lock_file(t->dir, t->name);
    if (t->lock < 0) {
        say(stderr, "zupackage: %s: cannot take the writers' lock beside it: %s", t->shown,
            g_strerror(errno));
        return FALSE;
    }
    remove_leftovers(t->dir, t->name);
    return TRUE;
}

/* The file as it is now: its bytes in *BYTES and its status in *ST, its
 * extended attributes read through *FD; an empty file that does not exist
 * yet, with *FD -1.  FALSE, having said why, when it cannot be read as the
 * library reads. */
static gboolean read_old(const change_target &t, GByteArray **bytes, struct stat *st, int *fd)
{
    *fd = -1;
    g_auto(owned_fd) old = with_errno(open_regular_file_at(t.dir, t.name, O_NOFOLLOW, nullptr));
    if (old < 0 && errno == ENOENT) {
        *bytes = g_byte_array_new();
        return TRUE;
    }
    if (old < 0 || fstat(old, st) != 0 || !read_all(old, bytes)) {
        say_cannot_open(t.shown);
        return FALSE;
    }
    *fd = g_steal_fd(&old);
    return TRUE;
}

/* Whether the new file can have the old one's owner and group, as the
 * caller is: root gives both; the owner keeps the owner, and the group if
 * a member of it; anyone else cannot, and is refused.  FALSE, having said
 * why. */
static gboolean may_keep_owner(const change_target &t, const struct stat &old)
{
    const uid_t caller = geteuid();
    if (caller == 0 || caller == old.st_uid)
        return TRUE;
    const struct passwd *pw = getpwuid(old.st_uid);
    g_autofree char *owner = pw != nullptr ? g_strdup_printf("%s (%u)", pw->pw_name, old.st_uid)
                                           : g_strdup_printf("user %u", old.st_uid);
    if (old.st_uid == 0)
        say(stderr,
            "zupackage: %s: refused: it belongs to %s, and a new file written by another user could not: "
            "only root can change it",
            t.shown, owner);
    else
        say(stderr,
            "zupackage: %s: refused: it belongs to %s, and a new file written by another user could not: "
            "root or %s can change it",
            t.shown, owner, owner);
    return FALSE;
}

/* Gives NEW_FD every extended attribute of OLD_FD (the SELinux label, POSIX
 * ACLs, trusted and user attributes), or names in *FAILED the one that it
 * cannot. */
static gboolean copy_attributes(int old_fd, int new_fd, char **failed)
{
    const ssize_t size = flistxattr(old_fd, nullptr, 0);
    if (size <= 0)
        return size == 0 || errno == ENOTSUP;
    g_autoptr(GByteArray) names = g_byte_array_sized_new(static_cast<guint>(size));
    g_byte_array_set_size(names, static_cast<guint>(size));
    const ssize_t n = flistxattr(old_fd, reinterpret_cast<char *>(names->data), names->len);
    if (n < 0) {
        *failed = g_strdup("(the list of them)");
        return FALSE;
    }
    g_autoptr(GByteArray) value = g_byte_array_new();
    for (const char *name = reinterpret_cast<const char *>(names->data), *end = name + n; name < end;
         name += strlen(name) + 1) {
        const ssize_t value_size = fgetxattr(old_fd, name, nullptr, 0);
        g_byte_array_set_size(value, static_cast<guint>(MAX(value_size, 1)));
        if (value_size < 0
            || fgetxattr(old_fd, name, value->data, static_cast<size_t>(value_size)) != value_size
            || fsetxattr(new_fd, name, value->data, static_cast<size_t>(value_size), 0) != 0) {
            *failed = g_strdup(name);
            return FALSE;
        }
    }
    return TRUE;
}

/* A new file beside the target, holding BYTES, synced, with the mode,
 * owner, group and extended attributes of OLD (a new file's mode when OLD
 * is NULL; OLD_FD reads its attributes).  Its descriptor, open to read it
 * back, and in *TEMPORARY its name; -1, having said why, on any failure,
 * and then nothing is left behind. */
static int write_temporary(const change_target &t, const GByteArray *bytes, const struct stat *old,
                           int old_fd, char **temporary)
{
    g_autofree char *prefix = helper_prefix(t.name);
    g_auto(owned_fd) fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; tries++) {
        g_free(*temporary);
        *temporary = g_strdup_printf("%s%08x", prefix, g_random_int());
        fd = openat(t.dir, *temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        say(stderr, "zupackage: %s: cannot create a temporary file beside it: %s", t.shown,
            g_strerror(errno));
        return -1;
    }

    const char *failed = nullptr;
    g_autofree char *attribute = nullptr;
    for (guint done = 0; failed == nullptr && done < bytes->len;) {
        const ssize_t n = write(fd, bytes->data + done, bytes->len - done);
        if (n > 0)
            done += static_cast<guint>(n);
        else if (n == 0 || errno != EINTR)
            failed = "write";
    }
    /* The old owner and group (root gives both; the owner, the group where
     * it is a member of it, and else the new file has the caller's own);
     * then the mode, of which a change of owner can clear bits; then the
     * attributes, of which an ACL holds the group's bits of the mode. */
    if (failed == nullptr && old != nullptr
        && fchown(fd, geteuid() == 0 ? old->st_uid : static_cast<uid_t>(-1), old->st_gid) != 0
        && !(errno == EPERM && geteuid() != 0))
        failed = "set the owner of";
    if (failed == nullptr && fchmod(fd, old != nullptr ? old->st_mode & 07777 : NEW_FILE_MODE) != 0)
        failed = "set the mode of";
    if (failed == nullptr && old_fd >= 0 && !copy_attributes(old_fd, fd, &attribute))
        failed = "give the extended attributes of the old one to";
    if (failed == nullptr && fsync(fd) != 0)
        failed = "sync";
    if (failed != nullptr) {
        const int error = errno;
        (void)unlinkat(t.dir, *temporary, 0);
        if (attribute != nullptr)
            say(stderr, "zupackage: %s: left as it was: cannot %s the new file (%s): %s", t.shown, failed,
                attribute, g_strerror(error));
        else
            say(stderr, "zupackage: %s: cannot %s the new file: %s", t.shown, failed, g_strerror(error));
        return -1;
    }
    return g_steal_fd(&fd);
}

/* Writes BYTES, the new contents of T whose old contents are OLD (its
 * status OLD_STAT and attributes through OLD_FD, or NULL and -1 for a new
 * file), through a temporary file, and renames it into place once the
 * library's reader, reading it back, finds every key as REQUEST means it.
 * The exit status. */
static int install(const change_target &t, const GByteArray *old, const GByteArray *bytes,
                   const struct stat *old_stat, int old_fd, const change_request &request)
{
    g_autoptr(settings_table) before = table_of_bytes(reinterpret_cast<const char *>(old->data), old->len);
    if (before == nullptr) {
        say(stderr, "zupackage: %s: %s", t.shown, g_strerror(errno));
        return STATUS_TROUBLE;
    }
    g_autofree char *temporary = nullptr;
    g_auto(owned_fd) fd = write_temporary(t, bytes, old_stat, old_fd, &temporary);
    if (fd < 0)
        return STATUS_TROUBLE;
    /* Read back from its start, as the library will read it. */
    g_autoptr(settings_table) after = lseek(fd, 0, SEEK_SET) == 0 ? table_of_file(fd, bytes->len) : nullptr;
    const int read_error = errno;
    const char *misread = after != nullptr ? misread_key(before, after, request) : nullptr;
    if (after == nullptr || misread != nullptr) {
        (void)unlinkat(t.dir, temporary, 0);
        if (after == nullptr)
            say(stderr, "zupackage: %s: left as it was: the new file cannot be read back: %s", t.shown,
                g_strerror(read_error));
        else
            say(stderr,
                "zupackage: %s: left as it was: the new file would not read back as meant (key \"%s\")",
                t.shown, misread);
        return STATUS_TROUBLE;
    }
    if (renameat(t.dir, temporary, t.dir, t.name) != 0) {
        const int error = errno;
        (void)unlinkat(t.dir, temporary, 0);
        say(stderr, "zupackage: %s: cannot rename the new file into place: %s", t.shown, g_strerror(error));
        return STATUS_TROUBLE;
    }
    /* The rename itself is durable once the directory is. */
    if (fsync(t.dir) != 0) {
        say(stderr, "zupackage: %s: written, but its directory could not be synced: %s", t.shown,
            g_strerror(errno));
        return STATUS_TROUBLE;
    }
    return STATUS_OK;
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
    for (int i = 0; i < in.n_operands; i += per_key) {
        const char *key = in.operands[i];
        const char *value = set ? in.operands[i + 1] : nullptr;
        const char *problem = key_problem(key);
        if (problem == nullptr && value != nullptr)
            problem = value_problem(value);
        for (guint j = 0; problem == nullptr && j < request->keys->len; j++)
            if (strcmp(static_cast<const char *>(request->keys->pdata[j]), key) == 0)
                problem = "a key is given twice";
        if (problem != nullptr) {
            say(stderr, "zupackage: refused: %s (key \"%s\")", problem, key);
            return FALSE;
        }
        g_ptr_array_add(request->keys, const_cast<char *>(key));
        g_ptr_array_add(request->values, const_cast<char *>(value));
    }
    return TRUE;
}

/* set (SET) or unset the keys of IN: parsed, the file found and locked, its
 * old contents read, rewritten, and the new file installed.  The exit
 * status. */
static int change(const invocation &in, gboolean set)
{
    g_auto(change_request) request = {};
    if (!parse_change(in, set, &request))
        return STATUS_TROUBLE;
    g_auto(change_target) target = {nullptr, -1, nullptr, -1};
    if (!find_target(in, &target))
        return STATUS_TROUBLE;
    g_autoptr(GByteArray) old = nullptr;
    struct stat st;
    g_auto(owned_fd) old_fd = -1;
    if (!read_old(target, &old, &st, &old_fd))
        return STATUS_TROUBLE;
    if (old_fd >= 0 && !may_keep_owner(target, st))
        return STATUS_TROUBLE;

    gboolean found = FALSE;
    g_autoptr(GByteArray) bytes = rewritten_all(old, request, &found);
    if (!set && !found)
        return STATUS_NOT_SET; /* nothing to unset; the file stays as it is */
    /* The same bytes again: nothing to write, so that the file, its times,
     * and every process that read it stay as they are. */
    if (old_fd >= 0 && bytes->len == old->len && memcmp(bytes->data, old->data, old->len) == 0)
        return STATUS_OK;
    return install(target, old, bytes, old_fd >= 0 ? &st : nullptr, old_fd, request);
}

int command_set(const invocation &in)
{
    return change(in, TRUE);
}

int command_unset(const invocation &in)
{
    return change(in, FALSE);
}
