/* SPDX-License-Identifier: MIT */
/* A private mount namespace in which the tests and the benchmark own
 * /usr/local/packages, and a way to start programs in it with a chosen
 * argv[0]. */
#ifndef ZUPACKAGE_SANDBOX_H
#define ZUPACKAGE_SANDBOX_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace sandbox {

/* Moves this process into a mount namespace of its own (and a user
 * namespace first when not root) whose /usr/local is a tmpfs that keeps the
 * machine's entries bound in, and whose /usr/local/packages is empty.
 * Must run while the process has a single thread.  Empty on success, else
 * why it failed. */
std::string enter();

/* The fixture helpers below abort the process, naming the path and the
 * error, when they cannot do what they say: a test that expects nothing to
 * be found must never pass because its fixture is missing. */

/* Aborts, naming WHAT and errno: how the helpers below fail. */
[[noreturn]] void die(const std::string &what);

/* Replaces /usr/local/packages with a new empty tmpfs. */
void reset_packages();

/* Writes BYTES to PATH (creating parent directories) with MODE. */
void write_file(const std::string &path, const std::string &bytes, unsigned mode = 0644);

/* Creates PATH and its parents, as mkdir -p. */
void make_dirs(const std::string &path);

/* A FUSE file system mounted at DIR and served by a child process of this
 * one (fuse.cpp): ENDLESS holds one regular file, "file", that says it is
 * 1 TiB long and whose reads never end ("k=v" lines again and again);
 * UNREAD one of 64 KiB under every name, which can be opened and mapped
 * but whose reads are never answered, so that whatever touches its pages
 * waits; SILENT answers nothing, so that whatever touches it waits until
 * the server goes.  Returns the server's PID, or -1 with *WHY set where
 * FUSE cannot be mounted (no /dev/fuse, or no right to open it). */
enum class FuseMode { Endless, Unread, Silent };
pid_t mount_fuse(const std::string &dir, FuseMode mode, std::string *why);

/* Stops the server of the file system at DIR, which fails whatever still
 * waits on it, and unmounts it. */
void unmount_fuse(const std::string &dir, pid_t server);

/* A system call that fails with ERROR instead of running: every call of
 * SYSCALL, or only those whose argument ARG (0-5) is VALUE. */
struct Fault {
    long syscall;
    int error;
    int arg = -1;
    unsigned long value = 0;
};

struct Launch {
    std::string exe;               /* file to execute */
    std::vector<std::string> argv; /* argv[0] included: it need not be EXE */
    std::vector<std::string> env;  /* NAME=VALUE added to this environment */
    /* A user-mode emulator (qemu) run as EMULATOR... ARGV0 EXE ARGS...: its
     * last word is the option that sets the program's argv[0]. */
    std::vector<std::string> emulator;
    /* A tool run as TOOL... EXE ARGS... (valgrind), which gives the program
     * EXE as its argv[0]. */
    std::vector<std::string> tool;
    bool drop_caps = false;        /* run without any capability */
    bool hide_proc = false;        /* run with an empty /proc */
    bool new_pid_ns = false;       /* run as PID 1 of a new PID namespace, same /proc */
    bool own_proc = false;         /* with new_pid_ns: and a /proc of that namespace */
    unsigned max_fds = 0;          /* if set, the descriptor limit (RLIMIT_NOFILE) */
    unsigned long max_bytes = 0;   /* if set, the address-space limit (RLIMIT_AS) */
    std::vector<Fault> faults;     /* made to fail by a seccomp filter, from exec on */
    std::string input;             /* its standard input (else an empty file) */
    int umask = -1;                /* if set, its umask */
    int uid = -1;                  /* if set, its user and group (and no capability) */
    std::vector<unsigned> groups;  /* with uid: its supplementary groups */
    bool own_user_ns = false;      /* with uid: had through a user namespace of its own that maps
                                    * it onto this process's user (no root needed), not setuid */
    bool without_packages = false; /* run in a mount namespace of its own without /usr/local/packages */
    std::string output_to;         /* if set, the file its standard output goes to, not captured */
    std::string cwd;               /* if set, its working directory */
    unsigned timeout_s = 60;
};

struct Result {
    int exit_code = -1; /* -1 when killed */
    int signal = 0;
    std::string out;
    std::string err;
};

Result run(const Launch &launch);

}  // namespace sandbox

#endif
