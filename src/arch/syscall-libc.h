/* SPDX-License-Identifier: MIT */
/* System calls through libc's syscall(), for a CPU without a file of its
 * own here: the same answers (-errno on failure), with errno as it was. */
#ifndef ZUPACKAGE_SYSCALL_LIBC_H
#define ZUPACKAGE_SYSCALL_LIBC_H

#include <errno.h>
#include <unistd.h>

static inline long raw_syscall(long number, long a, long b, long c, long d)
{
    const int saved = errno;
    long result = syscall(number, a, b, c, d);
    if (result < 0)
        result = -errno;
    errno = saved;
    return result;
}

#endif
