// SPDX-License-Identifier: MIT
// The settings table on its own: its hash, growth, replacement, compaction,
// lookups of absent keys, and memory that runs out at any allocation.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <map>
#include <string>
#include <vector>

#include "sip_hash.h"
#include "unit.h"

using namespace std::string_literals;

namespace unit {

Table contents(const settings_table *table)
{
    Table out;
    settings_table_foreach(
        table,
        [](void *user, const char *key, const char *value) { (*static_cast<Table *>(user))[key] = value; },
        &out);
    EXPECT_EQ(out.size(), settings_table_size(table));
    return out;
}

}  // namespace unit

namespace {

using unit::contents;
using unit::Table;

// FILE read into a table, in reads of CHUNK bytes at most, with memory
// from REALLOC_FN; NULL and *ERROR when it could not be had.
settings_table *read_file(const std::string &file, gsize chunk = 0,
                          settings_realloc_fn realloc_fn = g_try_realloc, int *error = nullptr)
{
    memory_source memory = {file.data(), file.size(), chunk, FALSE};
    const settings_source source = memory_source_of(&memory);
    int read_error = -1;
    settings_table *table = settings_table_read_with(&source, 0, realloc_fn, &read_error);
    if (error != nullptr)
        *error = read_error;
    else
        EXPECT_EQ(read_error, 0);
    return table;
}

// The file whose lines set each key of PUTS to its value, in order.
std::string file_of(const std::vector<std::pair<std::string, std::string>> &puts)
{
    std::string file;
    for (const auto &[key, value] : puts)
        file += key + "=" + value + "\n";
    return file;
}

// Every key of EXPECT gives its value, and the near misses of each key give
// nothing.
void expect_lookups(const settings_table *table, const Table &expect)
{
    EXPECT_EQ(contents(table), expect);
    for (const auto &[key, value] : expect) {
        const char *got = settings_table_get(table, key.c_str());
        ASSERT_NE(got, nullptr) << key;
        EXPECT_EQ(got, value) << key;
        for (const std::string &near : {key + "x", key + " ", "x" + key, key.substr(0, key.size() / 2)}) {
            if (expect.count(near) == 0) {
                EXPECT_EQ(settings_table_get(table, near.c_str()), nullptr) << near;
            }
        }
    }
}

TEST(SipHash, GivesThePublishedValues)
{
    // SipHash-2-4 of the bytes 0, 1, ... under the key 0, 1, ..., 15, from
    // the reference implementation's vectors; the table's 1-3 differs only
    // in its numbers of rounds.
    guint64 key[2];
    std::string bytes;
    for (int i = 0; i < 16; i++)
        bytes += static_cast<char>(i);
    memcpy(key, bytes.data(), sizeof key);
    key[0] = GUINT64_FROM_LE(key[0]);
    key[1] = GUINT64_FROM_LE(key[1]);
    EXPECT_EQ((sip_hash<2, 4>(key, bytes.data(), 0)), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ((sip_hash<2, 4>(key, bytes.data(), 1)), 0x74f839c593dc67fdULL);
    EXPECT_EQ((sip_hash<2, 4>(key, bytes.data(), 8)), 0x93f5f5799a932462ULL);
    EXPECT_EQ((sip_hash<2, 4>(key, bytes.data(), 15)), 0xa129ca6149be45e5ULL);
}

// SipHash-2-4 as the paper writes it, a byte at a time.
guint64 plain_sip_hash_2_4(const guint64 key[2], const std::string &m)
{
    guint64 v[4] = {key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
                    key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
    auto rotl = [](guint64 x, int b) { return (x << b) | (x >> (64 - b)); };
    auto round = [&] {
        v[0] += v[1], v[1] = rotl(v[1], 13), v[1] ^= v[0], v[0] = rotl(v[0], 32);
        v[2] += v[3], v[3] = rotl(v[3], 16), v[3] ^= v[2];
        v[0] += v[3], v[3] = rotl(v[3], 21), v[3] ^= v[0];
        v[2] += v[1], v[1] = rotl(v[1], 17), v[1] ^= v[2], v[2] = rotl(v[2], 32);
    };
    std::string padded = m;
    padded.resize((m.size() / 8 + 1) * 8, '\0');
    padded.back() = static_cast<char>(m.size());
    for (size_t at = 0; at < padded.size(); at += 8) {
        guint64 word = 0;
        for (int i = 7; i >= 0; i--)
            word = word << 8 | static_cast<guchar>(padded[at + static_cast<size_t>(i)]);
        v[3] ^= word;
        round(), round();
        v[0] ^= word;
    }
    v[2] ^= 0xff;
    round(), round(), round(), round();
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

TEST(SipHash, ReadsEveryLengthAsThePaperDoes)
{
    // The hash reads a message's last bytes with overlapping loads, by
    // length: every length up to a few words, from every alignment.
    const guint64 key[2] = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    std::string bytes;
    for (int i = 0; i < 80; i++)
        bytes += static_cast<char>(i * 37 + 11);
    for (size_t offset = 0; offset < 8; offset++)
        for (size_t len = 0; len <= 40; len++) {
            const std::string m = bytes.substr(offset, len);
            EXPECT_EQ((sip_hash<2, 4>(key, bytes.data() + offset, len)), plain_sip_hash_2_4(key, m))
                << "offset " << offset << ", length " << len;
        }
}

TEST(SettingsTable, KeepsEveryKeyAsItGrows)
{
    // Keys of every length up to a few hundred bytes, the empty key and
    // bytes above 0x7f among them; tables of each size on the way, below,
    // at and above the 32 keys that a scan finds.
    std::vector<std::pair<std::string, std::string>> puts;
    Table expect;
    for (int i = 0; i < 20000; i++) {
        std::string key = i == 0 ? "" : std::to_string(i) + std::string(static_cast<size_t>(i % 300), '\xe9');
        std::string value = i % 7 == 0 ? "" : "value " + std::to_string(i * 3);
        puts.emplace_back(key, value);
        expect[key] = value;
        const size_t n = puts.size();
        if (n == 1 || n == 5 || n == 31 || n == 32 || n == 33 || n == 64 || n == 65 || n == 5000
            || n == 20000) {
            SCOPED_TRACE(std::to_string(n) + " keys");
            g_autoptr(settings_table) table = read_file(file_of(puts), 7);
            ASSERT_NE(table, nullptr);
            expect_lookups(table, expect);
        }
    }
    g_autoptr(settings_table) empty = read_file("");
    expect_lookups(empty, {});
    EXPECT_EQ(settings_table_get(empty, ""), nullptr);
}

TEST(SettingsTable, ALaterLineOfAKeyReplacesItsValue)
{
    const struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> puts;
        Table expect;
    } cases[] = {
        {"once", {{"k", "1"}}, {{"k", "1"}}},
        {"again", {{"k", "1"}, {"k", "2"}}, {{"k", "2"}}},
        {"the same value again", {{"k", "1"}, {"k", "1"}}, {{"k", "1"}}},
        {"a longer, then a shorter value", {{"k", "1"}, {"k", "1234567890"}, {"k", ""}}, {{"k", ""}}},
        {"keys that differ by case", {{"k", "1"}, {"K", "2"}, {"k", "3"}}, {{"k", "3"}, {"K", "2"}}},
        {"a key and its prefix",
         {{"ab", "1"}, {"a", "2"}, {"abc", "3"}},
         {{"ab", "1"}, {"a", "2"}, {"abc", "3"}}},
        {"the empty key", {{"", "1"}, {"", "2"}}, {{"", "2"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_autoptr(settings_table) table = read_file(file_of(c.puts));
        expect_lookups(table, c.expect);
    }

    // Past the scan's 32 keys a record reaches the index some lines after
    // it was read: a key set again within those lines, at their edge or
    // well after them keeps its last value all the same.
    std::vector<std::pair<std::string, std::string>> puts;
    Table expect;
    auto set = [&](const std::string &key, const std::string &value) {
        puts.emplace_back(key, value);
        expect[key] = value;
    };
    int filler = 0;
    for (; filler < 40; filler++)
        set("filler " + std::to_string(filler), "x");
    for (const int apart : {1, 2, 15, 16, 17, 40}) {
        const std::string key = "set again " + std::to_string(apart) + " lines apart";
        set(key, "old");
        for (int i = 1; i < apart; i++, filler++)
            set("filler " + std::to_string(filler), "x");
        set(key, "new");
    }
    g_autoptr(settings_table) table = read_file(file_of(puts));
    expect_lookups(table, expect);
}

TEST(SettingsTable, TheHeadsIndexAndOneOfItsOwnMeetAtThirtyTwoKeys)
{
    // 32 keys are found through the index in the table's head, and a 33rd
    // brings one of its own; a file that crosses there after its keys were
    // replaced, and replaces them again after.
    std::vector<std::pair<std::string, std::string>> puts;
    Table expect;
    auto set = [&](const std::string &key, const std::string &value) {
        puts.emplace_back(key, value);
        expect[key] = value;
    };
    for (int i = 0; i < 32; i++)
        set("KEY_" + std::to_string(i), "first " + std::to_string(i));
    for (int i = 0; i < 32; i++)
        set("KEY_" + std::to_string(i), "second " + std::to_string(i));
    {
        g_autoptr(settings_table) table = read_file(file_of(puts));
        expect_lookups(table, expect);
    }
    set("KEY_32", "33rd");
    for (int i = 0; i < 33; i += 3)
        set("KEY_" + std::to_string(i), "third " + std::to_string(i));
    g_autoptr(settings_table) table = read_file(file_of(puts));
    expect_lookups(table, expect);
}

TEST(SettingsTable, KeysThatShareTheirEndsAreToldApart)
{
    // Keys of one length whose first and last eight bytes are the same,
    // and the near misses of each: a hash of the ends alone would give
    // them one value.
    std::vector<std::pair<std::string, std::string>> puts;
    Table expect;
    for (int i = 0; i < 32; i++) {
        const std::string key = "AAAAAAAA" + std::string(1, static_cast<char>('a' + i % 26))
                                + std::string(1, static_cast<char>('0' + i / 26)) + "BBBBBBBB";
        puts.emplace_back(key, std::to_string(i));
        expect[key] = std::to_string(i);
    }
    g_autoptr(settings_table) table = read_file(file_of(puts));
    expect_lookups(table, expect);
    EXPECT_EQ(settings_table_get(table, "AAAAAAAAz9BBBBBBBB"), nullptr);
}

TEST(SettingsTable, AKeyOfAnyLengthIsFoundWhereverTheCallerKeepsIt)
{
    // Every length that the lookup reads differently (short, a block or
    // more, blocks and a rest), each looked up from every alignment and as
    // the last bytes of a page with none after it; and the same key one
    // byte shorter or longer, which is not there.
    std::vector<std::pair<std::string, std::string>> puts;
    for (size_t len = 1; len <= 140; len++)
        puts.emplace_back(std::string(len - 1, 'K') + (len % 2 != 0 ? "z" : "y"), std::to_string(len));
    g_autoptr(settings_table) table = read_file(file_of(puts));
    ASSERT_NE(table, nullptr);
    const long page = sysconf(_SC_PAGESIZE);
    char *area = static_cast<char *>(mmap(nullptr, 2 * static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + page, static_cast<size_t>(page), PROT_NONE), 0);
    for (const auto &[key, value] : puts) {
        for (const std::string &asked : {key, key + "y", key.substr(1)}) {
            const char *expect = asked == key ? value.c_str() : nullptr;
            for (size_t at_end = 0; at_end < 40; at_end++) {
                char *s = area + page - static_cast<long>(at_end + asked.size() + 1);
                std::memcpy(s, asked.c_str(), asked.size() + 1);
                const char *got = settings_table_get(table, s);
                EXPECT_STREQ(got, expect) << asked.size() << " bytes, " << at_end << " from the end";
            }
        }
    }
    munmap(area, 2 * static_cast<size_t>(page));
}

// An allocator that fails the call numbered g_fail_at (from 1), and records
// the largest block anyone asked of it.
int g_calls;
int g_fail_at;
gsize g_largest;

gpointer counting_realloc(gpointer mem, gsize size)
{
    if (size == 0)
        return g_try_realloc(mem, 0);
    g_largest = std::max(g_largest, size);
    return ++g_calls == g_fail_at ? nullptr : g_try_realloc(mem, size);
}

TEST(SettingsTable, AKeySetAgainAndAgainNeedsNoMoreMemoryThanItsLastValue)
{
    // About 5 MB of lines, of which a few hundred bytes are settings at
    // the end: replaced ones are reclaimed as the block fills, whether the
    // keys fit the head's index or need one of their own.
    for (const int others : {30, 32, 100}) {
        SCOPED_TRACE(std::to_string(others + 1) + " keys");
        std::string file;
        for (int i = 0; i < 100000; i++) {
            file += "k=" + std::string(static_cast<size_t>(i % 97), 'v') + "\n";
            if (i % 10 == 0)
                file += "other" + std::to_string(i / 10 % others) + "=x\n";
        }
        g_calls = g_fail_at = 0;
        g_largest = 0;
        g_autoptr(settings_table) table = read_file(file, 0, counting_realloc);
        expect_lookups(table, [others] {
            Table t = {{"k", std::string(99999 % 97, 'v')}};
            for (int i = 0; i < others; i++)
                t["other" + std::to_string(i)] = "x";
            return t;
        }());
        EXPECT_LE(g_largest, 8192U);
    }
}

TEST(SettingsTable, AnIndexThatTurnedToSipHashGrowsRatherThanBuildTheSameAgain)
{
    // With the distance that turns the index to SipHash set so low that
    // fair keys reach it, each time a key lands that far from home: once it
    // is SipHash's, the index grows, and a few builds hold every key.
    std::vector<std::pair<std::string, std::string>> puts;
    Table expect;
    for (int i = 0; i < 20000; i++) {
        puts.emplace_back("key " + std::to_string(i), std::to_string(i));
        expect["key " + std::to_string(i)] = std::to_string(i);
    }
    settings_set_far_from_home(3);
    const guint before = settings_index_builds();
    g_autoptr(settings_table) table = read_file(file_of(puts));
    const guint builds = settings_index_builds() - before;
    settings_set_far_from_home(48);
    expect_lookups(table, expect);
    EXPECT_LE(builds, 18U) << "an index built again and again at the same size";
}

// The key I of FAMILY, one of the ways devices name things.
std::string key_of(const char *family, long i)
{
    char key[64];
    if (strcmp(family, "numbered") == 0)
        snprintf(key, sizeof key, "key_%06ld", i);
    else if (strcmp(family, "dated") == 0)
        snprintf(key, sizeof key, "2027-%02ld-%02ldT%02ld:%02ld:%02ld", i / 2678400 % 12 + 1,
                 i / 86400 % 28 + 1, i / 3600 % 24, i / 60 % 60, i % 60);
    else if (strcmp(family, "hex") == 0)
        snprintf(key, sizeof key, "%08lx", i);
    else if (strcmp(family, "path-like") == 0)
        snprintf(key, sizeof key, "/sys/devices/cpu%ld/cache/index%ld", i / 4, i % 4);
    else
        snprintf(key, sizeof key, "DISPLAY_OUTPUT_%ld_BRIGHTNESS", i);
    return key;
}

TEST(SettingsTable, AFileOfACommonKeyFamilyIsIndexedOnceItsSizeIsKnown)
{
    // The families devices name things by, at sizes where the index's
    // size is foretold from the first lines: the index built twice at
    // most (its first of its own, then the one foretold), never turned to
    // SipHash.
    for (const char *family : {"numbered", "dated", "hex", "path-like", "one prefix"})
        for (const long n : {1000L, 100000L, 1000000L}) {
            SCOPED_TRACE(std::string(family) + ", " + std::to_string(n) + " keys");
            std::string file;
            for (long i = 0; i < n; i++)
                file += key_of(family, i) + "=value number " + std::to_string(i) + "\n";
            memory_source memory = {file.data(), file.size(), 0, FALSE};
            const settings_source source = memory_source_of(&memory);
            int read_error = -1;
            const guint before = settings_index_builds();
            g_autoptr(settings_table) table =
                settings_table_read_with(&source, file.size(), g_try_realloc, &read_error);
            const guint builds = settings_index_builds() - before;
            ASSERT_NE(table, nullptr);
            EXPECT_EQ(settings_table_size(table), static_cast<gsize>(n));
            EXPECT_LE(builds, 2U);
            EXPECT_FALSE(settings_table_uses_sip_hash(table));
            EXPECT_STREQ(settings_table_get(table, key_of(family, n - 1).c_str()),
                         ("value number " + std::to_string(n - 1)).c_str());
        }
}

TEST(SettingsTable, MemoryThatRunsOutAtAnyPointGivesNoTable)
{
    // Fail each allocation in turn while a file of 300 keys is read, some
    // of them replaced: past the scan's 32, through the index's growth.
    // Whichever fails, there is no table: never a part of one.
    std::string file;
    for (int i = 0; i < 600; i++)
        file += "key " + std::to_string(i % 300) + "=" + std::string(static_cast<size_t>(i), 'v') + "\n";
    for (g_fail_at = 1;; g_fail_at++) {
        SCOPED_TRACE("allocation " + std::to_string(g_fail_at) + " fails");
        g_calls = 0;
        int error = 0;
        g_autoptr(settings_table) table = read_file(file, 4096, counting_realloc, &error);
        if (g_calls < g_fail_at) {
            ASSERT_NE(table, nullptr);
            EXPECT_EQ(error, 0);
            EXPECT_EQ(settings_table_size(table), 300U);
            break;
        }
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(error, ENOMEM);
    }
    EXPECT_GT(g_fail_at, 10) << "the table should need more allocations than were failed";
}

}  // namespace
