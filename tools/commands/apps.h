/* SPDX-License-Identifier: MIT */
/* The applications of a root, as apps and check find them. */
#ifndef ZUPACKAGE_TOOL_APPS_H
#define ZUPACKAGE_TOOL_APPS_H

#include "common.h"

/* The names in the packages directory below ROOT_FD (the root ROOT) that
 * the library would take as application names, sorted bytewise, listed in
 * time; NULL, having said why, if the directory cannot be read. */
GPtrArray *app_names_in_time(int root_fd, const char *root);

#endif /* ZUPACKAGE_TOOL_APPS_H */
