/* SPDX-License-Identifier: MIT */
/* The system calls that the library makes, without libc's wrappers.
 *
 * Why: the library is loaded into every process on the device, and bound
 * at load (BIND_NOW); every function it imports costs the dynamic loader
 * several hundred instructions at each start, more than most of the calls
 * themselves.  And the wrappers set errno, which belongs to the host: made
 * directly, a call answers -errno and leaves errno alone.  One small file
 * per CPU holds the calling convention (arch/); any other CPU goes through
 * libc's syscall().
 *
 * Each returns what the kernel answers: a result of 0 or more, or -errno. */
#ifndef ZUPACKAGE_SYSCALLS_H
#define ZUPACKAGE_SYSCALLS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>

#if defined(__x86_64__)
#include "arch/syscall-x86_64.h"
#elif defined(__aarch64__)
#include "arch/syscall-aarch64.h"
#else
#include "arch/syscall-libc.h"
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

/* fstat: fstatat on the descriptor itself, which every CPU has. */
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

#endif
