// SPDX-License-Identifier: MIT
// End to end: the command's --json documents, read back by a JSON parser
// (json-glib) as a fleet tool would read them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#ifdef ZU_HAVE_JSON_GLIB
#include <json-glib/json-glib.h>
#endif

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"
#include "sandbox.h"

namespace {

using namespace e2e;
using namespace std::string_literals;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs the command with its JSON option in a freshly reset packages directory and compares the
// parsed documents with expected rows. The helpers form a chain: parse loads a document, objects
// or report_of walks its root, and bytes_of turns a node into plain bytes, so that tests compare
// ordinary strings and maps. Nodes and objects belong to the parser, so each caller keeps the
// parser alive until the values are copied out. Tests that need a running process start one from a
// shell script and send the JSON to files, because the script's own output carries PIDs and exit
// statuses.
class Json : public testing::Test {
protected:
    void SetUp() override
    {
#ifndef ZU_HAVE_JSON_GLIB
        // The skip returns from SetUp and the test body does not run. This covers the last test
        // too, which is compiled without json-glib although it parses nothing.
        GTEST_SKIP() << "built without json-glib, the JSON parser these tests read with";
#endif
        sandbox::reset_packages();
    }
};

#ifdef ZU_HAVE_JSON_GLIB

// The records of list -z: KEY=VALUE, each ended by a NUL.
Pairs records(const std::string &raw)
{
    Pairs pairs;
    std::istringstream in(raw);
    // The NUL ends a record rather than separating two, so "A=1", NUL, "B=2", NUL gives two pairs
    // and no empty third. Splitting at NUL also keeps a newline inside a record.
    for (std::string record; std::getline(in, record, '\0');) {
        // Only the first '=' splits, so "A=b=c" gives the key "A" and the value "b=c". A record
        // without '=' would come back whole as both key and value, since npos + 1 wraps to 0.
        const size_t eq = record.find('=');
        pairs.emplace_back(record.substr(0, eq), record.substr(eq + 1));
    }
    return pairs;
}

// DOC's root, parsed by PARSER (which owns it); a test failure and null
// when DOC is not one JSON document in ASCII (what keeps it unchanged on
// any terminal and through any tool).
JsonNode *parse(JsonParser *parser, const std::string &doc)
{
    for (const char c : doc)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ADD_FAILURE() << "not ASCII: " << doc;
            return nullptr;
        }
    g_autoptr(GError) error = nullptr;
    // The length is passed explicitly, so the parser sees the whole output and does not depend on
    // a terminating NUL.
    if (!json_parser_load_from_data(parser, doc.data(), static_cast<gssize>(doc.size()), &error)) {
        ADD_FAILURE() << error->message << ": " << doc;
        return nullptr;
    }
    // The node is borrowed: it is valid only while the parser lives and has loaded nothing else.
    return json_parser_get_root(parser);
}

// The bytes that NODE gives: a string's text, or {"base64": ...}'s bytes;
// "<null>" for null, and a test failure for anything else.
std::string bytes_of(JsonNode *node)
{
    // A JSON null and the string "<null>" come out the same, so a test that must tell them apart
    // cannot rely on this text.
    if (JSON_NODE_HOLDS_NULL(node))
        return "<null>";
    if (JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_STRING)
        return json_node_get_string(node);
    if (JSON_NODE_HOLDS_OBJECT(node)) {
        JsonObject *o = json_node_get_object(node);
        // The object must have base64 as its sole member; one with further members falls through
        // to the failure below.
        if (json_object_get_size(o) == 1 && json_object_has_member(o, "base64")) {
            gsize len = 0;
            g_autofree guchar *raw = g_base64_decode(json_object_get_string_member(o, "base64"), &len);
            // The string is built with the decoded length, so zero bytes survive, and it is copied
            // before raw is freed. For example "/w==" gives the single byte 0xff.
            return {reinterpret_cast<const char *>(raw), len};
        }
    }
    ADD_FAILURE() << "neither a string nor {\"base64\": ...}: " << json_node_type_name(node);
    return "";
}

