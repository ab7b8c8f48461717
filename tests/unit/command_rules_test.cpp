// SPDX-License-Identifier: MIT
// The zupackage command's parts as functions: the escaping rule, check's
// rules, and opening a file below a root as the device would.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "device/file_state.h"
#include "device/resolve.h"
#include "output/escape.h"
#include "output/rows.h"
#include "processes/proc.h"
#include "rules/check_rules.h"
#include "rules/line_edit.h"
#include "rules/merge_rules.h"
#include "rules/settings_rules.h"

using namespace std::string_literals;

namespace {

// Runs the command's building blocks in-process instead of starting the program, so each rule is
// checked on its own. Fixed inputs sit in case tables, one loop per table, with the case's name
// traced so a failure says which row broke. The copied-table and merge tests draw random input
// from fixed seeds and compare the result with a re-read or with a simple model. Table parsing
// from bytes is the shared entry for the listing, copy and merge tests. Escaping depends on the
// process-wide locale, so the tests that need one set it first and their fixture puts it back.
std::string escaped(const std::string &bytes)
{
    // The buffer is freed when the function returns, so the result is copied out. The copy goes by
    // length, so a NUL byte left unescaped would show up in the comparison and not cut it short.
    g_autoptr(GString) out = g_string_new(nullptr);
    append_escaped(out, bytes.data(), bytes.size());
    return std::string(out->str, out->len);
}

// The locale's character set decides what a terminal takes for a control.
class Escape : public testing::Test {
protected:
    // The locale belongs to the whole process: without this reset, a test that chose C.UTF-8 would
    // leave it on for whichever test runs next.
    void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_F(Escape, ShowsWhatATerminalWouldActOnOrHide)
{
    // If this locale could not be set, the multibyte rows would be escaped byte by byte and fail
    // for the wrong reason, so the test stops here.
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr) << "no C.UTF-8 locale";
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, with (brackets) and \"quotes\"", "plain text, with (brackets) and \"quotes\""},
        {"back\\slash", "back\\\\slash"},
        {"tab\there", "tab\\there"},
        {"line\nfeed", "line\\nfeed"},
        {"carriage\rreturn", "carriage\\rreturn"},
        {"\x1b[31mred\x1b[0m", "\\e[31mred\\e[0m"},  // CSI
        {"\x1b]0;title\x07", "\\e]0;title\\x07"},    // OSC, ended by BEL
        {"nul\0byte"s, "nul\\x00byte"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},  // C0, DEL
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},  // UTF-8 stays
        {"\xc2\x9b"
         "31m",
         "\\u009B31m"},  // C1 CSI as UTF-8
        {"\x9b"
         "31m",
         "\\x9b31m"},  // a C1 byte alone is not UTF-8
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xe2\x82", "\\xe2\\x82"},           // a cut sequence
        {"\xc0\xaf", "\\xc0\\xaf"},           // an overlong one
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
        {"abc\xe2\x80\xae"
         "cba",
         "abc\\u202Ecba"},  // right-to-left override
        {"\xe2\x80\x8b\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa0\xe2\x81\xa4\xe2\x81\xa6\xe2\x81\xa9\xef\xbb\xbf",
         "\\u200B\\u200F\\u202A\\u2060\\u2064\\u2066\\u2069\\uFEFF"},
        // Every format character and separator, not a list of them: the
        // Arabic letter mark, the soft hyphen, the line and paragraph
        // separators, the interlinear annotations, tags.
        {"\xd8\x9c\xc2\xad\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xb9\xef\xbf\xbb\xf3\xa0\x80\x81\xf3\xa0\x81\xbf",
         "\\u061C\\u00AD\\u2028\\u2029\\uFFF9\\uFFFB\\U000E0001\\U000E007F"},
        {"\xe2\x80\x8a\xe2\x80\x90", "\xe2\x80\x8a\xe2\x80\x90"},  // their neighbours, a space and a hyphen
    };
    // The trace prints the input through the test library's printer, so a failing row does not
    // send its raw control bytes to the terminal.
    for (const auto &[bytes, shown] : cases)
        EXPECT_EQ(escaped(bytes), shown) << testing::PrintToString(bytes);
}

// The same bytes that stay readable under UTF-8 are escaped one at a time here: the two bytes of
// an accented e, C3 A9, become \xc3\xa9.
TEST_F(Escape, ShowsEveryByteFromEightyUpInALocaleThatIsNotUtf8)
{
    ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
    // A terminal in such a mode may take 0x9B for CSI: a directory named
    // "\xc3\x9b2J" would clear it.
    EXPECT_EQ(escaped("caf\xc3\xa9 \xc3\x9b"
                      "2J"),
              "caf\\xc3\\xa9 \\xc3\\x9b2J");
    // The ASCII rules do not depend on the locale: the backslash is doubled and the tab is named,
    // just as under UTF-8.
    EXPECT_EQ(escaped("plain, \\ and \t"), "plain, \\\\ and \\t");
}

