// SPDX-License-Identifier: MIT
// End to end: zupackage merge, by the case triples of tests/merges: for
// NAME, the old version's file (NAME.old), the device's copy (NAME.device;
// none where it is missing), the new version's (NAME.new), what the device
// holds after the merge (NAME.expect) and its status, then the keys in
// conflict, a line each (NAME.status); NAME.prefer, where it is there,
// holds --prefer's word.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "sandbox.h"

namespace {

using namespace e2e;

class Merge : public testing::Test {
protected:
    void SetUp() override { sandbox::reset_packages(); }
};

// The bytes of CASE's file of that SUFFIX, or NULL where there is none.
bool case_part(const std::string &name, const char *suffix, std::string *bytes)
{
    g_autofree char *path = g_strconcat(MERGES_DIR "/", name.c_str(), suffix, nullptr);
    g_autofree char *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path, &text, &len, nullptr))
        return false;
    bytes->assign(text, len);
    return true;
}

// The names of the cases.
std::vector<std::string> cases()
{
    std::vector<std::string> names;
    g_autoptr(GDir) dir = g_dir_open(MERGES_DIR, 0, nullptr);
    for (const char *name; dir != nullptr && (name = g_dir_read_name(dir)) != nullptr;)
        if (g_str_has_suffix(name, ".new"))
            names.emplace_back(name, strlen(name) - 4);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Merge, EachCaseTripleMergesAsItsExpectationSays)
{
    const std::vector<std::string> names = cases();
    EXPECT_GE(names.size(), 12U);
    const std::string conf = conf_path("app");
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string old, device, now, expect, status, prefer;
        ASSERT_TRUE(case_part(name, ".old", &old));
        ASSERT_TRUE(case_part(name, ".new", &now));
        ASSERT_TRUE(case_part(name, ".expect", &expect));
        ASSERT_TRUE(case_part(name, ".status", &status));
        sandbox::reset_packages();
        sandbox::make_dirs(kPackages + "/app");
        const bool has_device = case_part(name, ".device", &device);
        if (has_device)
            sandbox::write_file(conf, device);
        sandbox::write_file(kPackages + "/.old", old);
        sandbox::write_file(kPackages + "/.new", now);
        std::vector<std::string> args = {"merge"};
        if (case_part(name, ".prefer", &prefer))
            args.insert(args.end(), {"--prefer", prefer.substr(0, prefer.find('\n'))});
        // First as a dry run, which must change nothing and show the diff
        // that the merge then makes.
        std::vector<std::string> dry = args;
        dry.insert(dry.begin() + 1, "--dry-run");
        dry.insert(dry.end(), {"app", kPackages + "/.old", kPackages + "/.new"});
        args.insert(args.end(), {"app", kPackages + "/.old", kPackages + "/.new"});
        const sandbox::Result preview = zupackage(dry);
        if (has_device)
            EXPECT_EQ(file_bytes(conf), device);
        else
            EXPECT_NE(access(conf.c_str(), F_OK), 0) << "a dry run made the file";
        const sandbox::Result r = zupackage(args);
        std::istringstream lines(status);
        int code = -1;
        lines >> code;
        EXPECT_EQ(r.exit_code, code) << r.err;
        EXPECT_EQ(preview.exit_code, code) << preview.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(file_bytes(conf), expect);
        EXPECT_EQ(preview.out.empty(), expect == device) << preview.out;
        // Each conflict named, and no other.
        std::vector<std::string> named;
        for (std::string key; lines >> key;)
            named.push_back(key);
        for (const std::string &key : named)
            EXPECT_NE(r.err.find(": conflict: " + key + ": "), std::string::npos) << r.err;
        EXPECT_EQ(static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n')), named.size()) << r.err;
        // Once merged, merging again changes nothing.
        const sandbox::Result again = zupackage({"merge", "app", kPackages + "/.old", kPackages + "/.new"});
        EXPECT_EQ(file_bytes(conf), expect);
        EXPECT_EQ(again.out, "");
    }
}

TEST_F(Merge, WritesAsSetWritesAndRefusesWhatItRefuses)
{
    const std::string conf = conf_path("app");
    sandbox::write_file(conf, "A=1\n", 0640);
    sandbox::write_file(kPackages + "/.old", "A=1\n");
    sandbox::write_file(kPackages + "/.new", "A=1\nB=2\n");
    struct stat before;
    ASSERT_EQ(stat(conf.c_str(), &before), 0);
    EXPECT_EQ(outcome(zupackage({"merge", "app", kPackages + "/.old", kPackages + "/.new"})), "status 0\n");
    struct stat after;
    ASSERT_EQ(stat(conf.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "not a new file renamed into place";
    EXPECT_EQ(after.st_mode & 07777, 0640U);
    EXPECT_EQ(file_bytes(conf), "A=1\nB=2\n");
    // --json, and usage errors.
    sandbox::write_file(kPackages + "/.new", "A=1\nB=3\n");
    const sandbox::Result json =
        zupackage({"merge", "--json", "app", kPackages + "/.old", kPackages + "/.new"});
    EXPECT_EQ(json.exit_code, 1) << json.err;
    EXPECT_NE(
        json.out.find("\"conflicts\": [{\"key\": \"B\", \"device\": \"2\", \"old\": null, \"new\": \"3\", "
                      "\"kept\": \"device\"}]"),
        std::string::npos)
        << json.out;
    EXPECT_EQ(
        zupackage({"merge", "--prefer", "mine", "app", kPackages + "/.old", kPackages + "/.new"}).exit_code,
        2);
    EXPECT_EQ(zupackage({"merge", "app", "-", "-"}).exit_code, 2);
    EXPECT_EQ(zupackage({"merge", "app", kPackages + "/.old"}).exit_code, 2);
    EXPECT_EQ(outcome(zupackage({"merge", "app", kPackages + "/nowhere", kPackages + "/.new"})),
              "status 2\nstderr: zupackage: " + kPackages + "/nowhere: No such file or directory\n");
    EXPECT_EQ(file_bytes(conf), "A=1\nB=2\n");
}

}  // namespace
