/* SPDX-License-Identifier: MIT */
/* Taking on a process's rights on files (identity.h): the file system user
 * and group, which root may set and set back, the supplementary groups of
 * this thread alone (the system call, not glibc's, which would set them in
 * every thread), and the effective capabilities, which root may lower and
 * raise again within what it is permitted. */
#include <linux/capability.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>

#include "processes/identity.h"
#include "processes/proc.h"

namespace {

/* The numbers after FIELD (as "Uid:") in STATUS, into VALUES (at most N);
 * how many, or -1 when the field is not there. */
int numbers_of(const char *status, const char *field, guint64 *values, int n, int base = 10)
{
    const char *at = strstr(status, field);
    if (at == nullptr)
        return -1;
    at += strlen(field);
    int count = 0;
    for (;;) {
        while (*at == ' ' || *at == '\t')
            at++;
        if (*at == '\n' || *at == '\0')
            return count;
        char *end = nullptr;
        const guint64 v = g_ascii_strtoull(at, &end, base);
        if (end == at)
            return count;
        if (count == n)
            return n + 1; /* more than there is room for */
        values[count++] = v;
        at = end;
    }
}

long capabilities(int op, guint32 sets[2][3])
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2];
    if (op == SYS_capset)
        for (int i = 0; i < 2; i++)
            data[i] = {sets[i][0], sets[i][1], sets[i][2]};
    const long status = syscall(op, &header, data);
    if (op == SYS_capget)
        for (int i = 0; i < 2; i++) {
            sets[i][0] = data[i].effective;
            sets[i][1] = data[i].permitted;
            sets[i][2] = data[i].inheritable;
        }
    return status;
}

/* Whether the file system user is now UID: setfsuid answers with the one
 * before, whatever it did. */
gboolean fsuid_is(uid_t uid)
{
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
}

gboolean fsgid_is(gid_t gid)
{
    return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
}

}  // namespace

namespace {

/* This process's own rights on files and its user namespace, had once:
 * take_on gives back what it took before it returns to its caller. */
struct own_rights {
    gboolean known = FALSE;
    guint32 caps[2][3] = {};
    gid_t groups[64] = {};
    int n_groups = 0;
    uid_t euid = 0;
    gid_t egid = 0;
    uid_t fsuid = 0;
    gid_t fsgid = 0;
    char user_ns[64] = {};
    ssize_t user_ns_len = -1;
};

const own_rights &own(void)
{
    static own_rights o;
    if (!o.known) {
        o.n_groups = getgroups(G_N_ELEMENTS(o.groups), o.groups);
        o.euid = geteuid();
        o.egid = getegid();
        o.fsuid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
        o.fsgid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
        o.user_ns_len = readlink("/proc/self/ns/user", o.user_ns, sizeof o.user_ns);
        o.known = o.n_groups >= 0 && capabilities(SYS_capget, o.caps) == 0;
    }
    return o;
}

/* Whether the N GROUPS are, as a set, those of O. */
gboolean same_groups(const own_rights &o, const gid_t *groups, int n)
{
    if (n != o.n_groups)
        return FALSE;
    for (int i = 0; i < n; i++) {
        gboolean found = FALSE;
        for (int j = 0; !found && j < n; j++)
            found = o.groups[i] == groups[j];
        if (!found)
            return FALSE;
    }
    return TRUE;
}

}  // namespace

