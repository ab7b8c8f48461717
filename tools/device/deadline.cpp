/* SPDX-License-Identifier: MIT */
/* The one deadline (deadline.h): a child that works on the device, and
 * what it hands back, in frames over one pipe: a sign of life, a row, bytes
 * of output, a line of standard error, data, or an item done. */
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <sys/wait.h>

#include "device/deadline.h"
#include "output/escape.h"
#include "output/rows.h"
#include "processes/proc.h"

namespace {

enum frame_type : guint32 { FRAME_BEAT, FRAME_ROW, FRAME_OUT, FRAME_ERR, FRAME_DATA, FRAME_DONE };

struct frame_head {
    guint32 type;
    guint32 len;
};

/* The child's end of the pipe to the command, or -1 here; and of the pipe
 * its signs of life go through. */
int channel = -1;
int beats = -1;

/* How often a child says that it lives: often enough for a deadline of a
 * second.  A timer says it, so that no part of the work need: a child
 * that waits on a file system that never answers is held in the kernel,
 * where no signal handler runs, and falls silent. */
constexpr long BEAT_US = ANSWER_WAIT_MS * 1000L / 8;

void beat(int)
{
    const int error = errno;
    (void)!write(beats, ".", 1); /* a full pipe is sign enough already */
    errno = error;
}

/* Runs HANDLER every BEAT_US in this child. */
void beat_every(void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGALRM, &sa, nullptr);
    const struct itimerval every = {{0, BEAT_US}, {0, BEAT_US}};
    (void)setitimer(ITIMER_REAL, &every, nullptr);
}

/* Makes this child say, every BEAT_US, that it lives, through FD. */
void start_beating(int fd)
{
    beats = fd;
    (void)fcntl(beats, F_SETFL, O_NONBLOCK);
    beat_every(beat);
}

/* The work being done here, without a child, and its item: hand_back's. */
const timed_work *work_here;
guint item_here;

/* Sends a frame of TYPE and PAYLOAD[0, LEN) to the command.  A command
 * that has gone (it gave up on this child) takes nothing more: the child
 * ends. */
