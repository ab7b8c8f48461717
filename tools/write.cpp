/* SPDX-License-Identifier: MIT */
/* set and unset: a setting changed so that the library reads back exactly
 * what was given, under a lock, through a temporary file that is synced and
 * renamed into place, so that after a crash the file is wholly old or
 * wholly new.  The library itself never writes. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zupackage-tool.h"

/* A writer waits this long for another to let go of the lock. */
static constexpr int LOCK_WAIT_MS = 10000;
/* What a new package.conf is made with, whatever the umask: an application
 * that runs as another user must be able to read it. */
static constexpr mode_t NEW_FILE_MODE = 0644;

/* What keeps KEY from being written so that it reads back as given, or NULL. */
static const char *key_problem(const char *key)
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
static const char *value_problem(const char *value)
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

/* Takes the writers' lock on DIR, the directory of the file, waiting a
 * while for another writer; FALSE (errno set) if it cannot be had. */
static gboolean lock_directory(int dir)
{
    for (int waited = 0;; waited += 10) {
        if (flock(dir, LOCK_EX | LOCK_NB) == 0)
            return TRUE;
        if (errno != EWOULDBLOCK || waited >= LOCK_WAIT_MS)
            return FALSE;
        const struct timespec pause = {0, 10L * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

/* The prefix of the temporary files for NAME: hidden, and never named
 * package.conf, so that nothing reads one as the settings. */
static char *temporary_prefix(const char *name)
{
    return g_strconcat(".", name, ".zupackage-", nullptr);
}

/* Removes what writers killed before they renamed left behind: with the
 * lock held, no other writer has a temporary file in DIR. */
static void remove_leftovers(int dir, const char *name)
{
    g_autofree char *prefix = temporary_prefix(name);
    DIR *d = list_directory(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d == nullptr)
        return;
    for (const dirent *e; (e = readdir(d)) != nullptr;)
        if (g_str_has_prefix(e->d_name, prefix))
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

/* BYTES read with the library's rules, or NULL (errno set). */
static settings_table *settings_of(const GByteArray *bytes)
{
    memory_source memory = {reinterpret_cast<const char *>(bytes->data), bytes->len, 0, FALSE};
    const struct settings_source source = memory_source_of(&memory);
    int read_error;
    settings_table *table = settings_table_read(&source, bytes->len, &read_error);
    if (table == nullptr)
        errno = read_error;
    return table;
}

/* Whether LINE[0, LEN) sets KEY, as the library reads it. */
static gboolean sets_key(const char *line, gsize len, const char *key)
{
    struct setting_span s;
    return split_setting_line(line, len, &s) && s.key_len == strlen(key)
           && memcmp(s.key, key, s.key_len) == 0;
}

/* OLD with every line that sets KEY taken out, and for set "KEY=VALUE" in
 * the place of the last of them, or after the last line; every other line
 * as it was, byte for byte.  *FOUND says whether any line set KEY. */
static GByteArray *rewritten(const GByteArray *old, const char *key, const char *value, gboolean *found)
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

/* What compare_settings finds: the first key whose value the new file
 * would not give as expected. */
struct Comparison {
    const settings_table *other;
    const char *key; /* the one key that is meant to change */
    const char *wrong;
};

static void compare_one(void *user, const char *key, const char *value)
{
    Comparison *c = static_cast<Comparison *>(user);
    if (c->wrong != nullptr || strcmp(key, c->key) == 0)
        return;
    const char *other = settings_table_get(c->other, key);
    if (other == nullptr || strcmp(other, value) != 0)
        c->wrong = key;
}

/* The first key, other than KEY, that BEFORE and AFTER do not give alike,
 * or NULL when only KEY differs. */
static const char *other_difference(const settings_table *before, const settings_table *after,
                                    const char *key)
{
    Comparison forward = {after, key, nullptr};
    settings_table_foreach(before, compare_one, &forward);
    if (forward.wrong != nullptr)
        return forward.wrong;
    Comparison backward = {before, key, nullptr};
    settings_table_foreach(after, compare_one, &backward);
    return backward.wrong;
}

/* A new file beside NAME in DIR, named so that nothing takes it for NAME,
 * holding BYTES, synced, with the mode, owner and group of OLD (a new
 * file's mode when OLD is NULL).  Its descriptor, open to read it back, and
 * in *TEMPORARY its name; -1, having said why (SHOWN names the file), on
 * any failure, and then nothing is left behind. */
static int write_temporary(int dir, const char *name, const char *shown, const GByteArray *bytes,
                           const struct stat *old, char **temporary)
{
    g_autofree char *prefix = temporary_prefix(name);
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; tries++) {
        g_free(*temporary);
        *temporary = g_strdup_printf("%s%08x", prefix, g_random_int());
        fd = openat(dir, *temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        say(stderr, "zupackage: %s: cannot create a temporary file beside it: %s", shown, g_strerror(errno));
        return -1;
    }

    const char *failed = nullptr;
    for (guint done = 0; failed == nullptr && done < bytes->len;) {
        const ssize_t n = write(fd, bytes->data + done, bytes->len - done);
        if (n > 0)
            done += static_cast<guint>(n);
        else if (n == 0 || errno != EINTR)
            failed = "write";
    }
    /* The old owner and group where the caller may give them (root may);
     * then the mode, of which a change of owner can clear bits. */
    if (failed == nullptr && old != nullptr && fchown(fd, old->st_uid, old->st_gid) != 0 && errno != EPERM)
        failed = "set the owner of";
    if (failed == nullptr && fchmod(fd, old != nullptr ? old->st_mode & 07777 : NEW_FILE_MODE) != 0)
        failed = "set the mode of";
    if (failed == nullptr && fsync(fd) != 0)
        failed = "sync";
    if (failed != nullptr) {
        const int error = errno;
        close(fd);
        (void)unlinkat(dir, *temporary, 0);
        say(stderr, "zupackage: %s: cannot %s the new file: %s", shown, failed, g_strerror(error));
        return -1;
    }
    return fd;
}

/* The settings of the file open at FD, read from its start with the
 * library's rules, or NULL (errno set). */
static settings_table *settings_read_back(int fd, gsize size)
{
    return lseek(fd, 0, SEEK_SET) == 0 ? settings_of_file(fd, size) : nullptr;
}

/* Writes BYTES, the new contents of the file NAME in DIR (SHOWN) whose old
 * contents are OLD, through a temporary file, and renames it into place
 * once the library's reader, reading it back, finds KEY with VALUE (or,
 * for a NULL VALUE, not at all) and every other key as it was.  The exit
 * status. */
static int install(int dir, const char *name, const char *shown, const GByteArray *old,
                   const GByteArray *bytes, const struct stat *old_stat, const char *key, const char *value)
{
    g_autoptr(settings_table) before = settings_of(old);
    if (before == nullptr) {
        say(stderr, "zupackage: %s: %s", shown, g_strerror(errno));
        return STATUS_TROUBLE;
    }
    g_autofree char *temporary = nullptr;
    const int fd = write_temporary(dir, name, shown, bytes, old_stat, &temporary);
    if (fd < 0)
        return STATUS_TROUBLE;
    g_autoptr(settings_table) after = settings_read_back(fd, bytes->len);
    const int read_error = errno;
    close(fd);
    const char *now = after != nullptr ? settings_table_get(after, key) : nullptr;
    const char *differs = after != nullptr ? other_difference(before, after, key) : nullptr;
    if (after == nullptr || differs != nullptr
        || (value != nullptr ? now == nullptr || strcmp(now, value) != 0 : now != nullptr)) {
        (void)unlinkat(dir, temporary, 0);
        if (after == nullptr)
            say(stderr, "zupackage: %s: left as it was: the new file cannot be read back: %s", shown,
                g_strerror(read_error));
        else
            say(stderr,
                "zupackage: %s: left as it was: the new file would not read back as meant (key \"%s\")",
                shown, differs != nullptr ? differs : key);
        return STATUS_TROUBLE;
    }
    if (renameat(dir, temporary, dir, name) != 0) {
        const int error = errno;
        (void)unlinkat(dir, temporary, 0);
        say(stderr, "zupackage: %s: cannot rename the new file into place: %s", shown, g_strerror(error));
        return STATUS_TROUBLE;
    }
    /* The rename itself is durable once the directory is. */
    if (fsync(dir) != 0) {
        say(stderr, "zupackage: %s: written, but its directory could not be synced: %s", shown,
            g_strerror(errno));
        return STATUS_TROUBLE;
    }
    return STATUS_OK;
}

/* The file that set and unset change: --file, or APP's package.conf (below
 * --root).  In *ROOT_FD the root to resolve it in (-1: none), in *PATH the
 * path there, in *SHOWN its name for messages. */
static gboolean target_of(const options &o, const char *app, int *root_fd, char **path, char **shown)
{
    *root_fd = -1;
    if (o.file != nullptr) {
        *path = g_strdup(o.file);
        *shown = g_strdup(o.file);
        return TRUE;
    }
    if (!check_app_name(app))
        return FALSE;
    *path = app_settings_path(app);
    *shown = shown_settings_path(o.root, app);
    *root_fd = o.root != nullptr ? open_root(o.root) : -1;
    return o.root == nullptr || *root_fd >= 0;
}

/* set (VALUE not NULL) or unset KEY in the file of O; the exit status. */
static int change(const options &o, gboolean set)
{
    const int wanted = (o.file != nullptr ? 0 : 1) + (set ? 2 : 1);
    if (o.file != nullptr && o.root != nullptr)
        return usage_error("--file and --root do not go together");
    if (o.n_operands != wanted)
        return usage_error(o.n_operands < wanted ? "too few arguments" : "too many arguments");
    const char *app = o.file != nullptr ? nullptr : o.operands[0];
    const char *key = o.operands[o.file != nullptr ? 0 : 1];
    const char *value = set ? o.operands[wanted - 1] : nullptr;
    const char *problem = key_problem(key);
    if (problem == nullptr && value != nullptr)
        problem = value_problem(value);
    if (problem != nullptr) {
        say(stderr, "zupackage: refused: %s", problem);
        return STATUS_TROUBLE;
    }

    int root_fd = -1;
    g_autofree char *path = nullptr;
    g_autofree char *shown = nullptr;
    if (!target_of(o, app, &root_fd, &path, &shown))
        return STATUS_TROUBLE;
    /* The directory that holds the file, a link followed to its target:
     * the target is written and the link stays. */
    g_autofree char *name = nullptr;
    const int dir = resolve_in_root(root_fd, path, TRUE, &name);
    if (root_fd >= 0)
        close(root_fd);
    if (dir < 0) {
        say_cannot_open(shown);
        return STATUS_TROUBLE;
    }
    if (!lock_directory(dir)) {
        say(stderr, "zupackage: %s: cannot lock its directory: %s", shown, g_strerror(errno));
        close(dir);
        return STATUS_TROUBLE;
    }
    remove_leftovers(dir, name);

    g_autoptr(GByteArray) old = nullptr;
    struct stat st;
    gboolean exists = FALSE;
    gsize size;
    const int fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        const int kept = with_errno(reopen_regular_file(fd, &size));
        if (kept < 0 || fstat(kept, &st) != 0 || !read_all(kept, &old)) {
            say_cannot_open(shown);
            if (kept >= 0)
                close(kept);
            close(dir);
            return STATUS_TROUBLE;
        }
        close(kept);
        exists = TRUE;
    } else if (errno != ENOENT) {
        say_cannot_open(shown);
        close(dir);
        return STATUS_TROUBLE;
    } else {
        old = g_byte_array_new();
    }

    gboolean found = FALSE;
    g_autoptr(GByteArray) bytes = rewritten(old, key, value, &found);
    if (!set && !found) {
        close(dir);
        return STATUS_NOT_SET; /* nothing to unset; the file stays as it is */
    }
    const int status = install(dir, name, shown, old, bytes, exists ? &st : nullptr, key, value);
    close(dir); /* lets go of the lock */
    return status;
}

int command_set(const options &o)
{
    return change(o, TRUE);
}

int command_unset(const options &o)
{
    return change(o, FALSE);
}