gboolean identity_of(int dir, identity *id)
{
    char status[8192];
    const gssize len = read_proc_file_at(dir, "status", status, sizeof status);
    if (len < 0 || static_cast<gsize>(len) + 1 == sizeof status)
        return FALSE; /* cut: its groups would be too many anyway */
    /* "Uid: real effective saved fs", and the same for Gid. */
    guint64 ids[4];
    if (numbers_of(status, "\nUid:", ids, 4) != 4)
        return FALSE;
    id->fsuid = static_cast<uid_t>(ids[3]);
    if (numbers_of(status, "\nGid:", ids, 4) != 4)
        return FALSE;
    id->fsgid = static_cast<gid_t>(ids[3]);
    guint64 groups[G_N_ELEMENTS(id->groups)];
    const int n = numbers_of(status, "\nGroups:", groups, G_N_ELEMENTS(groups));
    if (n < 0 || n > static_cast<int>(G_N_ELEMENTS(groups))) {
        id->n_groups = -1;
        return FALSE;
    }
    id->n_groups = n;
    for (int i = 0; i < n; i++)
        id->groups[i] = static_cast<gid_t>(groups[i]);
    guint64 caps = 0;
    if (numbers_of(status, "\nCapEff:", &caps, 1, 16) != 1)
        return FALSE;
    id->caps = caps;
    /* Its user namespace, against this process's. */
    char its[64];
    const ssize_t a = readlinkat(dir, "ns/user", its, sizeof its);
    const own_rights &o = own();
    id->own_ns = a > 0 && a == o.user_ns_len && memcmp(its, o.user_ns, static_cast<gsize>(a)) == 0;
    return TRUE;
}

gboolean take_on(const identity &id, saved_identity *saved, gboolean *exact)
{
    *saved = {};
    const own_rights &o = own();
    if (!o.known)
        return FALSE;
    const guint64 permitted = o.caps[0][1] | static_cast<guint64>(o.caps[1][1]) << 32;
    const guint64 effective = o.caps[0][0] | static_cast<guint64>(o.caps[1][0]) << 32;
    /* Capabilities of another user namespace are not to be had here. */
    const gboolean all_caps = id.own_ns ? (id.caps & ~permitted) == 0 : id.caps == 0;
    const gboolean groups_alike = same_groups(o, id.groups, id.n_groups);
    if (id.own_ns && id.caps == effective && groups_alike && id.fsuid == o.fsuid && id.fsgid == o.fsgid) {
        *exact = TRUE; /* its rights are this process's already */
        return TRUE;
    }
    if (o.euid != 0) {
        /* No more rights than its own to lend: the same, or fewer. */
        *exact = all_caps && groups_alike && id.fsuid == o.euid && id.fsgid == o.egid;
        return TRUE;
    }
    *exact = all_caps;
    memcpy(saved->caps, o.caps, sizeof o.caps);
    memcpy(saved->groups, o.groups, sizeof o.groups);
    saved->n_groups = o.n_groups;
    saved->set_groups = !groups_alike;
    saved->taken = TRUE;
    /* The groups (only where they differ: a user namespace may not set
     * them) and the file system user and group while this has the rights
     * to set them; the capabilities last, which also undoes what the
     * kernel does to them as the file system user changes. */
    guint32 its_caps[2][3];
    memcpy(its_caps, saved->caps, sizeof its_caps);
    const guint64 keep = id.own_ns ? id.caps : 0;
    for (int i = 0; i < 2; i++)
        its_caps[i][0] =
            its_caps[i][1]
            & static_cast<guint32>(keep >> (32 * i)); /* its own, had from those permitted here */
    if (saved->set_groups && syscall(SYS_setgroups, static_cast<size_t>(id.n_groups), id.groups) != 0) {
        give_back(saved);
        return FALSE;
    }
    (void)setfsgid(id.fsgid);
    (void)setfsuid(id.fsuid);
    if (!fsgid_is(id.fsgid) || !fsuid_is(id.fsuid) || capabilities(SYS_capset, its_caps) != 0) {
        give_back(saved);
        return FALSE;
    }
    return TRUE;
}

void give_back(saved_identity *saved)
{
    if (!saved->taken)
        return;
    (void)capabilities(SYS_capset, saved->caps);
    (void)setfsuid(0);
    (void)setfsgid(0);
    if (saved->set_groups)
        (void)syscall(SYS_setgroups, static_cast<size_t>(saved->n_groups), saved->groups);
    /* The file system user back at root raised what it had dropped. */
    (void)capabilities(SYS_capset, saved->caps);
    saved->taken = FALSE;
}
