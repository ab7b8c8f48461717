/* SPDX-License-Identifier: MIT */
/* run: a program started with settings of the caller's choosing, and
 * nothing of the device changed.  The settings are made and read back
 * first; then, in a mount namespace of its own (and, for anyone but root,
 * a user namespace that maps the caller's user and group to themselves,
 * so that the program runs as the caller, with no capability), the
 * application's package.conf is a new read-only file that holds them; and
 * run becomes the program, as env(1) and chroot(1) do: the same process,
 * its signals and exit status the program's own. */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "commands/commands.h"
#include "device/deadline.h"
#include "device/lock_file.h"
#include "device/resolve.h"
#include "output/escape.h"
#include "rules/line_edit.h"
#include "rules/settings_rules.h"

namespace {

/* The application a program is taken for, as the library names it: the
 * last component of PROGRAM as given, trailing slashes ignored; NULL for
 * one that names none. */
char *app_of_program(const char *program)
{
    const char *name;
    gsize len;
    /* The program as argv[0] is, with its NUL. */
    return app_name_from_cmdline(program, strlen(program) + 1, &name, &len) ? g_strndup(name, len) : nullptr;
}

/* The file that execvp(3) would run for PROGRAM: PROGRAM itself if it
 * holds a slash, else the first executable regular file of that name in
 * a directory of $PATH (glibc's default path when it is not set).  NULL,
 * with *STATUS the status env(1) gives, having said why, when there is
 * none. */
char *find_program(const char *program, int *status)
{
    if (strchr(program, '/') != nullptr) {
        struct stat st;
        /* Only a regular file can be executed (execve's EACCES). */
        const gboolean there = stat(program, &st) == 0;
        if (!there || !S_ISREG(st.st_mode) || access(program, X_OK) != 0) {
            const int error = there && !S_ISREG(st.st_mode) ? EACCES : errno;
            say("zupackage: %s: %s", program, g_strerror(error));
            *status = error == ENOENT || error == ENOTDIR ? STATUS_NOT_FOUND : STATUS_CANNOT_RUN;
            return nullptr;
        }
        return g_strdup(program);
    }
    const char *path = g_getenv("PATH");
    g_auto(GStrv) dirs = g_strsplit(path != nullptr ? path : "/bin:/usr/bin", ":", -1);
    gboolean seen = FALSE; /* a file of that name that cannot be run */
    for (char **dir = dirs; *dir != nullptr; dir++) {
        g_autofree char *file = g_build_filename(**dir != '\0' ? *dir : ".", program, nullptr);
        struct stat st;
        if (stat(file, &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (S_ISREG(st.st_mode) && access(file, X_OK) == 0)
            return static_cast<char *>(g_steal_pointer(&file));
        seen = TRUE;
    }
    say("zupackage: %s: %s", program, seen ? g_strerror(EACCES) : "command not found");
    *status = seen ? STATUS_CANNOT_RUN : STATUS_NOT_FOUND;
    return nullptr;
}

/* Whether FILE gains privilege when it is run: set-user-ID, set-group-ID
 * or capabilities of its own. */
gboolean is_privileged(const char *file)
{
    struct stat st;
    if (stat(file, &st) != 0)
        return FALSE;
    if ((st.st_mode & S_ISUID) != 0 || (st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        return TRUE;
    return getxattr(file, "security.capability", nullptr, 0) >= 0;
}

/* The name the library takes in a script started through "#!": that of
 * its interpreter, which the kernel makes argv[0] (or of the program that
 * /usr/bin/env runs).  NULL when FILE is no script. */
char *interpreter_name(const char *file)
{
    g_auto(owned_fd) fd = open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    char line[256];
    const gssize n = fd >= 0 ? read(fd, line, sizeof line - 1) : -1;
    if (n < 2 || line[0] != '#' || line[1] != '!')
        return nullptr;
    line[n] = '\0';
    line[strcspn(line, "\n")] = '\0';
    g_auto(GStrv) words = g_strsplit_set(line + 2, " \t", -1);
    const char *interpreter = nullptr;
    for (char **w = words; *w != nullptr; w++) {
        if (**w == '\0')
            continue;
        if (interpreter == nullptr) {
            interpreter = *w;
            g_autofree char *base = g_path_get_basename(interpreter);
            if (strcmp(base, "env") != 0)
                break;
        } else if (**w != '-' && strchr(*w, '=') == nullptr) {
            /* The program that env runs, past env's options and variables. */
            interpreter = *w;
            break;
        }
    }
    return interpreter != nullptr ? g_path_get_basename(interpreter) : g_strdup("?");
}

/* What the program's settings start from, read in time: --file's (as
 * they are), or the device's own package.conf of APP, if it has one. */
struct starting {
    const char *path;
    const char *shown;
    gboolean device; /* APP's own: none there is no settings */
    GByteArray *bytes;
};

int read_starting(void *user, guint)
{
    const auto &s = *static_cast<const starting *>(user);
    g_autofree char *refusal = nullptr;
    gsize size = 0;
    g_auto(owned_fd) fd = open_settings_file(-1, s.path, &size, &refusal);
    if (fd < 0 && s.device && errno == ENOENT && refusal == nullptr)
        return STATUS_OK; /* the device has none */
    GByteArray *bytes = nullptr;
    if (fd < 0 || !read_all(fd, size, &bytes)) {
        say_cannot_open(s.shown, refusal);
        return STATUS_RUN_FAILED;
    }
    hand_back(bytes->data, bytes->len);
    g_byte_array_unref(bytes);
    return STATUS_OK;
}

/* The bytes the program's settings start from: --file's (read as they
 * are), none with --empty, or the device's own package.conf of APP if it
 * has one.  NULL, having said why. */
GByteArray *starting_bytes(const run_options &o, const char *app)
{
    if (o.empty)
        return g_byte_array_new();
    if (o.file != nullptr && strcmp(o.file, "-") == 0) {
        GByteArray *bytes = nullptr;
        if (!read_all(STDIN_FILENO, SIZE_UNKNOWN, &bytes)) {
            say("zupackage: standard input: %s", g_strerror(errno));
            return nullptr;
        }
        return bytes;
    }
    g_autofree char *path = o.file != nullptr ? g_strdup(o.file) : app_settings_path(app);
    starting s = {path, path, o.file == nullptr, g_byte_array_new()};
    timed_work w;
    w.run = read_starting;
    w.user = &s;
    w.data = [](void *user, guint, const char *bytes, gsize len) {
        g_byte_array_append(static_cast<starting *>(user)->bytes, reinterpret_cast<const guint8 *>(bytes),
                            static_cast<guint>(len));
    };
    const int status = in_time(w);
    if (status == STATUS_OK)
        return s.bytes;
    g_byte_array_unref(s.bytes);
    if (status == STATUS_UNANSWERED)
        (void)answered(status, path);
    return nullptr;
}

/* Writes TEXT to the file PATH, which must take it whole. */
gboolean write_proc(const char *path, const char *text)
{
    g_auto(owned_fd) fd = open(path, O_WRONLY | O_CLOEXEC);
    const gsize len = strlen(text);
    return fd >= 0 && write(fd, text, len) == static_cast<gssize>(len);
}

/* Says that STEP failed, as errno says, what commonly causes it, and what
 * to do instead.  FALSE. */
gboolean say_refused_step(const char *step, const char *cause)
{
    say("zupackage: cannot %s: %s", step, g_strerror(errno));
    say("zupackage: %s; \"sudo zupackage run\" needs none of it", cause);
    return FALSE;
}

/* Moves this process into a mount namespace of its own, whose mounts
 * receive what happens outside and send nothing back; for anyone but root
 * into a user namespace first, the caller's user and group mapped to
 * themselves.  FALSE, having said why. */
gboolean enter_namespaces(void)
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            say("zupackage: cannot make a mount namespace: %s", g_strerror(errno));
            say("zupackage: a container that withholds CAP_SYS_ADMIN, or a seccomp filter, refuses it");
            return FALSE;
        }
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return say_refused_step("make a user namespace",
                                    "user namespaces are turned off (kernel.unprivileged_userns_clone, "
                                    "user.max_user_namespaces) or refused by a seccomp filter");
        g_autofree char *uid_map = g_strdup_printf("%u %u 1", uid, uid);
        g_autofree char *gid_map = g_strdup_printf("%u %u 1", gid, gid);
        if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", uid_map)
            || !write_proc("/proc/self/gid_map", gid_map))
            return say_refused_step("map the caller into the user namespace",
                                    "a security module restricts user namespaces (on Ubuntu, AppArmor's "
                                    "kernel.apparmor_restrict_unprivileged_userns)");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        return say_refused_step("keep the new mounts from the device's",
                                "a security module restricts mounts in user namespaces");
    return TRUE;
}

/* The flags of every mount run makes. */
constexpr unsigned long MOUNT_FLAGS = MS_NOSUID | MS_NODEV | MS_NOEXEC;

/* "/proc/self/fd/FD/NAME": NAME in the directory FD, whatever is mounted
 * over that directory's path since it was opened. */
char *in_directory(int fd, const char *name)
{
    return g_strdup_printf("/proc/self/fd/%d/%s", fd, name);
}

/* Mounts an empty tmpfs over the directory PATH and gives it what PATH
 * holds, each entry but SKIP bound in from it (a symbolic link made
 * again), so that only SKIP differs.  The new directory, open; -1, having
 * said why. */
int cover_directory(const char *path, const char *skip)
{
    g_auto(owned_fd) old = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (old < 0 || fstat(old, &st) != 0) {
        say("zupackage: %s: %s", path, g_strerror(errno));
        return -1;
    }
    g_autofree char *options = g_strdup_printf("mode=%o", st.st_mode & 07777);
    if (mount("zupackage", path, "tmpfs", MOUNT_FLAGS, options) != 0) {
        say("zupackage: cannot cover %s: %s", path, g_strerror(errno));
        return -1;
    }
    g_auto(owned_fd) now = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = list_directory(dup(old));
    if (now < 0 || listing == nullptr) {
        say("zupackage: %s: %s", path, g_strerror(errno));
        if (listing != nullptr)
            closedir(listing);
        return -1;
    }
    gboolean ok = TRUE;
    for (const dirent *e; ok && (e = readdir(listing)) != nullptr;) {
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, skip) == 0)
            continue;
        struct stat entry;
        if (fstatat(old, name, &entry, AT_SYMLINK_NOFOLLOW) != 0)
            continue; /* gone meanwhile */
        g_autofree char *from = in_directory(old, name);
        g_autofree char *to = in_directory(now, name);
        if (S_ISLNK(entry.st_mode)) {
            char target[4096];
            const gssize n = readlinkat(old, name, target, sizeof target - 1);
            ok = n >= 0 && (target[n] = '\0', symlinkat(target, now, name) == 0);
        } else {
            ok = S_ISDIR(entry.st_mode)
                     ? mkdirat(now, name, 0700) == 0
                     : close(openat(now, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) == 0;
            ok = ok && mount(from, to, nullptr, MS_BIND | MS_REC, nullptr) == 0;
        }
        if (!ok)
            say("zupackage: cannot keep %s/%s in view: %s", path, name, g_strerror(errno));
    }
    closedir(listing);
    return ok ? g_steal_fd(&now) : -1;
}

/* Binds the file FROM over the file TO, read-only.  FALSE, having said why. */
gboolean bind_read_only(const char *from, const char *to)
{
    if (mount(from, to, nullptr, MS_BIND, nullptr) == 0
        && mount(nullptr, to, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MOUNT_FLAGS, nullptr) == 0)
        return TRUE;
    say("zupackage: cannot put the settings at %s: %s", to, g_strerror(errno));
    return FALSE;
}

/* Puts the file STAGED at the settings path of APP, read-only.  Where that
 * path holds a regular file, the new one is bound over it; else the
 * deepest directory on the way that is there is covered with a copy of
 * itself (cover_directory) that holds the directories that are missing
 * and the file.  FALSE, having said why. */
gboolean put_in_place(const char *staged, const char *app)
{
    g_autofree char *target = app_settings_path(app);
    struct stat st;
    if (lstat(target, &st) == 0 && S_ISREG(st.st_mode))
        return bind_read_only(staged, target);
    /* The settings path, a component at a time below "/usr"; DIRS[i] is
     * the directory that holds BELOW[i]. */
    const char *const below[] = {"local", "packages", app, "package.conf"};
    const int n = G_N_ELEMENTS(below);
    g_autoptr(GPtrArray) dirs = g_ptr_array_new_with_free_func(g_free);
    g_ptr_array_add(dirs, g_strdup("/usr"));
    for (int i = 1; i < n; i++)
        g_ptr_array_add(dirs,
                        g_build_filename(static_cast<char *>(dirs->pdata[i - 1]), below[i - 1], nullptr));
    const auto dir_at = [&dirs](int i) { return static_cast<const char *>(dirs->pdata[i]); };
    int deepest = n - 1;
    while (deepest >= 0 && (stat(dir_at(deepest), &st) != 0 || !S_ISDIR(st.st_mode)))
        deepest--;
    if (deepest < 0) {
        say("zupackage: cannot put the settings at %s: there is no /usr", target);
        return FALSE;
    }
    g_auto(owned_fd) dir = cover_directory(dir_at(deepest), below[deepest]);
    if (dir < 0)
        return FALSE;
    /* The directories that are missing, and the file to bind over. */
    for (int i = deepest; i < n - 1; i++) {
        if (mkdirat(dir, below[i], 0755) != 0) {
            say("zupackage: cannot make %s/%s: %s", dir_at(i), below[i], g_strerror(errno));
            return FALSE;
        }
        const int next = openat(dir, below[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(g_steal_fd(&dir));
        dir = next;
        if (dir < 0) {
            say("zupackage: %s/%s: %s", dir_at(i), below[i], g_strerror(errno));
            return FALSE;
        }
    }
    /* Closed at once: a file open to write keeps the copy from being made read-only. */
    const int placeholder = openat(dir, below[n - 1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (placeholder < 0) {
        say("zupackage: cannot make %s: %s", target, g_strerror(errno));
        return FALSE;
    }
    close(placeholder);
    if (!bind_read_only(staged, target))
        return FALSE;
    /* And nothing more to be made in the copy. */
    if (mount(nullptr, dir_at(deepest), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MOUNT_FLAGS, nullptr)
        != 0) {
        say("zupackage: cannot make %s read-only: %s", dir_at(deepest), g_strerror(errno));
        return FALSE;
    }
    return TRUE;
}

/* Where the new file is made before it is bound into place: a tmpfs over
 * the first of these directories, for a moment (the program sees the
 * directory as it was). */
const char *const STAGES[] = {"/tmp", "/dev", "/run"};

/* Writes BYTES as the package.conf of APP, in this mount namespace alone.
 * FALSE, having said why. */
gboolean place_settings(const char *app, const GByteArray *bytes)
{
    const char *stage = nullptr;
    for (const char *dir : STAGES) {
        struct stat st;
        if (lstat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
            stage = dir;
            break;
        }
    }
    if (stage == nullptr || mount("zupackage", stage, "tmpfs", MOUNT_FLAGS, "mode=0700") != 0) {
        say("zupackage: cannot make the new settings file: %s",
            stage == nullptr ? "no /tmp, /dev or /run to make it in" : g_strerror(errno));
        return FALSE;
    }
    g_autofree char *staged = g_build_filename(stage, "package.conf", nullptr);
    gboolean ok;
    {
        g_auto(owned_fd) fd = open(staged, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        ok = fd >= 0 && write_bytes(fd, bytes);
        if (!ok)
            say("zupackage: cannot make the new settings file: %s", g_strerror(errno));
    }
    ok = ok && put_in_place(staged, app);
    if (umount2(stage, MNT_DETACH) != 0 && ok) {
        say("zupackage: cannot give %s back: %s", stage, g_strerror(errno));
        ok = FALSE;
    }
    return ok;
}

/* Whether the library, opening APP's settings path as it does, now reads
 * MEANT.  FALSE, having said why. */
gboolean placed_as_meant(const char *app, const settings_table *meant)
{
    g_autofree char *path = app_settings_path(app);
    struct stat st;
    /* As the library opens it: its path, links followed. */
    g_auto(owned_fd) fd = open_regular_file_at(AT_FDCWD, path, 0, &st);
    if (fd < 0)
        errno = fd == NOT_REGULAR ? EINVAL : -fd;
    g_autoptr(settings_table) read = fd >= 0 ? table_of_file(fd, static_cast<gsize>(st.st_size)) : nullptr;
    if (read == nullptr) {
        say("zupackage: %s: the new file cannot be read back: %s", path, g_strerror(errno));
        return FALSE;
    }
    if (settings_differences(read, meant, FALSE, nullptr, nullptr) != 0) {
        say("zupackage: %s: the new file does not read back as meant", path);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

int command_run(const run_options &o, const call &c)
{
    const char *program = c.operands[0];
    g_autofree char *app = o.name != nullptr ? g_strdup(o.name) : app_of_program(program);
    if (app == nullptr || !check_app_name(app)) {
        if (app == nullptr)
            say("zupackage: \"%s\" names no application: the library reads no settings for it", program);
        return STATUS_RUN_FAILED;
    }
    g_auto(change_request) request;
    for (guint i = 0; o.change_keys != nullptr && i < o.change_keys->len; i++)
        if (!add_change(&request, static_cast<const char *>(o.change_keys->pdata[i]),
                        static_cast<const char *>(o.change_values->pdata[i])))
            return STATUS_RUN_FAILED;

    int status = STATUS_RUN_FAILED;
    g_autofree char *file = find_program(program, &status);
    if (file == nullptr)
        return status;
    if (geteuid() != 0 && is_privileged(file)) {
        say("zupackage: %s: refused: it is set-user-ID, set-group-ID or has capabilities of its own, which "
            "it would not have here; as root, \"sudo zupackage run\" runs it as the device does",
            program);
        return STATUS_RUN_FAILED;
    }
    if (o.name == nullptr) {
        g_autofree char *interpreter = interpreter_name(file);
        if (interpreter != nullptr)
            say("zupackage: warning: %s is a script: the library in it takes the name of its interpreter, "
                "\"%s\", not \"%s\" (--name chooses the application)",
                program, interpreter, app);
    }

    /* The settings, made and read back before anything is started. */
    g_autoptr(GByteArray) old = starting_bytes(o, app);
    if (old == nullptr)
        return STATUS_RUN_FAILED;
    gboolean found = FALSE;
    g_autoptr(GByteArray) bytes = rewritten_all(old, request, &found);
    if (bytes == nullptr) {
        say("zupackage: %s", g_strerror(ENOMEM));
        return STATUS_RUN_FAILED;
    }
    if (bytes->len > READ_LIMIT) {
        say("zupackage: refused: the settings would be longer than the library reads");
        return STATUS_RUN_FAILED;
    }
    if (!walk_change(old, bytes, request, nullptr, nullptr)) {
        say("zupackage: refused: the settings would not keep every other line as it was");
        return STATUS_RUN_FAILED;
    }
    g_autoptr(settings_table) meant = table_of_bytes(bytes);
    if (meant == nullptr) {
        say("zupackage: %s", g_strerror(errno));
        return STATUS_RUN_FAILED;
    }
    if (const char *key = misread_key(meant, request)) {
        say("zupackage: refused: the settings would not read back as meant (key \"%s\")", key);
        return STATUS_RUN_FAILED;
    }

    if (!enter_namespaces() || !place_settings(app, bytes) || !placed_as_meant(app, meant))
        return STATUS_RUN_FAILED;
    if (emit_end(STATUS_OK, STATUS_RUN_FAILED) != STATUS_OK)
        return STATUS_RUN_FAILED;
    execv(file, c.operands);
    const int error = errno;
    say("zupackage: %s: %s", program, g_strerror(error));
    return error == ENOENT ? STATUS_NOT_FOUND : STATUS_CANNOT_RUN;
}
