/* SPDX-License-Identifier: MIT */
/* The library's life cycle: the process-wide settings table, filled by the
 * load hook from the stages before it (the name, the safe open, the source,
 * the lines, the table), read by the exported lookup and destroyed by the
 * unload hook; and the record of what the load found. */
#include <errno.h>
#include <fcntl.h>
#include <sys/auxv.h>

#include "bytes.h"
#include "syscalls.h"
#include "zupackage.h"
#include "stages.h"

/* Written only by the load hook and the unload hook; lookups only read it,
 * which is what lets any number of threads look up at once without a lock.
 * A plain zero-initialised pointer, so it is valid before any constructor. */
static settings_table *package_table;

/* What the load found, for zupackage ps.  In .bss, so that it costs no
 * page of the file; found by its magic, written last. */
static load_record loaded;

/* Records what the load of NAME[0, LEN) came to: OUTCOME, for a file that
 * was opened its status ST and TABLE, and for one that could not be,
 * ERROR. */
static void record_load(load_outcome outcome, const char *name, gsize len, const struct stat *st,
                        const settings_table *table, int error = 0)
{
    loaded.record_size = sizeof loaded;
    loaded.outcome = outcome;
    if (st != nullptr) {
        loaded.dev = st->st_dev;
        loaded.ino = st->st_ino;
        loaded.size = static_cast<guint64>(st->st_size);
        loaded.mtime_sec = st->st_mtim.tv_sec;
        loaded.mtime_nsec = st->st_mtim.tv_nsec;
        loaded.ctime_sec = st->st_ctim.tv_sec;
        loaded.ctime_nsec = st->st_ctim.tv_nsec;
    }
    loaded.table = reinterpret_cast<guintptr>(table);
    loaded.error = error;
    loaded.name_len = static_cast<guint32>(len);
    bytes::move(loaded.name, name, len);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    bytes::move(loaded.magic, LOAD_RECORD_MAGIC, sizeof loaded.magic);
}

/* The running application's name in NAME; its length, or 0 for none.  A
 * process in secure mode (set-user-ID, set-group-ID, file capabilities) is
 * named by the file it runs, not by an argv[0] that its caller chose: the
 * caller must not pick whose settings it reads. */
static gsize running_app_name(char name[CMDLINE_READ_SIZE])
{
    if (getauxval(AT_SECURE) != 0)
        return read_exe_name("/proc/self/exe", name);
    /* The main thread's, unless it has exited: then a live thread's, which
     * is the same (an emulator makes up only the first). */
    gboolean empty;
    const gsize len = read_app_name("/proc/self/cmdline", name, &empty);
    return len != 0 || !empty ? len : read_app_name("/proc/thread-self/cmdline", name, nullptr);
}

/* Reads the running application's package.conf into package_table, which
 * stays absent when there is no name, no regular file to read, or not
 * memory enough for all of it: a table cut short by memory could answer a
 * value that a later line replaced.  A read error ends the file where it
 * happens; what came before it stays. */
static void read_package_conf(void)
{
    char name[CMDLINE_READ_SIZE];
    const gsize len = running_app_name(name);
    if (len == 0) {
        record_load(LOAD_NO_NAME, name, 0, nullptr, nullptr);
        return;
    }

    char path[SETTINGS_PATH_MAX];
    (void)settings_path(path, sizeof path, name, len); /* it fits: see SETTINGS_PATH_MAX */
    struct stat st;
    const int fd = open_regular_file_at(AT_FDCWD, path, 0, &st);
    if (fd < 0) {
        /* None there (nothing, or nothing regular), or one it could not
         * open (no permission, no descriptor left): ps tells them apart. */
        const gboolean none = fd == NOT_REGULAR || fd == -ENOENT || fd == -ENOTDIR || fd == -ELOOP;
        record_load(none ? LOAD_NO_FILE : LOAD_NOT_OPENED, name, len, nullptr, nullptr, -fd);
        return;
    }
    struct open_file f = {fd, 0, static_cast<gsize>(st.st_size)};
    const struct settings_source source = descriptor_source(&f);
    int read_error;
    package_table = settings_table_read(&source, held_bytes(&st), &read_error);
    close_file(fd);
    record_load(package_table != nullptr ? LOAD_READ : LOAD_NO_MEMORY, name, len, &st, package_table);
}

__attribute__((constructor)) static void load_package_conf(void)
{
    /* The host's main() must find errno as C promises it at program start;
     * a missing file is no error of the host's. */
    int saved_errno = errno;
    read_package_conf();
    errno = saved_errno;
}

#if defined(ZU_RAW_SYSCALLS) && (defined(__SSP__) || defined(__SSP_STRONG__) || defined(__SSP_ALL__))
/* Where a function whose canary was overwritten goes: the stack is smashed,
 * and the process ends as glibc's own would end it, with SIGABRT.  The
 * library's own, so that the protector is had without an import, which the
 * dynamic loader would look up at every start of every process. */
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the compiler's name for it
extern "C" __attribute__((visibility("hidden"), noreturn, used)) void __stack_chk_fail(void)
{
    sys_abort();
}
#endif

/* In parentheses: the header makes the name a macro for the callers that
 * keep the value as const char *. */
extern "C" __attribute__((visibility("default"))) int(zu_package_get)(const char *key, char **value)
{
    if (package_table == nullptr || key == nullptr)
        return 0;
    /* No VALUE asks only whether KEY is set.  The public type is char *
     * for C callers; the string is still the table's, and the header says
     * it must not be written. */
    return settings_table_lookup(package_table, key, const_cast<const char **>(value));
}

__attribute__((destructor)) static void free_package_conf(void)
{
    loaded.table = 0; /* what ps would read of it is gone */
    g_clear_pointer(&package_table, settings_table_free);
}
