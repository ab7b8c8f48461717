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
#include "device/mounts.h"
#include "device/resolve.h"
#include "device/target.h"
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

/* PROGRAM, as argv[0] gives it, with its last component NAME: what exec
 * -a NAME gives a program, its directory kept. */
char *named_as(const char *program, const char *name)
{
    const char *end = program + strlen(program);
    while (end > program && end[-1] == '/')
        end--;
    const char *last = end;
    while (last > program && last[-1] != '/')
        last--;
    g_autofree char *dir = g_strndup(program, static_cast<gsize>(last - program));
    return g_strconcat(dir, name, nullptr);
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
            /* As env(1) and the shells: a path that is not there is 127,
             * one that cannot be (a file taken for a directory) 126. */
            *status = error == ENOENT ? STATUS_NOT_FOUND : STATUS_CANNOT_RUN;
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

/* The descriptor of this process that FILE names: "-", /dev/stdin,
 * /dev/fd/N and /proc/self/fd/N (as bash's <(...) gives); -1 for a file
 * of any other name. */
int own_descriptor(const char *file)
{
    if (strcmp(file, "-") == 0 || strcmp(file, "/dev/stdin") == 0)
        return STDIN_FILENO;
    static const char *const dirs[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"};
    for (const char *dir : dirs) {
        if (!g_str_has_prefix(file, dir))
            continue;
        const char *digits = file + strlen(dir);
        char *end = nullptr;
        const guint64 fd = g_ascii_strtoull(digits, &end, 10);
        if (end != digits && *end == '\0' && g_ascii_isdigit(*digits) && fd <= G_MAXINT
            && fcntl(static_cast<int>(fd), F_GETFD) >= 0)
            return static_cast<int>(fd);
    }
    return -1;
}

/* The bytes the program's settings start from: --file's (read as they
 * are), none with --empty, or the device's own package.conf of APP if it
 * has one.  NULL, having said why. */
GByteArray *starting_bytes(const run_options &o, const char *app)
{
    if (o.empty)
        return g_byte_array_new();
    const int fd = o.file != nullptr ? own_descriptor(o.file) : -1;
    if (fd >= 0) {
        /* The caller's own: a pipe (bash's <(...)) is read as standard
         * input is, a file from where it is, within the library's limit. */
        struct stat st;
        const gsize size =
            fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<gsize>(st.st_size) : SIZE_UNKNOWN;
        GByteArray *bytes = nullptr;
        if (!read_all(fd, size, &bytes)) {
            say("zupackage: %s: %s", fd == STDIN_FILENO ? "standard input" : o.file, g_strerror(errno));
            return nullptr;
        }
        return bytes;
    }
    if (o.file != nullptr)
        return bytes_of_file(o.file);
    /* The device's own, if it has one. */
    g_autofree char *path = app_settings_path(app);
    return bytes_of_file(path, TRUE);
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
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            if (errno == ENOSPC) {
                say("zupackage: cannot make a user namespace: the limit of user namespaces is reached "
                    "(user.max_user_namespaces)");
                say("zupackage: \"sudo zupackage run\" needs none");
                return FALSE;
            }
            return say_refused_step("make a user namespace",
                                    "user namespaces are turned off (kernel.unprivileged_userns_clone, "
                                    "user.max_user_namespaces) or refused by a seccomp filter");
        }
        g_autofree char *uid_map = g_strdup_printf("%u %u 1", uid, uid);
        g_autofree char *gid_map = g_strdup_printf("%u %u 1", gid, gid);
        if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", uid_map)
            || !write_proc("/proc/self/gid_map", gid_map))
            return say_refused_step("map the caller into the user namespace",
                                    "a security module restricts user namespaces (on Ubuntu, AppArmor's "
                                    "kernel.apparmor_restrict_unprivileged_userns)");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
        if (uid == 0) {
            say("zupackage: cannot keep the new mounts from the device's: %s", g_strerror(errno));
            say("zupackage: a seccomp filter or a security module refuses mounts here");
            return FALSE;
        }
        return say_refused_step("keep the new mounts from the device's",
                                "a security module restricts mounts in user namespaces");
    }
    return TRUE;
}

