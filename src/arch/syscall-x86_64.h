/* SPDX-License-Identifier: MIT */
/* System calls on x86-64 without libc's wrappers (see syscalls.h for why):
 * the number in rax, arguments in rdi, rsi, rdx, r10; the kernel clobbers
 * rcx and r11 and answers in rax, -errno on failure. */
#ifndef ZUPACKAGE_SYSCALL_X86_64_H
#define ZUPACKAGE_SYSCALL_X86_64_H

static inline long raw_syscall(long number, long a, long b, long c, long d)
{
    register long r10 __asm__("r10") = d;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return result;
}

#endif