// Whether NODE is text (a JSON string), not bytes given as base64.
bool is_text(JsonNode *node)
{
    return JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_STRING;
}

// The elements of DOC, an array of objects.
std::vector<JsonObject *> objects(JsonParser *parser, const std::string &doc)
{
    // The pointers in the list are borrowed from the parser, which is why the caller passes it in
    // instead of this function making one. After a failure the list is empty or short, and the
    // test has already been marked as failed.
    std::vector<JsonObject *> list;
    JsonNode *root = parse(parser, doc);
    if (root == nullptr)
        return list;
    if (!JSON_NODE_HOLDS_ARRAY(root)) {
        ADD_FAILURE() << "not an array: " << doc;
        return list;
    }
    JsonArray *a = json_node_get_array(root);
    for (guint i = 0; i < json_array_get_length(a); i++) {
        JsonNode *element = json_array_get_element(a, i);
        if (!JSON_NODE_HOLDS_OBJECT(element)) {
            ADD_FAILURE() << "element " << i << " is no object: " << doc;
            continue;
        }
        list.push_back(json_node_get_object(element));
    }
    return list;
}

// An object's members, by name, as bytes_of gives them (a number as its
// digits).
using Row = std::map<std::string, std::string>;

// O's members.
Row members(JsonObject *o)
{
    Row m;
    // Only the list itself is freed here; the names in it belong to the object.
    g_autoptr(GList) names = json_object_get_members(o);
    for (GList *n = names; n != nullptr; n = n->next) {
        const char *name = static_cast<const char *>(n->data);
        JsonNode *value = json_object_get_member(o, name);
        // Integers become digits before bytes_of sees them, as it would report a number as a
        // failure. The number 2 and the string "2" therefore compare equal in a Row. Booleans and
        // arrays are not handled here; report_of deals with those.
        m[name] = JSON_NODE_HOLDS_VALUE(value) && json_node_get_value_type(value) == G_TYPE_INT64
                      ? std::to_string(json_node_get_int(value))
                      : bytes_of(value);
    }
    return m;
}

// The items of DOC, an array of objects, each as members gives it.
std::vector<Row> rows_of(const std::string &doc)
{
    // The parser is released on return, which is fine because members has copied everything into
    // strings by then.
    g_autoptr(JsonParser) parser = json_parser_new();
    std::vector<Row> rows;
    for (JsonObject *o : objects(parser, doc))
        rows.push_back(members(o));
    return rows;
}

