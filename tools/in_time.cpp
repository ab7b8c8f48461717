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

int run_in_time(int (*fn)(void *user), void *user)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return fn(user); /* no pipe: then without a deadline */
    /* What was printed so far is the parent's to write: a child that
     * flushed it on its way out would print it again. */
    (void)fflush(stdout);
    (void)fflush(stderr);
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
    g_auto(owned_fd) beats = ends[0];
    if (child < 0)
        return fn(user);
    for (;;) {
        pollfd p = {beats, POLLIN, 0};
        const int ready = poll(&p, 1, ANSWER_WAIT_MS);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            kill(child, SIGKILL);
            (void)waitpid(child, nullptr, WNOHANG); /* one stuck for good is left to the system */
            return STATUS_UNANSWERED;
        }
        char drained[64];
        if (read(beats, drained, sizeof drained) <= 0)
            break; /* its end closed: it has exited */
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return STATUS_TROUBLE;
    return WIFEXITED(status) ? WEXITSTATUS(status) : STATUS_TROUBLE;
}