void send_frame(frame_type type, const void *payload, gsize len)
{
    const frame_head head = {type, static_cast<guint32>(len)};
    const struct iovec parts[2] = {{const_cast<frame_head *>(&head), sizeof head},
                                   {const_cast<void *>(payload), len}};
    gsize left = sizeof head + len;
    struct iovec v[2] = {parts[0], parts[1]};
    int at = 0;
    while (left > 0) {
        const ssize_t n = writev(channel, v + at, 2 - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(STATUS_TROUBLE);
        left -= static_cast<gsize>(n);
        for (gsize done = static_cast<gsize>(n); done > 0 && at < 2;) {
            const gsize here = MIN(done, v[at].iov_len);
            v[at].iov_base = static_cast<char *>(v[at].iov_base) + here;
            v[at].iov_len -= here;
            done -= here;
            if (v[at].iov_len == 0)
                at++;
        }
    }
}

void append_u32(GByteArray *a, guint32 v)
{
    g_byte_array_append(a, reinterpret_cast<const guint8 *>(&v), sizeof v);
}

void channel_row(void *, const cell *cells, guint n)
{
    g_autoptr(GByteArray) a = g_byte_array_new();
    append_u32(a, n);
    for (guint i = 0; i < n; i++) {
        const cell &c = cells[i];
        const guint8 kind = c.kind;
        g_byte_array_append(a, &kind, 1);
        if (c.kind == CELL_TEXT || c.kind == CELL_JSON) {
            append_u32(a, static_cast<guint32>(c.len));
            g_byte_array_append(a, reinterpret_cast<const guint8 *>(c.text), static_cast<guint>(c.len));
        } else {
            g_byte_array_append(a, reinterpret_cast<const guint8 *>(&c.number), sizeof c.number);
        }
    }
    send_frame(FRAME_ROW, a->data, a->len);
}

void channel_out(void *, const char *bytes, gsize len)
{
    send_frame(FRAME_OUT, bytes, len);
}

void channel_err(void *, const char *line, gsize len)
{
    send_frame(FRAME_ERR, line, len);
}

const result_sink CHANNEL = {channel_row, channel_out, channel_err, nullptr};

/* The row in PAYLOAD[0, LEN), put where results go here; FALSE if it is
 * not one. */
gboolean put_row_of(const char *payload, gsize len)
{
    const char *p = payload;
    const char *end = payload + len;
    guint32 n;
    if (end - p < 4)
        return FALSE;
    memcpy(&n, p, 4);
    p += 4;
    if (n > 64)
        return FALSE;
    cell cells[64];
    for (guint i = 0; i < n; i++) {
        if (p == end)
            return FALSE;
        cell &c = cells[i];
        c = {static_cast<cell_kind>(*p++), nullptr, 0, 0};
        if (c.kind == CELL_TEXT || c.kind == CELL_JSON) {
            guint32 l;
            if (end - p < 4)
                return FALSE;
            memcpy(&l, p, 4);
            p += 4;
            if (static_cast<gsize>(end - p) < l)
                return FALSE;
            c.text = p;
            c.len = l;
            p += l;
        } else {
            if (end - p < 8)
                return FALSE;
            memcpy(&c.number, p, 8);
            p += 8;
        }
    }
    put_row(cells, n);
    return TRUE;
}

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

/* A child at work on W, from item FIRST on. */
struct child {
    pid_t pid;
    int frames;  /* the command's end of its pipe */
    int beats;   /* and of the one its signs of life come through */
    gint64 last; /* when it last gave a sign of life (us, monotonic) */
    gint64 cpu;  /* the CPU time it had used then (clock ticks) */
};

/* Starts W's items from FIRST on in a child, into C; FALSE when no child
 * can be had. */
gboolean start_child(const timed_work &w, guint first, child *c)
{
    int ends[2];
    int beat_ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return FALSE;
    if (pipe2(beat_ends, O_CLOEXEC) != 0) {
        close(ends[0]);
        close(ends[1]);
        return FALSE;
    }
    /* What was put so far is the command's to write: a child that flushed
     * it on its way out would write it again. */
    (void)fflush(stdout);
    (void)fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        close(beat_ends[0]);
        channel = ends[1];
        work_here = nullptr;
        start_beating(beat_ends[1]);
        (void)set_result_sink(&CHANNEL);
        for (guint i = first; i < w.n; i++) {
            const gint32 done[2] = {static_cast<gint32>(i), w.run(w.user, i)};
            send_frame(FRAME_DONE, done, sizeof done);
        }
        _exit(STATUS_OK);
    }
    close(ends[1]);
    close(beat_ends[1]);
    if (pid < 0) {
        close(ends[0]);
        close(beat_ends[0]);
        return FALSE;
    }
    *c = {pid, ends[0], beat_ends[0], g_get_monotonic_time(), 0};
    return TRUE;
}