TEST_F(Json, ListGivesEveryByteOfEveryKeyAndValueAndTellsTextFromBytes)
{
    // Every case file, and one of keys and values that are text of every
    // kind and bytes that are not UTF-8: the document gives what list -z
    // gives, byte for byte.
    std::vector<CaseFile> files = case_files();
    // The values probe the borders of UTF-8: f4 8f bf bf is U+10FFFF, the last code point; c0 af
    // is '/' encoded in two bytes instead of one; ed a0 80 would be the surrogate U+D800; and e2
    // 9c is the check mark of the accents line without its last byte. One key holds a bad byte as
    // well, so keys are tested like values.
    files.push_back({"text and bytes",
                     "ascii=plain words\n"
                     "controls=\x01\x7f\t\x1b[31m\"\\/\r\n"
                     "accents=\xc3\xa9\xe2\x9c\x93\n"
                     "astral=\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\n"
                     "format=\xe2\x80\xae\xef\xbb\xbf\xc2\x85\n"
                     "high byte=\xff\n"
                     "overlong=\xc0\xaf\n"
                     "surrogate=\xed\xa0\x80\n"
                     "cut short=\xe2\x9c\n"
                     "key \xfe=value\n"
                     "empty=\n"s,
                     ""});
    for (const CaseFile &c : files) {
        SCOPED_TRACE(c.name);
        sandbox::write_file(conf_path("app"), c.conf);
        const sandbox::Result r = zupackage({"list", "--json", "app"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        g_autoptr(JsonParser) parser = json_parser_new();
        Pairs got;
        for (JsonObject *o : objects(parser, r.out)) {
            ASSERT_EQ(json_object_get_size(o), 2U) << r.out;
            JsonNode *key = json_object_get_member(o, "key"), *value = json_object_get_member(o, "value");
            ASSERT_TRUE(key != nullptr && value != nullptr) << r.out;
            got.emplace_back(bytes_of(key), bytes_of(value));
            // The comparison works in both directions: valid UTF-8 given as base64 fails, and so
            // does a JSON string for bytes that are not UTF-8. In "high byte", the key must be
            // text and the value must not.
            for (JsonNode *n : {key, value})
                EXPECT_EQ(is_text(n), bytes_of(n) == "" || g_utf8_validate(bytes_of(n).data(), -1, nullptr))
                    << got.back().first;
        }
        // Both sides are vectors, so the order of the settings and any repeated key must agree
        // too, not just the set of pairs.
        EXPECT_EQ(got, records(clean_output(zupackage({"list", "-z", "app"}))));
    }
}

TEST_F(Json, AppsGivesEachApplicationsStateAndItsNumberOfSettings)
{
    sandbox::write_file(conf_path("a"), "A=1\nB=2\n");
    // A directory without a package.conf is the missing state; on the next line the package.conf
    // is itself a directory, which makes it not regular.
    sandbox::make_dirs(kPackages + "/b");
    sandbox::make_dirs(conf_path("c"));
    sandbox::write_file(conf_path("d"), "A=1\n", 0);
    // The name is not UTF-8, so the document has to give it as base64. The file is empty, yet
    // readable, so its count is 0 and not null.
    sandbox::write_file(conf_path("e\xff"), "");
    sandbox::Launch unprivileged;
    // With root's capabilities the mode 0 file of "d" could still be read, and its state would not
    // be "unreadable".
    unprivileged.drop_caps = true;
    const sandbox::Result r = zupackage({"apps", "--json"}, unprivileged);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The order of rows matters here, while the order of members within a row does not. A member
    // too many or too few makes the maps differ.
    EXPECT_EQ(rows_of(r.out),
              (std::vector<Row>{
                  {{"name", "a"}, {"state", "read"}, {"settings", "2"}, {"path", conf_path("a")}},
                  {{"name", "b"}, {"state", "missing"}, {"settings", "<null>"}, {"path", conf_path("b")}},
                  {{"name", "c"}, {"state", "not-regular"}, {"settings", "<null>"}, {"path", conf_path("c")}},
                  {{"name", "d"}, {"state", "unreadable"}, {"settings", "<null>"}, {"path", conf_path("d")}},
                  {{"name", "e\xff"}, {"state", "read"}, {"settings", "0"}, {"path", conf_path("e\xff")}},
              }))
        << r.out;
}

TEST_F(Json, DiffGivesEachKeyWithItsOldAndNewValueOrNull)
{
    const std::string old_path = kPackages + "/old.conf", new_path = kPackages + "/new.conf";
    // D is quoted in one file and bare in the other, but its value is the same, so no row is
    // expected for it.
    sandbox::write_file(old_path, "A=1\nB=x\nD=\"same\"\n");
    sandbox::write_file(new_path, "B=y\nC=\xff\nD=same\n");
    const sandbox::Result r = zupackage({"diff", "--json", old_path, new_path});
    // Status 1 says that the files differ; comparing a file with itself below gives 0.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(rows_of(r.out), (std::vector<Row>{
                                  {{"key", "A"}, {"old", "1"}, {"new", "<null>"}},
                                  {{"key", "B"}, {"old", "x"}, {"new", "y"}},
                                  {{"key", "C"}, {"old", "<null>"}, {"new", "\xff"}},
                              }))
        << r.out;
    // No difference is an empty array.
    const sandbox::Result same = zupackage({"diff", "--json", old_path, old_path});
    EXPECT_EQ(same.exit_code, 0) << same.err;
    // A document that fails to parse also yields no rows, but parse has then recorded a failure of
    // its own, so this cannot pass by accident.
    EXPECT_TRUE(rows_of(same.out).empty()) << same.out;
}

