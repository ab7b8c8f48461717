/* SPDX-License-Identifier: MIT */
/* The system calls that the library makes, without libc's wrappers.
 *
 * Why: the library is loaded into every process on the device, and bound
 * at load (BIND_NOW); every function it imports costs the dynamic loader
 * several hundred instructions at each start, more than most of the calls
 * themselves.  And the wrappers set errno, which belongs to the host: made
 * directly, a call answers -errno and leaves errno alone.  One small file
 * per CPU holds the calling convention (arch/); any other CPU goes through
 * libc's own functions, with errno kept, since its kernel's struct stat
 * need not be glibc's, nor need it have every call of these two.
 *
 * Each returns what the kernel answers: a result of 0 or more, or -errno. */
#ifndef ZUPACKAGE_SYSCALLS_H
#define ZUPACKAGE_SYSCALLS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__aarch64__)
#define ZU_RAW_SYSCALLS 1
#if defined(__x86_64__)
#include "arch/syscall-x86_64.h"
#else
#include "arch/syscall-aarch64.h"
#endif

static inline long sys_openat(int dir, const char *path, int flags)
{
    return raw_syscall(SYS_openat, dir, reinterpret_cast<long>(path), flags, 0);
}

static inline long sys_read(int fd, void *buf, unsigned long count)
{
    return raw_syscall(SYS_read, fd, reinterpret_cast<long>(buf), static_cast<long>(count), 0);
}

static inline long sys_close(int fd)
{
    return raw_syscall(SYS_close, fd, 0, 0, 0);
}

/* fstat: fstatat on the descriptor itself, which both CPUs have. */
static inline long sys_fstat(int fd, struct stat *st)
{
    return raw_syscall(SYS_newfstatat, fd, reinterpret_cast<long>(""), reinterpret_cast<long>(st),
                       AT_EMPTY_PATH);
}

static inline long sys_lseek(int fd, off_t offset, int whence)
{
    return raw_syscall(SYS_lseek, fd, static_cast<long>(offset), whence, 0);
}

static inline long sys_readlinkat(int dir, const char *path, char *buf, unsigned long size)
{
    return raw_syscall(SYS_readlinkat, dir, reinterpret_cast<long>(path), reinterpret_cast<long>(buf),
                       static_cast<long>(size));
}

/* Ends the process with SIGABRT, as abort() does: unblocked, sent to this
 * thread, and should a handler return, an exit. */
[[noreturn]] static inline void sys_abort(void)
{
    const unsigned long abrt = 1UL << (SIGABRT - 1);
    (void)raw_syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, reinterpret_cast<long>(&abrt), 0, sizeof abrt);
    (void)raw_syscall(SYS_tgkill, raw_syscall(SYS_getpid, 0, 0, 0, 0), raw_syscall(SYS_gettid, 0, 0, 0, 0),
                      SIGABRT, 0);
    for (;;)
        (void)raw_syscall(SYS_exit_group, 127, 0, 0, 0);
}

#else
#include <errno.h>

/* R, a libc call's answer, as the kernel's: -errno for a failure, with
 * errno as it was before (SAVED). */
static inline long kernel_answer(long r, int saved)
{
    if (r < 0)
        r = -errno;
    errno = saved;
    return r;
}

static inline long sys_openat(int dir, const char *path, int flags)
{
    const int saved = errno;
    return kernel_answer(openat(dir, path, flags), saved);
}

static inline long sys_read(int fd, void *buf, unsigned long count)
{
    const int saved = errno;
    return kernel_answer(read(fd, buf, count), saved);
}

static inline long sys_close(int fd)
{
    const int saved = errno;
    return kernel_answer(close(fd), saved);
}

static inline long sys_fstat(int fd, struct stat *st)
{
    const int saved = errno;
    return kernel_answer(fstat(fd, st), saved);
}

static inline long sys_lseek(int fd, off_t offset, int whence)
{
    const int saved = errno;
    return kernel_answer(lseek(fd, offset, whence), saved);
}

static inline long sys_readlinkat(int dir, const char *path, char *buf, unsigned long size)
{
    const int saved = errno;
    return kernel_answer(readlinkat(dir, path, buf, size), saved);
}
#endif

#endif
