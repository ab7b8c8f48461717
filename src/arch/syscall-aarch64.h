/* SPDX-License-Identifier: MIT */
/* System calls on 64-bit Arm without libc's wrappers (see syscalls.h for
 * why): the number in x8, arguments in x0 to x3, svc 0; the kernel answers
 * in x0, -errno on failure. */
#ifndef ZUPACKAGE_SYSCALL_AARCH64_H
#define ZUPACKAGE_SYSCALL_AARCH64_H

static inline long raw_syscall(long number, long a, long b, long c, long d)
{
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}

#endif