TEST_F(Json, PsGivesEachProcessItsStateAndUnits)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    sandbox::write_file(conf_path("app"), "A=1\n");
    // The script's output carries the two PIDs, so the documents go to files. The start function
    // returns only once the probe has printed what it read, which guarantees that the first
    // process read A=1 before the change and the second read A=2 after it.
    const std::string doc = kPackages + "/ps.json";
    // One process started before a change, one after it.
    const std::string out = apps_script(R"(
        start app --sleep 30 A; first=$pid
        "$2" set app A 2 || exit 1
        start app --sleep 30 A; second=$pid
        echo "$first $second"
        "$2" ps --json >)" + doc + R"( || exit 1
        "$2" ps --json --stale >)" + doc + R"(.stale
        kill $first $second
    )");
    std::istringstream pids(out);
    std::string first, second;
    pids >> first >> second;
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "--stale" : "all");
        g_autofree char *text = nullptr;
        gsize len = 0;
        ASSERT_TRUE(g_file_get_contents((doc + (stale ? ".stale" : "")).c_str(), &text, &len, nullptr));
        std::map<std::string, Row> ours;
        for (Row &m : rows_of(std::string(text, len))) {
            // The size is checked before m["pid"] is looked up, because operator[] would add a
            // missing member and hide its absence.
            EXPECT_EQ(m.size(), 7U) << text;
            // Other processes may be listed too, so only the two started here are kept for the
            // comparison.
            if (m["pid"] == first || m["pid"] == second)
                ours[m["pid"]] = m;
        }
        std::map<std::string, Row> expect;
        expect[first] = {{"pid", first},      {"app", "app"},          {"state", "stale"},
                         {"unit", "<null>"},  {"user_unit", "<null>"}, {"path", conf_path("app")},
                         {"reason", "<null>"}};
        // With --stale the second process must be absent: if it were listed, ours would have an
        // entry that expect lacks.
        if (!stale)
            expect[second] = {{"pid", second},     {"app", "app"},          {"state", "fresh"},
                              {"unit", "<null>"},  {"user_unit", "<null>"}, {"path", conf_path("app")},
                              {"reason", "<null>"}};
        EXPECT_EQ(ours, expect) << text;
    }
}

// What set --json reported: its members, changed as "true" or "false",
// and stale as the PIDs it lists, space-separated.
Row report_of(const std::string &doc)
{
    g_autoptr(JsonParser) parser = json_parser_new();
    JsonNode *root = parse(parser, doc);
    if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) {
        ADD_FAILURE() << "not one object: " << doc;
        return {};
    }
    JsonObject *o = json_node_get_object(root);
    Row m;
    g_autoptr(GList) names = json_object_get_members(o);
    for (GList *n = names; n != nullptr; n = n->next) {
        const char *name = static_cast<const char *>(n->data);
        JsonNode *value = json_object_get_member(o, name);
        // Booleans and arrays are taken here because bytes_of would report either as a failure;
        // the remaining members must be strings, base64 objects or null.
        if (JSON_NODE_HOLDS_VALUE(value) && json_node_get_value_type(value) == G_TYPE_BOOLEAN) {
            m[name] = json_node_get_boolean(value) ? "true" : "false";
        } else if (JSON_NODE_HOLDS_ARRAY(value)) {
            // Only the pid of each element is kept: elements with the PIDs 12 and 34 give "12 34",
            // and an empty array gives "".
            std::string pids;
            JsonArray *a = json_node_get_array(value);
            for (guint i = 0; i < json_array_get_length(a); i++)
                pids +=
                    (i == 0 ? "" : " ")
                    + std::to_string(json_object_get_int_member(json_array_get_object_element(a, i), "pid"));
            m[name] = pids;
        } else {
            m[name] = bytes_of(value);
        }
    }
    return m;
}

