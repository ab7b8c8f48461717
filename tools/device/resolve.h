/* SPDX-License-Identifier: MIT */
/* Where a path leads: the one resolver, through which every path the
 * command reads, writes, lists, mounts on or takes for a root goes. */
#ifndef ZUPACKAGE_TOOL_RESOLVE_H
#define ZUPACKAGE_TOOL_RESOLVE_H

#include "common.h"

/* What a path leads to, found by resolve_path. */
struct resolved {
    owned_fd dir = -1;       /* O_PATH: the directory that holds NAME */
    char *name = nullptr;    /* what the path names in DIR ("." for a directory itself) */
    owned_fd file = -1;      /* O_PATH: what NAME names, links followed; -1 if it is not there */
    struct stat st = {};     /* its status, if it is there */
    char *refusal = nullptr; /* with -EPERM: which step was refused, naming both owners */
};

/* Closes R's descriptors and frees its strings: g_auto(resolved) r. */
void resolved_clear(resolved *r);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(resolved, resolved_clear)

/* Who is told of what a walk meets: MET with the status of each
 * directory, link and final inode met once the walk is below the
 * directory BELOW (and of whatever links lead to from there). */
struct resolve_watch {
    const char *below;
    void (*met)(void *user, const struct stat &st);
    void *user;
};

/* Resolves PATH a component at a time below the root directory ROOT_FD, as
 * if ROOT_FD were "/": absolute symbolic links start again there, and ".."
 * never climbs above it; links are followed to the end.  A ROOT_FD of -1
 * is the machine's root, and a relative PATH is taken from the working
 * directory's path, which must still lead to the working directory, so
 * that the walk starts at the root whatever it is given.  Every step is
 * checked: one from a directory or link owned by a user other than root
 * (or the caller) onto an inode owned by another is refused (-EPERM, OUT's
 * refusal saying which, with both owners), as is a relative path whose
 * working directory is gone.  What the path names need not be there,
 * unless a link names it.  Returns 0, with OUT to clear, or -errno (and
 * only a refusal left in OUT). */
int resolve_path(int root_fd, const char *path, resolved *out, const resolve_watch *watch = nullptr);

/* A directory walked to below a root by resolve_base_at, where walks of
 * many paths below it start (resolve_below): its steps are taken and
 * checked once for all of them, as they would have been for each. */
struct resolve_base {
    int root = -1;          /* the root it is below */
    owned_fd own_root = -1; /* the machine's, where none was given */
    owned_fd dir = -1;      /* O_PATH */
    GArray *down = nullptr; /* the directories from the root to it (device and inode) */
    struct stat st = {};
    char *shown = nullptr; /* its path, as messages show it */
    char *path = nullptr;  /* as given */
};

void resolve_base_clear(resolve_base *b);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(resolve_base, resolve_base_clear)

/* Walks to the directory DIR below ROOT_FD (-1: the machine's root) as
 * resolve_path walks, into OUT.  0, or -errno (and for a refused step,
 * *REFUSAL, if not NULL, saying which). */
int resolve_base_at(int root_fd, const char *dir, resolve_base *out, char **refusal);

/* resolve_path for BASE's path and then REST, the walk starting where
 * BASE's ended. */
int resolve_below(const resolve_base &base, const char *rest, resolved *out,
                  const resolve_watch *watch = nullptr);

/* Opens for reading what R found (R's file, which it gives up), as the
 * library opens its file: only a regular file.  The descriptor, or -1
 * with errno set (0 for what is not a regular file); its size in *SIZE. */
int open_resolved(resolved *r, gsize *size);

/* Opens PATH below ROOT_FD, resolved, as the library opens its file: only
 * a regular file; as open_resolved, and for a refused step EPERM with
 * *REFUSAL (to free) saying which. */
int open_settings_file(int root_fd, const char *path, gsize *size, char **refusal);

/* Opens the directory PATH below ROOT_FD, as above, to list. */
int open_directory_in_root(int root_fd, const char *path, char **refusal);

/* The directory ROOT, resolved as every path is, open (O_PATH) to resolve
 * paths in; -1, having said why. */
int open_root(const char *root);

#endif /* ZUPACKAGE_TOOL_RESOLVE_H */