TEST_F(Escape, SaysAMessageOnOneLine)
{
    std::string said;
    // The callback has no captures, so it fits a plain function pointer, and the string to append
    // to travels as the user pointer in the last member.
    const result_sink to_string = {
        nullptr, nullptr,
        [](void *user, const char *line, gsize len) { static_cast<std::string *>(user)->append(line, len); },
        &said};
    // The previous sink is kept so that it can be put back. The new one points at locals of this
    // test, and a message said after the test ended would otherwise write through dead pointers.
    const result_sink *was = set_result_sink(&to_string);
    say("zupackage: %s: %s", "a\nb\x1b[2J", "No such file or directory");
    (void)set_result_sink(was);
    // The newline inside the argument is escaped while the one that ends the message is real. The
    // format has no newline, so say adds it.
    EXPECT_EQ(said, "zupackage: a\\nb\\e[2J: No such file or directory\n");
}

// The case files of the line rules, listed in a UTF-8 locale.
class CaseFiles : public Escape {};

TEST_F(CaseFiles, EachListsAsItsExpectationSays)
{
    // The line rules, one case file each (tests/cases): the table that the
    // library's reader makes of NAME.conf, listed as list lists it, is
    // NAME.expect.
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    // The directory is compiled in as CASES_DIR, so the test does not depend on where it is
    // started from. A new pair of files there is picked up without a change here.
    g_autoptr(GDir) dir = g_dir_open(CASES_DIR, 0, nullptr);
    ASSERT_NE(dir, nullptr);
    int n = 0;
    // The name belongs to the directory handle and is not freed here. The order of names is
    // unspecified, so no case may rely on another having run before it.
    for (const char *name; (name = g_dir_read_name(dir)) != nullptr;) {
        if (!g_str_has_suffix(name, ".conf"))
            continue;
        SCOPED_TRACE(name);
        g_autofree char *conf_path = g_build_filename(CASES_DIR, name, nullptr);
        // Five is the length of ".conf", whose presence was just checked: NAME.conf becomes NAME,
        // then NAME.expect.
        g_autofree char *base = g_strndup(conf_path, strlen(conf_path) - 5);
        g_autofree char *expect_path = g_strconcat(base, ".expect", nullptr);
        g_autofree char *conf = nullptr, *expect = nullptr;
        gsize conf_len = 0;
        // The length is kept for the parser, so a case file may hold NUL bytes. The expectation is
        // read as an ordinary string and cannot.
        ASSERT_TRUE(g_file_get_contents(conf_path, &conf, &conf_len, nullptr));
        ASSERT_TRUE(g_file_get_contents(expect_path, &expect, nullptr, nullptr));
        g_autoptr(settings_table) table = table_of_bytes(conf, conf_len);
        ASSERT_NE(table, nullptr);
        g_autoptr(GString) listing = g_string_new(nullptr);
        row_capture capture;
        // Rows put out between this call and end_capture are collected in the listing, so the
        // capture has to be ended before the text is compared.
        capture_rows(&capture, &SETTING_ROWS, listing);
        ASSERT_TRUE(put_settings(table));
        end_capture(&capture);
        EXPECT_EQ(std::string(listing->str, listing->len), expect);
        n++;
    }
    // Guards against passing on nothing: with an empty directory, the loop would run no case and
    // report no failure.
    EXPECT_GE(n, 10);
}

// check's warnings for a file, as "LINE: MESSAGE" lines, and the number of
// settings the library would hold.
struct Checked {
    // Kept in the order they were reported, so a test also pins the order of warnings.
    std::vector<std::string> warnings;
    gsize settings = 0;
};

// Gathers both results of one check: the callback appends each warning through its user pointer,
// and the count is written straight into the struct. A failed check is recorded with EXPECT
// because ASSERT returns without a value, which a function with a result cannot do.
Checked check_bytes(const std::string &bytes)
{
    Checked out;
    auto warn = [](void *user, guint line, const char *message) {
        static_cast<Checked *>(user)->warnings.push_back(std::to_string(line) + ": " + message);
    };
    EXPECT_TRUE(check_file_bytes(bytes.data(), bytes.size(), warn, &out, &out.settings));
    return out;
}

