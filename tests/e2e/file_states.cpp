// SPDX-License-Identifier: MIT
// The table of package.conf states that the end-to-end tests share.
#include "file_states.h"

#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"
#include "sandbox.h"

namespace e2e {
namespace {

// Cuts at the last slash, so /usr/local/packages/app/package.conf gives /usr/local/packages/app. A
// path without a slash comes back whole, since rfind then gives npos.
std::string dir_of(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

// TARGET is stored in the link as written and need not exist, which the dangling case relies on. A
// relative one is resolved from the link's own directory, so "package.conf" in a link of that name
// leads back to itself.
void link_to(const std::string &target, const std::string &path)
{
    sandbox::make_dirs(dir_of(path));
    // symlink replaces nothing: a PATH that already exists ends in die.
    if (symlink(target.c_str(), path.c_str()) != 0)
        sandbox::die("symlink " + path);
}

}  // namespace

// Building the table touches no file: each setup acts only when a test calls it with the path to
// prepare.
const std::vector<FileStateCase> &file_state_cases()
{
    static const std::vector<FileStateCase> cases = {
        {"no package directory", [](const std::string &) {}, State::Missing, false,
         "No such file or directory"},
        {"no file", [](const std::string &p) { sandbox::make_dirs(dir_of(p)); }, State::Missing, false,
         "No such file or directory"},
        {"a directory", [](const std::string &p) { sandbox::make_dirs(p); }, State::NotRegular, false,
         "not a regular file"},
        {"a dangling link", [](const std::string &p) { link_to("/usr/local/packages/nowhere", p); },
         State::Missing, false, "No such file or directory"},
        {"a link to itself", [](const std::string &p) { link_to("package.conf", p); }, State::NotRegular,
         false, "Too many levels of symbolic links"},
        {"a link to a regular file",
         [](const std::string &p) {
             sandbox::write_file(kPackages + "/shared.conf", "who=app\n");
             // From kPackages/APP/package.conf, ".." is kPackages, so this reaches the file just
             // written only if the path lies exactly one directory below kPackages.
             link_to("../shared.conf", p);
         },
         State::Read, false, ""},
        {"a link to a directory",
         [](const std::string &p) {
             sandbox::make_dirs(kPackages + "/elsewhere");
             link_to("../elsewhere", p);
         },
         State::NotRegular, false, "not a regular file"},
        // Opening a FIFO would release a writer waiting on it.
        {"a FIFO",
         [](const std::string &p) {
             // mkfifo creates no parent directories, so the package directory has to come first.
             sandbox::make_dirs(dir_of(p));
             if (mkfifo(p.c_str(), 0644) != 0)
                 sandbox::die("mkfifo " + p);
         },
         State::NotRegular, false, "not a regular file"},
        {"a file the reader may not read",
         [](const std::string &p) { sandbox::write_file(p, "who=app\n", 0); }, State::Unreadable, true,
         "Permission denied"},
        {"a file the reader may read",
         [](const std::string &p) { sandbox::write_file(p, "who=app\n", 0444); }, State::Read, true, ""},
        {"a regular file", [](const std::string &p) { sandbox::write_file(p, "who=app\n"); }, State::Read,
         false, ""},
    };
    return cases;
}

}  // namespace e2e
