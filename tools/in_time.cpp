/* SPDX-License-Identifier: MIT */
/* Giving up on a file system that never answers.  A FUSE server that hangs
 * or a network share that is gone holds a process in open() or read() for
 * as long as it likes, and no signal short of a fatal one ends the wait
 * (and not always that).  So the work is done in a child, which says every
 * so often that it is still getting answers; one that falls silent and uses
 * no CPU time meanwhile is killed and left behind, and the command goes on
 * without it. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zupackage-tool.h"

/* The child's end of the pipe it says it lives through, or -1. */
static int heartbeat = -1;
static gint64 last_beat;

void keep_answering(void)
{
    if (heartbeat < 0)
        return;
    /* Often enough for a deadline of a second, and no more. */
    const gint64 now = g_get_monotonic_time();
    if (now - last_beat < ANSWER_WAIT_MS * G_GINT64_CONSTANT(1000) / 8)
        return;
    last_beat = now;
    /* A full pipe is sign enough already. */
    const int error = errno;
    (void)!write(heartbeat, ".", 1);
    errno = error;
}

gboolean proc_stat_fields(const char *pid, int first, int n, gint64 *values)
{
    g_autofree char *path = g_strconcat("/proc/", pid, "/stat", nullptr);
    g_autofree char *stat = nullptr;
    if (!g_file_get_contents(path, &stat, nullptr, nullptr))
        return FALSE;
    /* The command name, in parentheses, may hold anything: the fields that
     * count come after its last ')', which ends field 2. */
    const char *at = strrchr(stat, ')');
    for (int field = 2; at != nullptr && field < first; field++)
        at = strchr(at + 1, ' ');
    for (int i = 0; i < n; i++) {
        if (at == nullptr)
            return FALSE;
        char *end = nullptr;
        values[i] = g_ascii_strtoll(at + 1, &end, 10);
        at = end;
    }
    return TRUE;
}

namespace {

/* A child that run_all_in_time waits on. */
struct running {
    pid_t pid;
    int beats;   /* the parent's end of its pipe */
    gint64 last; /* when it last gave a sign of life (us, monotonic) */
    gint64 cpu;  /* the CPU time it had used then (clock ticks) */
    guint index; /* of its user */
};

/* The CPU time the process PID has used (clock ticks), or -1: a child that
 * is slow only for want of a CPU (a loaded machine, an emulator) is at
 * work, where one that waits on its file system uses none.  utime and
 * stime are fields 14 and 15. */
gint64 cpu_of(pid_t pid)
{
    char name[16];
    g_snprintf(name, sizeof name, "%d", static_cast<int>(pid));
    gint64 times[2];
    return proc_stat_fields(name, 14, 2, times) ? times[0] + times[1] : -1;
}

/* Starts FN(USER) in a child that says it lives through a pipe, into R;
 * FALSE when no child can be had. */
gboolean start_child(int (*fn)(void *user), void *user, running *r)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return FALSE;
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        heartbeat = ends[1];
        (void)fcntl(heartbeat, F_SETFL, O_NONBLOCK);
        last_beat = g_get_monotonic_time();
        const int status = fn(user);
        (void)fflush(stdout); /* a failed write has been said by FN, if it flushed */
        _exit(status);
    }
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        return FALSE;
    }
    r->pid = child;
    r->beats = ends[0];
    r->last = g_get_monotonic_time();
    r->cpu = 0;
    return TRUE;
}

/* The exit status of the child R, which has closed its end. */
int status_of(const running &r)
{
    int status = 0;
    while (waitpid(r.pid, &status, 0) < 0)
        if (errno != EINTR)
            return STATUS_TROUBLE;
    return WIFEXITED(status) ? WEXITSTATUS(status) : STATUS_TROUBLE;
}

/* How many children run side by side at the most. */
constexpr guint SIDE_BY_SIDE = 16;

}  // namespace

void run_all_in_time(int (*fn)(void *user), void *const *users, int *statuses, guint n)
{
    /* What was printed so far is the parent's to write: a child that
     * flushed it on its way out would print it again. */
    (void)fflush(stdout);
    (void)fflush(stderr);
    running children[SIDE_BY_SIDE];
    guint active = 0;
    for (guint next = 0; next < n || active > 0;) {
        while (active < SIDE_BY_SIDE && next < n) {
            running &r = children[active];
            r.index = next++;
            if (start_child(fn, users[r.index], &r))
                active++;
            else
                statuses[r.index] = fn(users[r.index]); /* no child: then without a deadline */
        }
        if (active == 0)
            continue;
        pollfd polled[SIDE_BY_SIDE];
        const gint64 now = g_get_monotonic_time();
        gint64 wait_us = ANSWER_WAIT_MS * G_GINT64_CONSTANT(1000);
        for (guint i = 0; i < active; i++) {
            polled[i] = {children[i].beats, POLLIN, 0};
            wait_us = MIN(wait_us, MAX(children[i].last + ANSWER_WAIT_MS * G_GINT64_CONSTANT(1000) - now, 0));
        }
        (void)poll(polled, active, static_cast<int>(wait_us / 1000) + 1); /* EINTR: looked at again below */
        const gint64 then = g_get_monotonic_time();
        for (guint i = active; i-- > 0;) {
            running &r = children[i];
            gboolean done = FALSE;
            if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char drained[64];
                if (read(r.beats, drained, sizeof drained) <= 0) {
                    statuses[r.index] = status_of(r);
                    done = TRUE;
                } else {
                    r.last = then;
                }
            } else if (then - r.last >= ANSWER_WAIT_MS * G_GINT64_CONSTANT(1000)) {
                const gint64 cpu = cpu_of(r.pid);
                if (cpu > r.cpu) {
                    r.cpu = cpu; /* silent, but at work */
                    r.last = then;
                    continue;
                }
                kill(r.pid, SIGKILL);
                (void)waitpid(r.pid, nullptr, WNOHANG); /* one stuck for good is left to the system */
                statuses[r.index] = STATUS_UNANSWERED;
                done = TRUE;
            }
            if (done) {
                close(r.beats);
                children[i] = children[--active];
            }
        }
    }
}

int run_in_time(int (*fn)(void *user), void *user)
{
    int status = STATUS_TROUBLE;
    run_all_in_time(fn, &user, &status, 1);
    return status;
}