/* Reaps C, which has ended or been killed; closes its pipe. */
void reap(child *c, gboolean killed)
{
    if (killed) {
        kill(c->pid, SIGKILL);
        (void)waitpid(c->pid, nullptr, WNOHANG); /* one stuck for good is left to the system */
    } else {
        while (waitpid(c->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(c->frames);
    close(c->beats);
}

/* Runs W's items from FIRST on here, without a deadline. */
void run_here(const timed_work &w, guint first, int *statuses)
{
    const timed_work *outer = work_here;
    const guint outer_item = item_here;
    work_here = &w;
    for (guint i = first; i < w.n; i++) {
        item_here = i;
        statuses[i] = w.run(w.user, i);
    }
    work_here = outer;
    item_here = outer_item;
}

/* Takes the complete frames at the start of BUF from the child, which is
 * at item *ITEM, into STATUSES; how many bytes they took. */
gsize take_frames(const timed_work &w, const GByteArray *buf, guint *item, int *statuses)
{
    gsize at = 0;
    while (buf->len - at >= sizeof(frame_head)) {
        frame_head head;
        memcpy(&head, buf->data + at, sizeof head);
        if (buf->len - at - sizeof head < head.len)
            break;
        const char *payload = reinterpret_cast<const char *>(buf->data + at + sizeof head);
        at += sizeof head + head.len;
        switch (head.type) {
        case FRAME_ROW:
            (void)put_row_of(payload, head.len);
            break;
        case FRAME_OUT:
            put_out(payload, head.len);
            break;
        case FRAME_ERR:
            put_err(payload, head.len);
            break;
        case FRAME_DATA:
            if (w.data != nullptr && *item < w.n)
                w.data(w.user, *item, payload, head.len);
            break;
        case FRAME_DONE: {
            gint32 done[2];
            if (head.len == sizeof done) {
                memcpy(done, payload, sizeof done);
                if (static_cast<guint>(done[0]) == *item && *item < w.n) {
                    statuses[*item] = done[1];
                    (*item)++;
                }
            }
            break;
        }
        default:
            break;
        }
    }
    return at;
}

}  // namespace

namespace {

/* Work with slots (timed_work.slot_size) is shared out among children
 * that take the items one at a time from memory they share with the
 * command, so that a child held by one item (a process whose memory or
 * file system never answers) holds up no other: the command gives up on
 * that item and starts another child for the rest.  In that memory: the
 * next item to take; for each child, the item it is at and when it last
 * said it lives (its timer writes the time there); and for each item,
 * its status, whether it is done, and its slot, of two halves: the one
 * not in use is written and then made the one to read, so that a child
 * killed while it writes leaves the last whole one. */
constexpr guint LOOKERS = 2;                /* children at work at once */
constexpr guint LOOKERS_MAX = 64;           /* in all, those given up on among them */
constexpr gint64 STALL_US = 3 * BEAT_US;    /* silent, and using no CPU time */
constexpr guint32 NO_ITEM = G_MAXUINT32;    /* done: none left to take */
constexpr guint32 TAKING = G_MAXUINT32 - 1; /* about to take one */

/* Read and written whole, atomically: eight bytes, aligned as such. */
struct alignas(8) slot_head {
    guint32 len;
    guint32 half;
};

struct looker_state {
    guint32 item;
    gint64 beat; /* monotonic, us */
};

struct item_state {
    gint32 status;
    guint32 done;
};

struct shared_work {
    guint32 next;
    guint32 n;
    gsize slot_size;
    looker_state lookers[LOOKERS_MAX];
    /* Then N item_states, and N slots of a head and two halves. */
};

shared_work *shared; /* in a child: the memory it shares, or NULL */
guint shared_item;   /* the item it is at */
looker_state *shared_me;

gsize shared_bytes(guint n, gsize slot_size)
{
    return sizeof(shared_work) + n * sizeof(item_state) + n * (sizeof(slot_head) + 2 * slot_size) + 8;
}

item_state *items_of(shared_work *s)
{
    return reinterpret_cast<item_state *>(s + 1);
}

/* Item I's slot: its head, then its halves. */
char *slot_of(shared_work *s, guint i)
{
    char *slots = reinterpret_cast<char *>(items_of(s) + s->n);
    slots += (8 - reinterpret_cast<guintptr>(slots) % 8) % 8;
    return slots + i * (sizeof(slot_head) + 2 * s->slot_size);
}

void slot_put(shared_work *s, guint i, const void *bytes, gsize len)
{
    char *slot = slot_of(s, i);
    slot_head head;
    __atomic_load(reinterpret_cast<slot_head *>(slot), &head, __ATOMIC_ACQUIRE);
    const guint32 half = head.len == 0 ? 0 : 1 - head.half;
    const gsize n = MIN(len, s->slot_size);
    memcpy(slot + sizeof head + half * s->slot_size, bytes, n);
    slot_head now = {static_cast<guint32>(n), half};
    __atomic_store(reinterpret_cast<slot_head *>(slot), &now, __ATOMIC_RELEASE);
}

gint64 monotonic_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * G_GINT64_CONSTANT(1000000) + t.tv_nsec / 1000;
}

/* A looker's sign of life, from its timer. */
void beat_shared(int)
{
    const int error = errno;
    __atomic_store_n(&shared_me->beat, monotonic_us(), __ATOMIC_RELEASE);
    errno = error;
}

/* A looker: takes items until none is left, then says so through DONE. */
[[noreturn]] void look(const timed_work &w, shared_work *s, guint me, int done)
{
    shared = s;
    shared_me = &s->lookers[me];
    work_here = nullptr;
    __atomic_store_n(&shared_me->beat, monotonic_us(), __ATOMIC_RELEASE);
    beat_every(beat_shared);
    for (;;) {
        __atomic_store_n(&shared_me->item, TAKING, __ATOMIC_RELEASE);
        const guint i = __atomic_fetch_add(&s->next, 1, __ATOMIC_ACQ_REL);
        if (i >= s->n)
            break;
        shared_item = i;
        __atomic_store_n(&shared_me->item, i, __ATOMIC_RELEASE);
        const gint32 status = w.run(w.user, i);
        item_state &it = items_of(s)[i];
        it.status = status;
        __atomic_store_n(&it.done, 1, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&shared_me->item, NO_ITEM, __ATOMIC_RELEASE);
    (void)!write(done, ".", 1);
    _exit(STATUS_OK);
}

/* A looker, as the command keeps it. */
struct looker {
    pid_t pid = -1;
    guint32 item = NO_ITEM; /* as last seen */
    gint64 item_since = 0;  /* since when (us) */
    gint64 item_cpu = 0;    /* its CPU time then (clock ticks) */
    gint64 seen_cpu = 0;    /* its CPU time when last looked at */
    gint64 working = 0;     /* when it was last seen to use CPU time, or began (us) */
};

/* Whether the looker L, at work on an item for ITEM_US at most (0: no
 * bound), which last said it lives at BEAT, is held up: silent and using
 * no CPU time for a while (it waits on something that does not answer),
 * or it has used an item's worth of CPU time on one.  A looker slow only
 * for want of a CPU is neither. */
gboolean held_up(looker *l, gint64 beat, gint64 now, gint64 item_us)
{
    const gboolean silent = monotonic_us() - beat >= STALL_US;
    if (!silent && (item_us == 0 || now - l->item_since < item_us))
        return FALSE;
    const gint64 cpu = cpu_of(l->pid);
    if (item_us > 0 && (cpu - l->item_cpu) * G_GINT64_CONSTANT(1000000) / sysconf(_SC_CLK_TCK) >= item_us)
        return TRUE;
    if (cpu > l->seen_cpu) {
        l->seen_cpu = cpu;
        l->working = now;
        return FALSE;
    }
    return silent && now - l->working >= STALL_US;
}

/* Gives up on the looker L at item I: killed, and the item not answered. */
void give_up_on(shared_work *s, looker *l, guint32 item)
{
    kill(l->pid, SIGKILL);
    (void)waitpid(l->pid, nullptr, WNOHANG); /* one stuck for good is left to the system */
    l->pid = -1;
    if (item != NO_ITEM && item < s->n && __atomic_load_n(&items_of(s)[item].done, __ATOMIC_ACQUIRE) == 0) {
        items_of(s)[item].status = STATUS_UNANSWERED;
        __atomic_store_n(&items_of(s)[item].done, 1, __ATOMIC_RELEASE);
    }
}

/* in_time for W of slots: FALSE, having done nothing, when the memory or
 * the children cannot be had. */
gboolean in_time_shared(const timed_work &w, int *statuses)
{
    const gsize bytes = shared_bytes(w.n, w.slot_size);
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return FALSE;
    auto *s = static_cast<shared_work *>(m);
    s->n = w.n;
    s->slot_size = w.slot_size;
    int done[2];
    if (pipe2(done, O_CLOEXEC) != 0) {
        munmap(m, bytes);
        return FALSE;
    }
    (void)fflush(stdout);
    (void)fflush(stderr);
    const gint64 started = g_get_monotonic_time();
    const gint64 total_us = w.total_ms * G_GINT64_CONSTANT(1000);
    const gint64 item_us = w.item_ms * G_GINT64_CONSTANT(1000);
    looker lookers[LOOKERS_MAX];
    guint spawned = 0;
    for (;;) {
        const gint64 now = g_get_monotonic_time();
        guint live = 0;
        for (guint k = 0; k < spawned; k++) {
            looker &l = lookers[k];
            if (l.pid < 0)
                continue;
            const guint32 item = __atomic_load_n(&s->lookers[k].item, __ATOMIC_ACQUIRE);
            /* One that has taken its last item and is done ends now. */
            const gboolean finished = item == NO_ITEM && __atomic_load_n(&s->next, __ATOMIC_ACQUIRE) >= w.n;
            if (waitpid(l.pid, nullptr, finished ? 0 : WNOHANG) == l.pid) {
                /* Ended: done, or at an item, which a crash leaves unanswered. */
                l.pid = -1;
                if (item != NO_ITEM && item < w.n && items_of(s)[item].done == 0) {
                    say("zupackage: the work on the device ended unexpectedly");
                    items_of(s)[item].status = STATUS_TROUBLE;
                    __atomic_store_n(&items_of(s)[item].done, 1, __ATOMIC_RELEASE);
                }
                continue;
            }
            if (item != l.item) {
                l.item = item; /* an item, or between two */
                l.item_since = now;
                l.item_cpu = cpu_of(l.pid);
            }
            if (held_up(&l, __atomic_load_n(&s->lookers[k].beat, __ATOMIC_ACQUIRE), now, item_us)) {
                give_up_on(s, &l, item);
                continue;
            }
            live++;
        }
        const gboolean left = __atomic_load_n(&s->next, __ATOMIC_ACQUIRE) < w.n;
        if (!left && live == 0)
            break;
        if (total_us > 0 && now - started >= total_us)
            break;
        /* Lookers enough for what is left. */
        while (left && live < LOOKERS && spawned < LOOKERS_MAX) {
            const guint k = spawned++;
            s->lookers[k].item = TAKING;
            const pid_t pid = fork();
            if (pid == 0) {
                close(done[0]);
                look(w, s, k, done[1]);
            }
            if (pid < 0)
                break;
            lookers[k] = {};
            lookers[k].pid = pid;
            lookers[k].item_since = now;
            lookers[k].working = now;
            live++;
        }
        if (live == 0 && spawned == 0) {
            close(done[0]);
            close(done[1]);
            munmap(m, bytes);
            return FALSE; /* no child to be had: the caller's way, without a deadline */
        }
        if (live == 0)
            break; /* none left to take the rest: given up on below */
        gint64 wait = BEAT_US;
        if (total_us > 0)
            wait = MIN(wait, MAX(started + total_us - now, 0));
        pollfd p = {done[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait / 1000) + 1) > 0) {
            char drained[64];
            (void)!read(done[0], drained, sizeof drained);
        }
    }
    for (guint k = 0; k < spawned; k++)
        if (lookers[k].pid >= 0)
            give_up_on(s, &lookers[k], __atomic_load_n(&s->lookers[k].item, __ATOMIC_ACQUIRE));
    close(done[0]);
    close(done[1]);
    /* What each item came to, and what it handed back, in order. */
    for (guint i = 0; i < w.n; i++) {
        const item_state &it = items_of(s)[i];
        statuses[i] = __atomic_load_n(&it.done, __ATOMIC_ACQUIRE) != 0 ? it.status : STATUS_UNANSWERED;
        const char *slot = slot_of(s, i);
        slot_head head;
        memcpy(&head, slot, sizeof head);
        if (w.data != nullptr && head.len != 0 && head.len <= s->slot_size && head.half <= 1)
            w.data(w.user, i, slot + sizeof head + head.half * s->slot_size, head.len);
        if (statuses[i] == STATUS_UNANSWERED && w.unanswered != nullptr)
            w.unanswered(w.user, i);
    }
    munmap(m, bytes);
    return TRUE;
}

}  // namespace

void hand_back(const void *bytes, gsize len)
{
    if (work_here != nullptr) {
        if (work_here->data != nullptr)
            work_here->data(work_here->user, item_here, static_cast<const char *>(bytes), len);
    } else if (shared != nullptr) {
        slot_put(shared, shared_item, bytes, len);
    } else if (channel >= 0) {
        send_frame(FRAME_DATA, bytes, len);
    }
}

void in_time(const timed_work &w, int *statuses)
{
    if (!w.apart && !file_systems_may_stall()) {
        run_here(w, 0, statuses);
        return;
    }
    if (w.slot_size != 0 && in_time_shared(w, statuses))
        return;
    constexpr gint64 WAIT_US = ANSWER_WAIT_MS * G_GINT64_CONSTANT(1000);
    const gint64 started = g_get_monotonic_time();
    const gint64 total_us = w.total_ms * G_GINT64_CONSTANT(1000);
    const gint64 item_us = w.item_ms * G_GINT64_CONSTANT(1000);
    g_autoptr(GByteArray) buf = g_byte_array_new();
    for (guint item = 0; item < w.n;) {
        child c;
        if (!start_child(w, item, &c)) {
            run_here(w, item, statuses); /* no child: then without a deadline */
            return;
        }
        g_byte_array_set_size(buf, 0);
        gboolean ended = FALSE;
        gboolean out_of_time = FALSE;
        guint at = item;                            /* the item the child was last known to be at */
        gint64 item_began = g_get_monotonic_time(); /* and since when */
        while (!ended && !out_of_time) {
            const gint64 now = g_get_monotonic_time();
            gint64 wait = MAX(c.last + WAIT_US - now, 0);
            if (total_us > 0)
                wait = MIN(wait, MAX(started + total_us - now, 0));
            if (item_us > 0)
                wait = MIN(wait, MAX(item_began + item_us - now, 0));
            pollfd p[2] = {{c.frames, POLLIN, 0}, {c.beats, POLLIN, 0}};
            (void)poll(p, 2, static_cast<int>(wait / 1000) + 1); /* EINTR: looked at again below */
            const gint64 then = g_get_monotonic_time();
            if ((p[1].revents & POLLIN) != 0) {
                char drained[64];
                if (read(c.beats, drained, sizeof drained) > 0)
                    c.last = then;
            }
            const gboolean frames = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            if (frames) {
                guint8 chunk[65536];
                const ssize_t n = read(c.frames, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    ended = TRUE;
                } else {
                    c.last = then;
                    g_byte_array_append(buf, chunk, static_cast<guint>(n));
                    const gsize taken = take_frames(w, buf, &item, statuses);
                    g_byte_array_remove_range(buf, 0, static_cast<guint>(taken));
                }
            }
            if (item != at) {
                at = item;
                item_began = then;
            }
            if (frames || item == w.n)
                continue; /* and once done, it ends */
            if (total_us > 0 && then - started >= total_us) {
                out_of_time = TRUE;
            } else if (item_us > 0 && then - item_began >= item_us) {
                break; /* at work or not, this one takes too long */
            } else if (then - c.last >= WAIT_US) {
                const gint64 cpu = cpu_of(c.pid);
                if (cpu > c.cpu) {
                    c.cpu = cpu; /* silent, but at work */
                    c.last = then;
                    continue;
                }
                break;
            }
        }
        reap(&c, !ended);
        if (item == w.n)
            break;
        if (ended) {
            /* It ended before the item it was at: a crash, which says nothing. */
            say("zupackage: the work on the device ended unexpectedly");
            statuses[item++] = STATUS_TROUBLE;
            continue;
        }
        /* Given up on: the item it was at, or with the time gone, every one left. */
        for (const guint last = out_of_time ? w.n : item + 1; item < last; item++) {
            statuses[item] = STATUS_UNANSWERED;
            if (w.unanswered != nullptr)
                w.unanswered(w.user, item);
        }
    }
}

int in_time(const timed_work &w)
{
    int status = STATUS_TROUBLE;
    timed_work one = w;
    one.n = 1;
    in_time(one, &status);
    return status;
}

namespace {

/* The kinds of file system that answer by themselves: disks, memory and
 * the kernel's own.  Any other may wait on a server, a network or a
 * daemon for as long as it likes. */
const char *const ANSWERING[] = {
    "ext2",     "ext3",        "ext4",     "xfs",     "btrfs",      "f2fs",    "jfs",        "reiserfs",
    "zfs",      "vfat",        "msdos",    "exfat",   "ntfs3",      "hfsplus", "iso9660",    "udf",
    "squashfs", "erofs",       "cramfs",   "romfs",   "jffs2",      "ubifs",   "nilfs2",     "overlay",
    "tmpfs",    "ramfs",       "devtmpfs", "proc",    "sysfs",      "devpts",  "mqueue",     "cgroup",
    "cgroup2",  "hugetlbfs",   "debugfs",  "tracefs", "securityfs", "pstore",  "bpf",        "configfs",
    "fusectl",  "binfmt_misc", "efivarfs", "nsfs",    "selinuxfs",  "smackfs", "apparmorfs", "rpc_pipefs",
};

gboolean answers_by_itself(const char *type, gsize len)
{
    for (const char *t : ANSWERING)
        if (strlen(t) == len && memcmp(t, type, len) == 0)
            return TRUE;
    return FALSE;
}

/* Whether the mount table MOUNTINFO[0, LEN) holds a file system that may
 * stall: "ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE ...". */
gboolean holds_one_that_may_stall(const char *mountinfo, gsize len)
{
    for (const char *at = mountinfo, *end = mountinfo + len; at < end;) {
        const char *lf = static_cast<const char *>(memchr(at, '\n', static_cast<gsize>(end - at)));
        const char *line_end = lf != nullptr ? lf : end;
        const char *dash = nullptr;
        for (const char *p = at; p + 2 < line_end && dash == nullptr; p++)
            if (p[0] == ' ' && p[1] == '-' && p[2] == ' ')
                dash = p;
        if (dash == nullptr)
            return TRUE; /* not to be read: no vouching for it */
        const char *type = dash + 3;
        const char *type_end =
            static_cast<const char *>(memchr(type, ' ', static_cast<gsize>(line_end - type)));
        if (type_end == nullptr)
            type_end = line_end;
        if (!answers_by_itself(type, static_cast<gsize>(type_end - type)))
            return TRUE;
        at = line_end + 1;
    }
    return FALSE;
}

}  // namespace

gboolean file_systems_may_stall(void)
{
    static int known = -1;
    if (known < 0) {
        /* A kernel's own file, which no file system of anyone's can hold up. */
        g_autofree char *mountinfo = nullptr;
        gsize len = 0;
        known = !g_file_get_contents("/proc/self/mountinfo", &mountinfo, &len, nullptr)
                || holds_one_that_may_stall(mountinfo, len);
    }
    return known != 0;
}