/* Resolves the directory or file PATH as every path is: its inode, open
 * (O_PATH), and its status into *ST; -1 with errno set (ENOENT: not
 * there), having said why for anything else. */
int resolved_inode(const char *path, struct stat *st)
{
    g_auto(resolved) r;
    const int status = resolve_path(-1, path, &r);
    if (status == 0 && r.file < 0)
        errno = ENOENT;
    else if (status != 0)
        errno = -status;
    if (status != 0 || r.file < 0) {
        if (errno != ENOENT)
            say("zupackage: %s: %s", path, r.refusal != nullptr ? r.refusal : g_strerror(errno));
        return -1;
    }
    *st = r.st;
    return g_steal_fd(&r.file);
}

/* Covers the directory DIR (open O_PATH, of status ST, named SHOWN) with
 * a copy of itself on a new tmpfs of its owner, group and mode, each entry
 * but SKIP bound in from the very inode that was looked at (a symbolic
 * link made again), so that only SKIP differs and what the program makes
 * there stays in the copy.  The copy's root, open; -1, having said why. */
int cover_directory(int dir, const struct stat &st, const char *shown, const char *skip)
{
    g_auto(owned_fd) listed = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = listed >= 0 ? list_directory(g_steal_fd(&listed)) : nullptr;
    if (listing == nullptr) {
        say("zupackage: %s: %s", shown, g_strerror(errno));
        return -1;
    }
    g_auto(owned_fd) copy = new_tmpfs(st.st_mode, st.st_uid, st.st_gid);
    if (copy < 0 || !mount_over(copy, dir)) {
        say("zupackage: cannot cover %s: %s", shown, g_strerror(errno));
        closedir(listing);
        return -1;
    }
    gboolean ok = TRUE;
    for (const dirent *e; ok && (e = readdir(listing)) != nullptr;) {
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, skip) == 0)
            continue;
        /* What the name is now, looked at once and used as it was found. */
        g_auto(owned_fd) entry = openat(dirfd(listing), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat est;
        if (entry < 0 || fstat(entry, &est) != 0)
            continue; /* gone meanwhile */
        if (S_ISLNK(est.st_mode)) {
            char target[4096];
            const gssize n = readlinkat(entry, "", target, sizeof target - 1);
            ok = n >= 0 && (target[n] = '\0', symlinkat(target, copy, name) == 0);
            if (ok)
                (void)!fchownat(copy, name, est.st_uid, est.st_gid, AT_SYMLINK_NOFOLLOW);
        } else {
            ok = S_ISDIR(est.st_mode)
                     ? mkdirat(copy, name, 0700) == 0
                     : close(openat(copy, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) == 0;
            g_auto(owned_fd) place = ok ? openat(copy, name, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
            g_auto(owned_fd) tree = place >= 0 ? copy_of_mount(entry) : -1;
            ok = tree >= 0 && mount_over(tree, place);
        }
        if (!ok)
            say("zupackage: cannot keep %s/%s in view: %s", shown, name, g_strerror(errno));
    }
    closedir(listing);
    return ok ? g_steal_fd(&copy) : -1;
}

/* Puts the mount SETTINGS (a read-only file) at the settings path of APP,
 * which leads to FILE (open O_PATH, of status FILE_ST; -1 for none).
 * Where that is a regular file (links followed, as the library follows
 * them), over that very inode, the directories as they are; else
 * the deepest directory on the way that is there is covered with a copy
 * of itself (cover_directory) that holds the directories that are missing
 * and the file.  FALSE, having said why. */
gboolean put_in_place(int settings, const char *app, int file, const struct stat &file_st)
{
    g_autofree char *target = app_settings_path(app);
    if (file >= 0 && S_ISREG(file_st.st_mode)) {
        if (mount_over(settings, file))
            return TRUE;
        say("zupackage: cannot put the settings at %s: %s", target, g_strerror(errno));
        return FALSE;
    }
    struct stat st;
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
    g_auto(owned_fd) found = -1;
    for (; deepest >= 0; deepest--) {
        found = resolved_inode(dir_at(deepest), &st);
        if (found >= 0 && S_ISDIR(st.st_mode))
            break;
        if (found < 0 && errno != ENOENT && errno != ENOTDIR)
            return FALSE;
        close_keeping_errno(g_steal_fd(&found));
    }
    if (deepest < 0) {
        say("zupackage: cannot put the settings at %s: there is no /usr", target);
        return FALSE;
    }
    g_auto(owned_fd) dir = cover_directory(found, st, dir_at(deepest), below[deepest]);
    if (dir < 0)
        return FALSE;
    /* The directories that are missing, and the file to put the settings over. */
    for (int i = deepest; i < n - 1; i++) {
        if (mkdirat(dir, below[i], 0755) != 0) {
            say("zupackage: cannot make %s/%s: %s", dir_at(i), below[i], g_strerror(errno));
            return FALSE;
        }
        const int next = openat(dir, below[i], O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(g_steal_fd(&dir));
        dir = next;
        if (dir < 0) {
            say("zupackage: %s/%s: %s", dir_at(i), below[i], g_strerror(errno));
            return FALSE;
        }
    }
    const int placeholder = openat(dir, below[n - 1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    g_auto(owned_fd) place =
        placeholder >= 0 ? (close(placeholder), openat(dir, below[n - 1], O_PATH | O_NOFOLLOW | O_CLOEXEC))
                         : -1;
    if (place < 0 || !mount_over(settings, place)) {
        say("zupackage: cannot put the settings at %s: %s", target, g_strerror(errno));
        return FALSE;
    }
    return TRUE;
}

/* Where the new file is made before it is put in place: a tmpfs over the
 * first of these directories, for a moment (the program sees the
 * directory as it was). */
const char *const STAGES[] = {"/tmp", "/dev", "/run"};

/* Writes BYTES as the package.conf of APP, in this mount namespace alone.
 * FALSE, having said why. */
gboolean place_settings(const char *app, const GByteArray *bytes)
{
    /* Where the settings go, resolved once: the file, if there is one. */
    g_autofree char *path = app_settings_path(app);
    struct stat st;
    g_auto(owned_fd) file = resolved_inode(path, &st);
    if (file < 0 && errno != ENOENT)
        return FALSE;
    g_auto(owned_fd) over = -1;
    for (const char *dir : STAGES) {
        struct stat dir_st;
        over = resolved_inode(dir, &dir_st);
        if (over >= 0 && S_ISDIR(dir_st.st_mode))
            break;
        close_keeping_errno(g_steal_fd(&over));
    }
    g_auto(owned_fd) stage = over >= 0 ? new_tmpfs(0700, 0, 0) : -1;
    if (stage < 0 || !mount_over(stage, over)) {
        if (errno == ENOSYS)
            say("zupackage: cannot make the new settings file: the kernel has no mount API (Linux 5.2 on)");
        else
            say("zupackage: cannot make the new settings file: %s",
                over < 0 ? "no /tmp, /dev or /run to make it in" : g_strerror(errno));
        return FALSE;
    }
    gboolean ok;
    {
        /* With the mode and owner of the file it stands in for, if any. */
        const gboolean has = file >= 0 && S_ISREG(st.st_mode);
        g_auto(owned_fd) fd = openat(stage, "package.conf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        ok = fd >= 0 && write_bytes(fd, bytes);
        if (ok && has) {
            (void)!fchown(fd, st.st_uid, st.st_gid); /* as root; a user's own are its already */
            ok = fchmod(fd, st.st_mode & 07777) == 0;
        }
        if (!ok)
            say("zupackage: cannot make the new settings file: %s", g_strerror(errno));
    }
    /* The file alone, read-only, to put in place; the stage goes at once. */
    g_auto(owned_fd) settings = ok ? copy_of_mount_at(stage, "package.conf") : -1;
    if (ok && (settings < 0 || !make_read_only(settings))) {
        say("zupackage: cannot make the new settings file: %s", g_strerror(errno));
        ok = FALSE;
    }
    ok = ok && put_in_place(settings, app, file, st);
    if (!unmount_of(stage) && ok) {
        say("zupackage: cannot give back what the new file was made in: %s", g_strerror(errno));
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

/* APP's settings BYTES, to put in place in this mount namespace and read
 * back as MEANT: the work of place_in_time. */
struct placing {
    const char *app;
    const GByteArray *bytes;
    const settings_table *meant;
};

int place_in_time(void *user, guint)
{
    const auto &p = *static_cast<const placing *>(user);
    return place_settings(p.app, p.bytes) && placed_as_meant(p.app, p.meant) ? STATUS_OK : STATUS_RUN_FAILED;
}

/* Puts BYTES in place as APP's settings and reads them back as MEANT, in
 * time: a child of this process is in its mount namespace, so what it
 * mounts is this process's view too.  FALSE, having said why. */
gboolean placed_in_time(const char *app, const GByteArray *bytes, const settings_table *meant)
{
    placing p = {app, bytes, meant};
    timed_work w;
    w.run = place_in_time;
    w.user = &p;
    const int status = in_time(w);
    if (status == STATUS_UNANSWERED) {
        g_autofree char *path = app_settings_path(app);
        (void)answered(status, path);
    }
    return status == STATUS_OK;
}

/* Enters the working directory CWD again, by its path resolved as every
 * path is, so that one inside a covered directory is its copy; where the
 * path leads nowhere, or only through a link or directory of one user's
 * onto another's, the process stays in the very directory it was in. */
void enter_again(const char *cwd)
{
    g_auto(resolved) r;
    if (resolve_path(-1, cwd, &r) == 0 && r.file >= 0 && S_ISDIR(r.st.st_mode))
        (void)!fchdir(r.file);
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
                        static_cast<const char *>(o.change_values->pdata[i]), TRUE))
            return STATUS_RUN_FAILED; /* later ones win, as env(1)'s */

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
    g_autofree char *interpreter = interpreter_name(file);
    if (o.name == nullptr && interpreter != nullptr)
        say("zupackage: warning: %s is a script: the library in it takes the name of its interpreter, "
            "\"%s\", not \"%s\" (--name chooses the application)",
            program, interpreter, app);
    /* A program of another name is started under NAME, as exec -a does,
     * which is the name the library takes; a script's interpreter names
     * itself, whatever a script is started as. */
    g_autofree char *as_named = nullptr;
    if (o.name != nullptr && interpreter == nullptr) {
        g_autofree char *own = app_of_program(program);
        if (own == nullptr || strcmp(own, o.name) != 0)
            as_named = named_as(program, o.name);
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

    /* The working directory, entered again by its path once the mounts
     * are made: one inside a directory now covered sees the copy. */
    char cwd[4096];
    const gboolean has_cwd = getcwd(cwd, sizeof cwd) != nullptr && cwd[0] == '/';
    if (!enter_namespaces() || !placed_in_time(app, bytes, meant))
        return STATUS_RUN_FAILED;
    if (has_cwd)
        enter_again(cwd);
    if (emit_end(STATUS_OK, STATUS_RUN_FAILED) != STATUS_OK)
        return STATUS_RUN_FAILED;
    if (as_named != nullptr)
        c.operands[0] = as_named;
    execv(file, c.operands);
    const int error = errno;
    say("zupackage: %s: %s", program, g_strerror(error));
    return error == ENOENT ? STATUS_NOT_FOUND : STATUS_CANNOT_RUN;
}
