// SPDX-License-Identifier: MIT
// The states a package.conf can be in, each with how to make it: one table,
// which the load, memcheck, command and write tests all run through.
#ifndef ZUPACKAGE_TESTS_FILE_STATES_H
#define ZUPACKAGE_TESTS_FILE_STATES_H

#include <string>
#include <vector>

namespace e2e {

// What the library makes of a file: it reads it, or finds none, or finds
// something that is not a regular file, or may not read it.
enum class State { Read, Missing, NotRegular, Unreadable };

struct FileStateCase {
    const char *what;
    // Makes the package.conf at PATH (its directory's parents exist).
    void (*make)(const std::string &path);
    State state;
    bool drop_caps;         /* only a reader without privilege is kept out */
    const char *errno_text; /* what the command says of it, after "PATH: " */
};

// Every row; a readable file holds "who=app\n".
const std::vector<FileStateCase> &file_state_cases();

}  // namespace e2e

#endif
