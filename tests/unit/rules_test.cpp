// SPDX-License-Identifier: MIT
// The rules as pure functions of bytes: cutting a line into key and value,
// reading bytes from any source into a table, and naming the application.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>

#include "unit.h"

using namespace std::string_literals;

namespace {

using unit::contents;
using unit::Table;

// What reading SOURCE into a table gives: its contents, and the error that
// ended reading (0 at the end).  HINT is the size the source claims.
struct Read {
    Table table;
    int error = 0;
};

Read read_from(const settings_source &source, gsize hint = 0)
{
    Read r;
    g_autoptr(settings_table) table = settings_table_read(&source, hint, &r.error);
    EXPECT_NE(table, nullptr);
    if (table != nullptr)
        r.table = contents(table);
    return r;
}

// DATA read in reads of at most CHUNK bytes into a table; if FAIL_AT is
// set, the bytes before that offset are delivered, and then a read error.
Table read_table(const std::string &data, gsize chunk, gsize hint, gsize fail_at = 0)
{
    memory_source memory = {data.data(), fail_at != 0 ? fail_at : data.size(), chunk, fail_at != 0};
    const Read r = read_from(memory_source_of(&memory), hint);
    EXPECT_EQ(r.error, fail_at != 0 ? EIO : 0);
    return r.table;
}

TEST(SettingLine, LooksNoFurtherThanItsLength)
{
    // The '=' and the quotes lie just past the line's end.
    const std::string bytes = "key=\"value\"";
    setting_span s{};
    EXPECT_FALSE(split_setting_line(bytes.data(), 3, &s));
    ASSERT_TRUE(split_setting_line(bytes.data(), 10, &s));
    EXPECT_EQ(std::string(s.value, s.value_len), "value");
}

TEST(StripQuotes, NarrowsAnEmptyOrAllQuoteSpanToNothing)
{
    for (std::string text : {"", "\"", "''", "\"'\"'"}) {
        const char *start = text.data();
        const char *end = start + text.size();
        strip_quotes(&start, &end);
        EXPECT_EQ(start, end) << text;
        EXPECT_LE(end - text.data(), static_cast<ptrdiff_t>(text.size()));
    }
}

const std::string kFile = "a=1\n"
                          "long="
                          + std::string(1000, 'x')
                          + "\n"
                            "\n"
                            "skip me\n"
                            "crlf=\"q\"\r\n"
                            "a=2\n"
                            "=empty\n"
                            "nul=v\0w=x\n"s
                            "last='z'";

const Table kFileTable = {
    {"a", "2"},    {"long", std::string(1000, 'x')}, {"crlf", "q\"\r"}, {"", "empty"}, {"nul", "v"},
    {"last", "z"},
};

TEST(ReadSettings, GivesTheSameTableWhateverTheReadSizes)
{
    // A source's claimed size only sizes the first block: too small, too
    // large or none, the table is the same.
    for (gsize chunk : {1, 2, 3, 7, 64, 100000})
        for (gsize hint : {gsize{1}, gsize{2}, gsize{5}, gsize{16}, gsize{0}, kFile.size(), gsize{1} << 30}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + ", hint " + std::to_string(hint));
            EXPECT_EQ(read_table(kFile, chunk, hint), kFileTable);
        }
}