TEST_F(Json, SetAndUnsetReportWhatTheOneWriteDid)
{
    SKIP_UNDER_EMULATION("under qemu-user a process's command line is the emulator's");
    const std::string path = conf_path("app");
    sandbox::write_file(path, "# the app\nA=1\nB=2\n");
    // The hunk covers all three lines on both sides, hence 1,3 twice: the comment and B=2 are
    // context around the changed A.
    const std::string diff =
        "--- " + path + "\n+++ " + path + "\n@@ -1,3 +1,3 @@\n # the app\n-A=1\n+A=5\n B=2\n";
    // A process that holds A=1 while the file changes.
    const std::string out = apps_script(R"(
        start app --sleep 30 A
        echo $pid
        "$2" set --dry-run --json app A 5 >)"
                                        + kPackages + R"(/.dry; echo "dry $?"
        "$2" set --json app A 5 >)" + kPackages
                                        + R"(/.set; echo "set $?"
        "$2" set --json app A 5 >)" + kPackages
                                        + R"(/.again; echo "again $?"
        "$2" unset --json app NOPE >)" + kPackages
                                        + R"(/.none; echo "none $?"
        kill $pid
    )");
    std::istringstream lines(out);
    std::string pid;
    lines >> pid;
    // The first line is the PID, which varies, so it is cut off before the statuses are compared.
    // Setting a value that is already there is a success, whereas unsetting a key that is not
    // there ends with 1.
    EXPECT_EQ(out.substr(out.find('\n') + 1), "dry 0\nset 0\nagain 0\nnone 1\n");
    // The dry run and the real write must give the same report. This also shows that the dry run
    // left A=1 in place, or the set after it would have had nothing to change.
    const Row would = {{"changed", "true"}, {"path", path}, {"diff", diff}, {"stale", pid}};
    EXPECT_EQ(report_of(file_bytes(kPackages + "/.dry")), would);
    EXPECT_EQ(report_of(file_bytes(kPackages + "/.set")), would);
    // The probe still holds A=1 at this point, but a command that wrote nothing reports no stale
    // processes.
    const Row nothing = {{"changed", "false"}, {"path", path}, {"diff", ""}, {"stale", ""}};
    EXPECT_EQ(report_of(file_bytes(kPackages + "/.again")), nothing);
    EXPECT_EQ(report_of(file_bytes(kPackages + "/.none")), nothing);
    EXPECT_EQ(file_bytes(path), "# the app\nA=5\nB=2\n");
}

TEST_F(Json, CheckGivesEachWarningWithItsFileAndLine)
{
    const std::string path = conf_path("app");
    sandbox::write_file(path, "A= 1\nB=2\nA=3\n");
    const sandbox::Result r = zupackage({"check", "--json", path});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Every row has the same five members, with null where one does not apply. The last row sums
    // up the file: three lines set two distinct keys, so settings is 2, and warnings counts the
    // two rows before it.
    EXPECT_EQ(
        rows_of(r.out),
        (std::vector<Row>{
            {{"file", path},
             {"line", "1"},
             {"message", "blank after '=': it is part of the value"},
             {"settings", "<null>"},
             {"warnings", "<null>"}},
            {{"file", path},
             {"line", "3"},
             {"message", "the key \"A\" is set again (it was set on line 1): the last one wins"},
             {"settings", "<null>"},
             {"warnings", "<null>"}},
            {{"file", path}, {"line", "<null>"}, {"message", "<null>"}, {"settings", "2"}, {"warnings", "2"}},
        }))
        << r.out;
}

#endif

TEST_F(Json, IsNoRawRecordAndFitsOnlyTheCommandsWithRows)
{
    sandbox::write_file(conf_path("app"), "A=1\n");
    // The two options are refused in either order, and get refuses --json even by itself.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"list", "--json", "-z", "app"},
                                               {"apps", "--json", "-z"},
                                               {"ps", "--json", "-z"},
                                               {"check", "-z", "--json", conf_path("app")},
                                               {"diff", "--json", "-z", conf_path("app"), conf_path("app")},
                                               {"get", "--json", "app", "A"}}) {
        const sandbox::Result r = zupackage(args);
        EXPECT_EQ(r.exit_code, 2) << args[0];
        // A refused command line must leave stdout empty, so that a reader of the output never
        // receives part of a document.
        EXPECT_EQ(r.out, "") << args[0];
    }
}

}  // namespace
