/* SPDX-License-Identifier: MIT */
/* Giving up on a file system that never answers.  A FUSE server that hangs
 * or a network share that is gone holds a process in open() or read() for
 * as long as it likes, and no signal short of a fatal one ends the wait
 * (and not always that).  So the work is done in a child, which says every
 * so often that it is still getting answers; one that falls silent is
 * killed and left behind, and the command goes on without it. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

namespace {

/* A child that run_all_in_time waits on. */
struct running {
    pid_t pid;
    int beats;   /* the parent's end of its pipe */
    gint64 last; /* when it last gave a sign of life (us, monotonic) */
    guint index; /* of its user */
};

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