TEST(ReadSettings, TakesALastLineWithoutALineFeedAndNothingAfterAFinalOne)
{
    EXPECT_EQ(read_table("a=1\nb=2", 4096, 0), (Table{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(read_table("a=1\nb=2\n", 4096, 0), (Table{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(read_table("", 4096, 0), Table{});
    EXPECT_EQ(read_table("\n\n\n", 4096, 0), Table{});
}

TEST(ReadSettings, KeepsWhatWasReadBeforeAReadError)
{
    const std::string data = "a=1\nb=2\nc=3\n";
    for (gsize chunk : {1, 3, 4096}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        // Failing inside "b=2": the cut line is dropped, not stored as "b=".
        EXPECT_EQ(read_table(data, chunk, 0, 6), (Table{{"a", "1"}}));
        // Failing right after "b=2\n".
        EXPECT_EQ(read_table(data, chunk, 0, 8), (Table{{"a", "1"}, {"b", "2"}}));
    }
    // A last line without a line feed that a read error cuts is dropped too.
    EXPECT_EQ(read_table("a=1\nb=2", 1, 0, 6), (Table{{"a", "1"}}));
}

// A source that fails with ERROR FAILS times in a row before each chunk of
// CHUNK bytes it hands out.
struct Failing {
    std::string data;
    gsize chunk;
    int error;
    int fails;
    gsize pos = 0;
    int failed = 0; /* in the run now */
    int calls = 0;
};

gssize failing_read(void *source, char *buf, gsize count)
{
    auto *self = static_cast<Failing *>(source);
    self->calls++;
    if (self->failed < self->fails) {
        self->failed++;
        return -self->error;
    }
    self->failed = 0;
    const gsize n = std::min({count, self->chunk, self->data.size() - self->pos});
    memcpy(buf, self->data.data() + self->pos, n);
    self->pos += n;
    return static_cast<gssize>(n);
}

TEST(ReadSettings, GivesUpOnARunOfInterruptionsAndOnAnyOtherError)
{
    const struct {
        const char *what;
        int error, fails;
        bool whole;
        int calls; /* 0: any */
        Table expect;
    } cases[] = {
        {"interrupted one time less than it gives up at, before every read",
         EINTR,
         READ_INTERRUPTIONS_MAX - 1,
         true,
         0,
         {{"a", "1"}, {"b", "2"}}},
        {"interrupted for ever", EINTR, 1000000, false, READ_INTERRUPTIONS_MAX, {}},
        {"EAGAIN, as a file that would block gives it", EAGAIN, 1000000, false, 1, {}},
        {"EIO", EIO, 1, false, 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Failing source = {"a=1\nb=2\n", 3, c.error, c.fails};
        const Read r = read_from({failing_read, nullptr, &source});
        EXPECT_EQ(r.error, c.whole ? 0 : c.error);
        if (c.calls != 0) {
            EXPECT_EQ(source.calls, c.calls);
        }
        EXPECT_EQ(r.table, c.expect);
    }
}

// A line past its NUL byte: 16 MiB that must not be kept, read as it
// comes.
struct PastTheNul {
    gsize pos = 0;
};

gssize past_the_nul_read(void *source, char *buf, gsize count)
{
    static const std::string head = "a=1\0"s, tail = "\nEND=1\n";
    constexpr gsize kFiller = 16 << 20;
    auto *self = static_cast<PastTheNul *>(source);
    gsize n = 0;
    for (; n < count; n++, self->pos++) {
        const gsize at = self->pos;
        if (at < head.size())
            buf[n] = head[at];
        else if (at < head.size() + kFiller)
            buf[n] = at % 2 == 0 ? '\0' : 'x';
        else if (at < head.size() + kFiller + tail.size())
            buf[n] = tail[at - head.size() - kFiller];
        else
            break;
    }
    return static_cast<gssize>(n);
}

// The largest block anyone asked of largest_realloc.
gsize g_largest;

gpointer largest_realloc(gpointer mem, gsize size)
{
    g_largest = std::max(g_largest, size);
    return g_try_realloc(mem, size);
}

TEST(ReadSettings, KeepsNothingOfALinePastItsNulByte)
{
    // The block never grows for it, wherever its NUL bytes fall, even on
    // the last byte that a read could take.
    for (gsize hint : {gsize{15}, gsize{16}, gsize{0}}) {
        SCOPED_TRACE("hint " + std::to_string(hint));
        PastTheNul past;
        const settings_source source = {past_the_nul_read, nullptr, &past};
        g_largest = 0;
        int error = -1;
        g_autoptr(settings_table) table = settings_table_read_with(&source, hint, largest_realloc, &error);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(contents(table), (Table{{"a", "1"}, {"END", "1"}}));
        EXPECT_LE(g_largest, 2048U) << "the block grew";
    }
}

TEST(ReadSettings, ReplacesTheValueOfARepeatedKeyAndKeepsOneEntry)
{
    EXPECT_EQ(read_table("k=1\nk=2\nK=3\nk=\n", 2, 0), (Table{{"k", ""}, {"K", "3"}}));
}

TEST(AppName, IsTheLastComponentOfTheFirstArgument)
{
    const struct {
        std::string cmdline;
        const char *name;
    } cases[] = {
        {"/usr/local/packages/app/app\0"s, "app"},
        {"app\0"s, "app"},
        {"./app\0--flag\0x\0"s, "app"},
        {"dir/app/\0"s, "app"},
        {"dir/app///\0"s, "app"},
        {"my app\0"s, "my app"},
        {"...\0"s, "..."},
        {".app\0"s, ".app"},
        // No complete first argument among the bytes read.
        {""s, nullptr},
        {"app"s, nullptr},
        // Not a single file name.
        {"\0"s, nullptr},
        {"\0app\0"s, nullptr},
        {".\0"s, nullptr},
        {"..\0"s, nullptr},
        {"x/..\0"s, nullptr},
        {"x/.\0"s, nullptr},
        {"/\0"s, nullptr},
        {"////\0"s, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.cmdline));
        const char *name = nullptr;
        gsize len = 0;
        const bool found = app_name_from_cmdline(c.cmdline.data(), c.cmdline.size(), &name, &len);
        EXPECT_EQ(found, c.name != nullptr);
        if (found && c.name != nullptr) {
            EXPECT_EQ(std::string(name, len), c.name);
        }
    }
}

TEST(AppName, NeverReadsPastTheBytesGiven)
{
    // A NUL right after the counted bytes must not complete the argument.
    const std::string bytes = "app\0"s;
    const char *name;
    gsize len;
    EXPECT_FALSE(app_name_from_cmdline(bytes.data(), 3, &name, &len));
}

}  // namespace

namespace {

// Lines "kN=I" without end, N going round 1000 keys and I counting lines,
// made as they are read: a file far past the limit in little memory.
struct Lines {
    unsigned long line = 0;
    char pending[32];
    int at = 0, len = 0;
};

gssize read_lines(void *data, char *buf, gsize count)
{
    auto *l = static_cast<Lines *>(data);
    gsize n = 0;
    while (n < count) {
        if (l->at == l->len) {
            l->len = std::snprintf(l->pending, sizeof l->pending, "k%lu=%lu\n", l->line % 1000, l->line);
            l->at = 0;
            l->line++;
        }
        const gsize take = std::min(count - n, static_cast<gsize>(l->len - l->at));
        std::copy_n(l->pending + l->at, take, buf + n);
        l->at += static_cast<int>(take);
        n += take;
    }
    return static_cast<gssize>(n);
}

TEST(ReadSettings, KeepsEveryLineThatEndsWithinTheLimitOfAFileThatGoesOn)
{
    Lines lines;
    const settings_source source = {read_lines, nullptr, &lines};
    int error = 0;
    g_autoptr(settings_table) table = settings_table_read(&source, 0, &error);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(error, EFBIG);
    // The last line that ends within the limit, by the model of the lines.
    unsigned long last = 0;
    for (gsize end = 0;; last++) {
        end += ("k" + std::to_string(last % 1000) + "=" + std::to_string(last) + "\n").size();
        if (end > READ_LIMIT)
            break;
    }
    last--;
    unsigned long newest = 0;
    for (int k = 0; k < 1000; k++) {
        const char *value = settings_table_get(table, ("k" + std::to_string(k)).c_str());
        ASSERT_NE(value, nullptr) << k;
        newest = std::max(newest, std::stoul(value));
    }
    EXPECT_EQ(newest, last);
}

}  // namespace