TEST(Check, WarnsOfWhatMakesALineMeanSomethingElse)
{
    // The settings column counts what remains in the table, not the lines: "A=1" then "A=2" holds
    // one setting, and a line without '=' adds none. Line and column numbers start at 1, so the
    // NUL after "A=1" is in column 4. Rows with an empty warning list matter as much as the
    // others: E=it's and COLOR=#ff0000 must stay silent.
    const struct {
        const char *what;
        std::string file;
        std::vector<std::string> warnings;
        gsize settings;
    } cases[] = {
        {"a clean file", "A=1\nB=\"two words\"\nC='x'\nD=\"\"\n# a comment\n\nE=it's\n", {}, 5},
        {"a byte-order mark",
         "\xef\xbb\xbfK=1\n",
         {"1: a UTF-8 byte-order mark starts the file: it becomes part of the first key"},
         1},
        {"a byte-order mark after the first line", "A=1\n\xef\xbb\xbfK=1\n", {}, 2},
        {"a carriage return",
         "A=1\r\n",
         {"1: the line ends with a carriage return (a Windows line end): it stays part of the line"},
         1},
        {"blanks at the ends of a key",
         "K =1\n\tK=2\n",
         {"1: blank at an end of the key \"K \": it is part of the key",
          "2: blank at an end of the key \"\tK\": it is part of the key"},
         2},
        {"blanks that keep quotes",
         "A= \"v\"\nB=\"v\" \n",
         {"1: blank between '=' and the opening quote: the quote stays part of the value",
          "2: blank after the closing quote: the quote stays part of the value"},
         2},
        {"a blank after '='",
         "PORT= 8080\nE= \n",
         {"1: blank after '=': it is part of the value", "2: blank after '=': it is part of the value"},
         2},
        {"a blank at the end of a value",
         "HOST=x \nQ=\"x \"\n",
         {"1: blank at the end of the value: it is part of the value"},
         2},
        {"'#' after a value",
         "MODE=day # night\nCOLOR=#ff0000\nX=a\t#b\n",
         {"1: '#' after a blank starts no comment: it and what follows are part of the value",
          "3: '#' after a blank starts no comment: it and what follows are part of the value"},
         3},
        {"quotes of two kinds",
         "K=\"v'\n",
         {"1: the value opens with \" and closes with ': both are removed"},
         1},
        {"unbalanced quotes",
         "A=\"v\nB=\"\"v\"\n",
         {"1: unbalanced quotes (1 at the start, 0 at the end): all are removed",
          "2: unbalanced quotes (2 at the start, 1 at the end): all are removed"},
         2},
        {"only quotes",
         "A=\"\"\nB='\"\n",
         {"2: the value is only quotes, which are all removed: it is empty"},
         2},
        {"no '='",
         "words\n  \n#comment\n\n",
         {"1: no '=': the line gives no setting", "2: no '=': the line gives no setting"},
         0},
        {"a key set again",
         "A=1\nA=2\n",
         {"2: the key \"A\" is set again (it was set on line 1): the last one wins"},
         1},
        {"a NUL byte", "A=1\0tail\n"s, {"1: NUL byte in column 4: the rest of the line is ignored"}, 1},
        {"an empty key", "=v\n", {"1: empty key: the line sets the key \"\""}, 1},
        {"a comment that sets a key",
         "#A=1\n",
         {"1: '#' starts no comment on a line with '=': the line sets the key \"#A\""},
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Checked got = check_bytes(c.file);
        // The whole list is compared, so an extra warning fails a case just as a missing or
        // reworded one does.
        EXPECT_EQ(got.warnings, c.warnings);
        EXPECT_EQ(got.settings, c.settings);
    }
}

TEST(Units, AreTheFirstBelowTheSlicesAndAUsersOwnInsideItsManager)
{
    const struct {
        const char *cgroup, *system_unit, *user_unit;
    } cases[] = {
        {"/system.slice/camera.service", "camera.service", nullptr},
        {"/system.slice/system-getty.slice/getty@tty1.service", "getty@tty1.service", nullptr},
        {"/init.scope", "init.scope", nullptr},
        {"/user.slice/user-1001.slice/session-3.scope", "session-3.scope", nullptr},
        // A user's manager names units of its own as it likes: the system
        // unit is the manager, never one named like a system service.
        {"/user.slice/user-1001.slice/user@1001.service/app.slice/ssh.service", "user@1001.service",
         "ssh.service"},
        {"/user.slice/user-1001.slice/user@1001.service/init.scope", "user@1001.service", "init.scope"},
        {"/user.slice/user-1001.slice/user@1001.service", "user@1001.service", nullptr},
        // A service's own sub-cgroups belong to it.
        {"/system.slice/camera.service/worker", "camera.service", nullptr},
        {"/", nullptr, nullptr},
        {"/system.slice", nullptr, nullptr},
        {"/machine.slice/weird", nullptr, nullptr},
        {"/.service", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cgroup);
        // Both start as null because a path may set one, both or neither. What is set is owned
        // here and freed at the end of the pass.
        g_autofree char *system_unit = nullptr;
        g_autofree char *user_unit = nullptr;
        units_of_cgroup(c.cgroup, &system_unit, &user_unit);
        // This comparison takes two nulls as equal and tells null from an empty string, so "no
        // unit" can be stated in the table.
        EXPECT_STREQ(system_unit, c.system_unit);
        EXPECT_STREQ(user_unit, c.user_unit);
    }
}

// A table copied out of memory as ps copies it out of another process's:
// its head, its block, and its own index where it has one.
struct Copied {
    // Raw bytes as they lay in memory. The index stays empty when the table uses the one in its
    // head.
    std::string block, index;
    bool laid_out = false;
};

// Works in the two steps a reader of another process needs: the head alone first, since its size
// is known beforehand, then the block and index whose sizes the head gives. If the head is
// refused, nothing more is read and laid_out stays false.
Copied copy_of(const settings_table *table)
{
    Copied c;
    // The layout check gets the table's address as a number beside the copied head, because the
    // copy itself lies somewhere else.
    const auto at = reinterpret_cast<guintptr>(table);
    gsize size = 0, index_size = 0;
    guint64 index_at = 0;
    std::string head(reinterpret_cast<const char *>(table), settings_table_head_size());
    c.laid_out = settings_table_copy_layout(head.data(), at, &size, &index_at, &index_size);
    if (c.laid_out) {
        c.block.assign(reinterpret_cast<const char *>(table), size);
        // Zero means there is no separate index. Any other value is an address in the process that
        // owns the table, which can be read directly here only because that is this process.
        if (index_at != 0)
            c.index.assign(reinterpret_cast<const char *>(static_cast<guintptr>(index_at)), index_size);
    }
    return c;
}

bool lines_of(const Copied &c, GString *out)
{
    // A missing index is passed as null with length 0, and the length is in bytes, not in entries.
    return settings_lines_of_copy(
        c.block.data(), c.block.size(),
        c.index.empty() ? nullptr : reinterpret_cast<const guint32 *>(c.index.data()), c.index.size(), out);
}

TEST(HeldSettings, ACopiedTableReadsBackAsTheSameSettings)
{
    // What a process holds, as ps reads it back from a copy: the same
    // settings whatever the file's quotes, comments, blanks, repeats and
    // NUL bytes, in the head's index and in one of its own.
    const std::string alphabet = "ab=\"' \t\r\n\n\n#\xef\xbb\xbf\xff\0"s;
    // The fixed seed gives the same rounds on each run with a given standard library, so a failure
    // can be repeated. The alphabet names the newline three times among its 17 bytes, which keeps
    // lines short enough for many of them to be settings.
    std::mt19937 random(20270104);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    for (int round = 0; round < 300; round++) {
        std::string file;
        // The random part grows from 10 bytes in round 0 to 1206 in round 299, so both tiny and
        // long files occur.
        for (int i = 0, n = 10 + round * 4; i < n; i++)
            file += alphabet[pick(random)];
        // Adds 0 to 59 distinct keys by round, which moves the table from the small index to the
        // large one and back as rounds go on. The first added line may join an unfinished random
        // line before it.
        for (int i = 0; i < round % 60; i++) /* many keys: an index of its own */
            file += "k" + std::to_string(i) + "=" + std::to_string(i * round) + "\n";
        SCOPED_TRACE(testing::PrintToString(file));
        g_autoptr(settings_table) table = table_of_bytes(file.data(), file.size());
        ASSERT_NE(table, nullptr);
        const Copied c = copy_of(table);
        // Checked before the lines are asked for, since a refused head leaves an empty block.
        ASSERT_TRUE(c.laid_out);
        g_autoptr(GString) lines = g_string_new(nullptr);
        ASSERT_TRUE(lines_of(c, lines));
        // The lines are parsed again by the same reader, so they must be written such that quotes
        // and blanks held in a value survive a second reading.
        g_autoptr(settings_table) back = table_of_bytes(lines->str, lines->len);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(settings_differences(table, back, FALSE, nullptr, nullptr), 0U) << lines->str;
        // Checks the number of settings apart from the comparison of their contents.
        EXPECT_EQ(settings_table_size(back), settings_table_size(table));
    }
}

TEST(HeldSettings, ACopyWrittenByAHostileProcessIsReadWithinItsBounds)
{
    // A process may hold anything where its table should be: every byte
    // of a copy changed at random gives a table that stays inside the
    // copy, or none; never a read past it.
    std::string file;
    // Forty keys are meant to outgrow the index in the head, and the assertion on good.index
    // confirms that they do.
    for (int i = 0; i < 40; i++)
        file += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
    g_autoptr(settings_table) table = table_of_bytes(file.data(), file.size());
    const Copied good = copy_of(table);
    ASSERT_TRUE(good.laid_out);
    // The odd rounds damage the index by taking a position modulo its size, which would divide by
    // zero if it were empty.
    ASSERT_FALSE(good.index.empty());
    std::mt19937 random(7);
    for (int round = 0; round < 3000; round++) {
        // Each round starts from the intact copy, so damage does not pile up until every copy is
        // refused at the first check.
        Copied c = good;
        std::string &bytes = round % 2 == 0 ? c.block : c.index;
        // Even rounds make 1, 3, 5 or 7 writes to the block and odd rounds 2, 4, 6 or 8 to the
        // index. Positions may repeat, and a written byte may equal the old one.
        for (int i = 0; i < 1 + round % 8; i++)
            bytes[random() % bytes.size()] = static_cast<char>(random());
        /* Exact sizes, so that the sanitizer sees any read past them. */
        std::vector<char> block(c.block.begin(), c.block.end());
        // Held as 32-bit entries so that the data is aligned for the reader. The byte length is
        // still what is passed on.
        std::vector<guint32> index(c.index.size() / sizeof(guint32));
        memcpy(index.data(), c.index.data(), c.index.size());
        g_autoptr(GString) lines = g_string_new(nullptr);
        // Either answer is acceptable for a damaged copy. If it is accepted, the text produced
        // must still be something the parser can take.
        if (settings_lines_of_copy(block.data(), block.size(), index.data(), c.index.size(), lines)) {
            g_autoptr(settings_table) back = table_of_bytes(lines->str, lines->len);
            EXPECT_NE(back, nullptr);
        }
        /* A head that is not a table's is none. */
        std::string head(c.block.data(), std::min(c.block.size(), settings_table_head_size()));
        // Fills up with zero bytes if the block is shorter than a head, so that the layout check
        // can read a full head.
        head.resize(settings_table_head_size());
        gsize size = 0, index_size = 0;
        guint64 index_at = 0;
        if (settings_table_copy_layout(head.data(), reinterpret_cast<guintptr>(table), &size, &index_at,
                                       &index_size)) {
            // Even an accepted damaged head may claim no more than eight bytes of index for each
            // byte of block, which bounds what a reader has to fetch for the index.
            EXPECT_LE(index_size, 8 * size);
        }
    }
}

TEST(HeldSettings, ACopyWhosePlacesAllNameOneLongRecordIsNone)
{
    // Records lie apart: places that all point at one long record would
    // cost a read of it each, and are no table's.
    std::string file = std::string(100000, 'k') + "=v\n";
    for (int i = 0; i < 40; i++)
        file += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    g_autoptr(settings_table) table = table_of_bytes(file.data(), file.size());
    Copied c = copy_of(table);
    ASSERT_FALSE(c.index.empty());
    std::vector<guint32> index(c.index.size() / sizeof(guint32));
    memcpy(index.data(), c.index.data(), c.index.size());
    guint32 longest = 0;
    // The test does not know how places are encoded, so it finds the long record by trial: an
    // index holding just one place lists just one record, and only the 100000-letter key gives a
    // line longer than 100000 bytes.
    for (guint32 place : index) {
        g_autoptr(GString) one = g_string_new(nullptr);
        // Zero marks an empty slot, so the remaining entries add nothing to the trial's output.
        std::vector<guint32> alone(index.size(), 0);
        alone[0] = place;
        if (place != 0
            && settings_lines_of_copy(c.block.data(), c.block.size(), alone.data(),
                                      alone.size() * sizeof(guint32), one)
            && one->len > 100000)
            longest = place;
    }
    // Without a place found, the fill below would make an index of empty slots and test something
    // else.
    ASSERT_NE(longest, 0U);
    // Each entry now names a valid record, so checking places one at a time would find nothing
    // wrong. Only their overlap gives the copy away.
    std::fill(index.begin(), index.end(), longest);
    g_autoptr(GString) lines = g_string_new(nullptr);
    EXPECT_FALSE(settings_lines_of_copy(c.block.data(), c.block.size(), index.data(),
                                        index.size() * sizeof(guint32), lines));
}

TEST(PsMaps, TheKernelsQueryOfEachMappingFindsWhatTheTextSays)
{
    // This process with the library loaded: its data found from the
    // kernel's query of each mapping is what the lines of its maps say.
#ifdef ZU_EMULATED
    GTEST_SKIP() << "not under emulation: the kernel's query is of the emulator's mappings";
#endif
    // The library has to stay loaded until both readings of the mappings are done, since the two
    // are compared address by address.
    void *library = dlopen(LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    g_autoptr(GString) text = g_string_new(nullptr);
    ASSERT_TRUE(read_proc_text("/proc/self/maps", text));
    gboolean loaded = FALSE;
    g_autoptr(GArray) from_text = g_array_new(FALSE, FALSE, sizeof(address_range));
    library_maps_in(text->str, text->len, &loaded, from_text);
    EXPECT_TRUE(loaded);
    g_auto(owned_fd) fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    // The table frees its keys but not its values.
    g_autoptr(GHashTable) names = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    g_autoptr(GArray) queried = g_array_new(FALSE, FALSE, sizeof(address_range));
    gboolean found = FALSE;
    const int status = library_maps_queried(fd, names, &found, queried);
    // Unloaded before the status is looked at, because the skip and the assertion below both leave
    // the test.
    dlclose(library);
    // These two errors are taken as a kernel that does not know the request, which is no failure
    // of the code under test. Other errors fail the assertion that follows.
    if (status == -ENOTTY || status == -EINVAL)
        GTEST_SKIP() << "the kernel has no query of a mapping (Linux 6.11 on)";
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(found);
    // Equal lengths are required first because the loop reads both arrays at the same position.
    // The check for more than zero keeps two empty answers from counting as agreement.
    ASSERT_EQ(queried->len, from_text->len);
    ASSERT_GT(queried->len, 0U);
    for (guint i = 0; i < queried->len; i++) {
        EXPECT_EQ(element<address_range>(queried, i).start, element<address_range>(from_text, i).start);
        EXPECT_EQ(element<address_range>(queried, i).end, element<address_range>(from_text, i).end);
    }
}

TEST(PsMaps, TheLibrarysDataIsOneRangeWhereItsMappingsFollowOneAnother)
{
    // A library's last file-backed page of data and the .bss right after
    // it: the record may lie across the two, so they are one range.  An
    // anonymous mapping that follows something else is not the library's,
    // and a library only mapped, not executable, is not loaded.
    const struct {
        // In the first row, the anonymous range at ...2000 starts where the data ends and joins
        // it, giving ...1000 to ...3000, while the one at ...5000 follows a gap and is left out.
        // The second row also covers a deleted library file and a last line without a newline. In
        // the third, so.10 directly follows the data but is another file, and the data range is
        // still reported although nothing executable is mapped.
        const char *what;
        const char *maps;
        bool loaded;
        std::vector<std::pair<guint64, guint64>> ranges;
    } cases[] = {
        {"data, then its .bss",
         "7f0000000000-7f0000001000 r-xp 00000000 08:01 42   /usr/lib/libzupackage.so.1.0\n"
         "7f0000001000-7f0000002000 rw-p 00001000 08:01 42   /usr/lib/libzupackage.so.1.0\n"
         "7f0000002000-7f0000003000 rw-p 00000000 00:00 0 \n"
         "7f0000005000-7f0000006000 rw-p 00000000 00:00 0 \n",
         true,
         {{0x7f0000001000, 0x7f0000003000}}},
        {"data with a gap before the anonymous mapping",
         "7f0000000000-7f0000001000 r-xp 00000000 08:01 42   /usr/lib/libzupackage.so.1 (deleted)\n"
         "7f0000001000-7f0000002000 rw-p 00001000 08:01 42   /usr/lib/libzupackage.so.1 (deleted)\n"
         "7f0000003000-7f0000004000 rw-p 00000000 00:00 0",
         true,
         {{0x7f0000001000, 0x7f0000002000}}},
        {"only mapped, and another library's data",
         "7f0000001000-7f0000002000 rw-p 00001000 08:01 42   /usr/lib/libzupackage.so.1.0\n"
         "7f0000002000-7f0000003000 rw-p 00000000 08:01 43   /usr/lib/libzupackage.so.10\n",
         false,
         {{0x7f0000001000, 0x7f0000002000}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_autoptr(GArray) ranges = g_array_new(FALSE, FALSE, sizeof(address_range));
        gboolean loaded = FALSE;
        library_maps_in(c.maps, strlen(c.maps), &loaded, ranges);
        // A gboolean is an integer, so it is reduced to true or false before being compared with a
        // bool.
        EXPECT_EQ(loaded != FALSE, c.loaded);
        std::vector<std::pair<guint64, guint64>> got;
        for (guint i = 0; i < ranges->len; i++) {
            const address_range &r = reinterpret_cast<const address_range *>(ranges->data)[i];
            got.emplace_back(r.start, r.end);
        }
        EXPECT_EQ(got, c.ranges);
    }
}

// A directory tree for the root tests, removed when done.
class RootTree : public testing::Test {
protected:
    // The root is a subdirectory of the temporary directory, not the directory itself, so that
    // there is a place outside the root where the tests can put files and still have them removed.
    void SetUp() override
    {
        g_autoptr(GError) error = nullptr;
        g_autofree char *dir = g_dir_make_tmp("zupackage-root-XXXXXX", &error);
        ASSERT_NE(dir, nullptr) << error->message;
        top_ = dir;
        root_ = top_ + "/root";
        make_dir(root_);
        // A path-only descriptor is enough here, because it serves as the starting point for
        // lookups and is not read from.
        root_fd_ = open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root_fd_, 0);
    }

    void TearDown() override
    {
        close(root_fd_);
        // rm removes a symbolic link itself and does not follow it, so links made by the tests do
        // not lead the removal elsewhere.
        const std::string command = "rm -rf '" + top_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    static void make_dir(const std::string &path)
    {
        // Succeeds if the directory is already there, so helpers can call it for a parent without
        // checking.
        ASSERT_EQ(g_mkdir_with_parents(path.c_str(), 0755), 0) << path;
    }

    static void write(const std::string &path, const std::string &bytes)
    {
        // Parents are made on demand, so a case can name a deep path directly in an otherwise
        // empty root.
        g_autofree char *dir = g_path_get_dirname(path.c_str());
        make_dir(dir);
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(
            g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), &error))
            << error->message;
    }

    static void link(const std::string &target, const std::string &path)
    {
        g_autofree char *dir = g_path_get_dirname(path.c_str());
        make_dir(dir);
        // The target is stored as text and not looked up, which lets cases make dangling links,
        // loops and absolute targets that mean something only below the root.
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }

    // What PATH below the root reads as: its bytes, or the error.
    std::string read_in_root(const std::string &path) const
    {
        gsize size = 0;
        g_autofree char *refusal = nullptr;
        int fd = open_settings_file(root_fd_, path.c_str(), &size, &refusal);
        // A refusal text comes first: it covers files that the opener itself turns down, such as a
        // directory. Otherwise the system's error is turned into its message, so each outcome is a
        // string the table can hold.
        if (fd < 0)
            return refusal != nullptr ? refusal : file_state_message(state_of_error(errno), errno);
        // Sized by what the opener reported, so the size it gives is tested along with the bytes.
        std::string bytes(size, '\0');
        const ssize_t n = read(fd, bytes.data(), bytes.size());
        close(fd);
        return n == static_cast<ssize_t>(size) ? bytes : "short read";
    }

    std::string top_, root_;
    int root_fd_ = -1;
};

TEST_F(RootTree, LinksAndDotDotStayInsideTheRoot)
{
    // The same names inside the root and outside it, each file saying which.
    const std::string conf = "/usr/local/packages/cam/package.conf";
    // Both places hold the same names with different contents. A lookup that left the root would
    // therefore read "outside" and not merely fail, which shows an escape for what it is.
    for (const std::string &where : {root_, top_}) {
        const std::string tag = where == root_ ? "inside" : "outside";
        write(where + "/etc/cam.conf", tag);
        write(where + "/data/cam.conf", tag + " data");
    }
    write(top_ + "/escape.conf", "outside, above the root");
    const struct {
        const char *what;
        void (*make)(const std::string &root, const std::string &top);
        const char *reads;
    } cases[] = {
        {"a regular file",
         [](const std::string &r, const std::string &) {
             write(r + "/usr/local/packages/cam/package.conf", "plain");
         },
         "plain"},
        {"an absolute link, to the root's own file",
         [](const std::string &r, const std::string &) {
             link("/etc/cam.conf", r + "/usr/local/packages/cam/package.conf");
         },
         "inside"},
        {"a relative link",
         [](const std::string &r, const std::string &) {
             // The link lies four directories deep, so four steps up reach the root exactly.
             link("../../../../etc/cam.conf", r + "/usr/local/packages/cam/package.conf");
         },
         "inside"},
        {"a relative link with more '..' than there are directories",
         [](const std::string &r, const std::string &) {
             // The eight steps up stop at the root, where there is no escape.conf. The one beside
             // the root exists, but must not be found.
             link("../../../../../../../../escape.conf", r + "/usr/local/packages/cam/package.conf");
         },
         "No such file or directory"},
        {"a '..' link that would climb to the same name outside",
         [](const std::string &r, const std::string &) {
             // Four steps reach the root, and an unconfined fifth would reach the directory above
             // it, whose etc/cam.conf says "outside". Staying put at the root gives "inside".
             link("../../../../../etc/cam.conf", r + "/usr/local/packages/cam/package.conf");
         },
         "inside"},
        {"a chain of links, absolute then relative",
         [](const std::string &r, const std::string &) {
             link("/data/link", r + "/usr/local/packages/cam/package.conf");
             // This target is relative to /data, where the second link lies, and not to the
             // package's directory where the lookup began.
             link("../etc/cam.conf", r + "/data/link");
         },
         "inside"},
        {"a link to a directory on the way",
         [](const std::string &r, const std::string &) {
             // Here the link is a middle part of the path, so confinement has to hold for each
             // part and not just for the last name.
             link("/data", r + "/usr/local/packages/cam");
             write(r + "/data/package.conf", "via a linked directory");
         },
         "via a linked directory"},
        {"a link to the outside's absolute path",
         [](const std::string &r, const std::string &t) {
             // The target exists on the machine, but an absolute path starts again at the root,
             // below which there is no such directory.
             link(t + "/etc/cam.conf", r + "/usr/local/packages/cam/package.conf");
         },
         "No such file or directory"},
        {"a link that points at nothing",
         [](const std::string &r, const std::string &) {
             link("/nowhere", r + "/usr/local/packages/cam/package.conf");
         },
         "No such file or directory"},
        {"a link to itself",
         [](const std::string &r, const std::string &) {
             link("package.conf", r + "/usr/local/packages/cam/package.conf");
         },
         "Too many levels of symbolic links"},
        {"a directory",
         [](const std::string &r, const std::string &) {
             make_dir(r + "/usr/local/packages/cam/package.conf");
         },
         "not a regular file"},
        {"a FIFO",
         [](const std::string &r, const std::string &) {
             make_dir(r + "/usr/local/packages/cam");
             // An ordinary blocking open for reading would wait for a writer that does not come,
             // so a mistake here would show up as a hang.
             ASSERT_EQ(mkfifo((r + "/usr/local/packages/cam/package.conf").c_str(), 0644), 0);
         },
         "not a regular file"},
        {"a file on the way",
         [](const std::string &r, const std::string &) { write(r + "/usr/local/packages/cam", "x"); },
         "Not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what an earlier row may have left, since making a link over an existing name
        // fails. The etc and data files written before the loop are shared by the rows and are
        // kept.
        const std::string command =
            "rm -rf '" + root_ + "/usr' '" + root_ + "/data/link' '" + root_ + "/data/package.conf'";
        ASSERT_EQ(system(command.c_str()), 0);
        // The makers capture nothing, so that they fit a plain function pointer, and get both
        // directories as arguments.
        c.make(root_, top_);
        EXPECT_EQ(read_in_root(conf), c.reads);
    }
}

}  // namespace

namespace {

// merge's rule against a plain model of it, on random triples of files
// (keys a to d, values 0 to 2, quoted or not, comments, lines without '=',
// keys set again): what the merged file reads as, key by key, and which
// keys are in conflict.
using Settings = std::map<std::string, std::string>;

Settings settings_of(const settings_table *t)
{
    Settings s;
    // Copies the table into an ordered map of owned strings, which can be compared as a whole and
    // printed by the test library on a mismatch.
    settings_table_foreach(
        t,
        [](void *user, const char *key, const char *value) { (*static_cast<Settings *>(user))[key] = value; },
        &s);
    return s;
}

std::string random_file(std::mt19937 &random)
{
    static const char *const values[] = {"0", "1", "2"};
    std::string file;
    // Zero to five lines over four keys: empty files occur, and so do repeated keys and keys
    // shared among the three files, which the merge rule is about.
    for (int n = static_cast<int>(random() % 6); n > 0; n--) {
        const std::string key(1, static_cast<char>('a' + random() % 4));
        const std::string value = values[random() % 3];
        // Half of the draws fall to the default, a plain setting. One in six is a quoted setting,
        // one a comment and one a bare key, and the last two give no setting.
        switch (random() % 6) {
        case 0:
            file += key + "=\"" + value + "\"\n";
            break;
        case 1:
            file += "# " + key + "\n";
            break;
        case 2:
            file += key + "\n";
            break;
        default:
            file += key + "=" + value + "\n";
        }
    }
    return file;
}

TEST(Merge, AgreesWithAPlainModelOfTheRuleOnRandomTriples)
{
    std::mt19937 random(20270104);
    for (int round = 0; round < 4000; round++) {
        // The three files are drawn in the order written, so a seed gives the same triple each
        // time.
        const std::string old = random_file(random), device = random_file(random), now = random_file(random);
        const gboolean prefer_new = random() % 2;
        SCOPED_TRACE("old:\n" + old + "device:\n" + device + "new:\n" + now
                     + (prefer_new ? "(prefer new)" : ""));
        g_autoptr(settings_table) o = table_of_bytes(old.data(), old.size());
        g_autoptr(settings_table) d = table_of_bytes(device.data(), device.size());
        g_autoptr(settings_table) n = table_of_bytes(now.data(), now.size());
        ASSERT_TRUE(o && d && n);
        g_autoptr(GByteArray) device_bytes = g_byte_array_new();
        // The device's file is handed over as bytes as well as a table.
        g_byte_array_append(device_bytes, reinterpret_cast<const guint8 *>(device.data()),
                            static_cast<guint>(device.size()));
        g_autoptr(GByteArray) now_bytes = g_byte_array_new();
        g_byte_array_append(now_bytes, reinterpret_cast<const guint8 *>(now.data()),
                            static_cast<guint>(now.size()));
        change_request request;
        g_autoptr(GArray) conflicts = g_array_new(FALSE, FALSE, sizeof(merge_conflict));
        plan_merge(o, device_bytes, d, n, prefer_new, &request, conflicts);
        gboolean found = FALSE;
        // The plan is applied to the new file's bytes, so the result is the new file with the
        // device's changes carried over, not the other way round.
        g_autoptr(GByteArray) merged = rewritten_all(now_bytes, request, &found);
        ASSERT_NE(merged, nullptr);
        // The rewritten file is also checked against the request it was made from, before its
        // settings are compared with the model.
        EXPECT_TRUE(walk_change(now_bytes, merged, request, nullptr, nullptr));
        g_autoptr(settings_table) m = table_of_bytes(merged);
        const Settings so = settings_of(o), sd = settings_of(d), sn = settings_of(n), got = settings_of(m);
        Settings expect;
        std::set<std::string> conflicting;
        for (const char *k : {"a", "b", "c", "d"}) {
            // A missing key becomes a value of its own, so that removing a key counts as a change
            // like any other. The marker cannot be mistaken for a setting, since the files hold
            // only 0, 1 and 2.
            const auto value = [k](const Settings &s) {
                return s.count(k) ? s.at(k) : std::string("<none>");
            };
            const std::string vo = value(so), vd = value(sd), vn = value(sn);
            // A side that kept the old value yields to the other, and equal changes agree. With
            // old 0, device 1 and new 2, both changed differently: the result is 2 when the new
            // file is preferred, else 1. With old 1, no key on the device and new 1, the key stays
            // removed.
            std::string v = vd == vo ? vn : vn == vo ? vd : vn == vd ? vd : prefer_new ? vn : vd;
            // A conflict is expected whichever side is preferred: the preference settles the value
            // but does not hide the disagreement.
            if (vd != vo && vn != vo && vn != vd)
                conflicting.insert(k);
            if (v != "<none>")
                expect[k] = v;
        }
        // Settings are compared, not text, so the model does not say which line holds a value or
        // how it is quoted.
        EXPECT_EQ(got, expect);
        // A set, because the order in which conflicts are reported is not part of what is tested.
        std::set<std::string> named;
        for (guint i = 0; i < conflicts->len; i++)
            named.insert(reinterpret_cast<const merge_conflict *>(conflicts->data)[i].key);
        EXPECT_EQ(named, conflicting);
        // Released by hand at the end of each round, after the rewrite and the walk have finished
        // using the request.
        change_request_clear(&request);
    }
}

}  // namespace
