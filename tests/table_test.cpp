// SPDX-License-Identifier: MIT
// The settings table on its own: its hash, growth, replacement, compaction,
// lookups of absent keys, and memory that runs out at any allocation.
#include <gtest/gtest.h>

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

bool put(settings_table *table, const std::string &key, const std::string &value)
{
    return settings_table_put(table, key.data(), key.size(), value.data(), value.size());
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
    g_autoptr(settings_table) table = settings_table_new(0);
    ASSERT_NE(table, nullptr);
    expect_lookups(table, {});
    EXPECT_EQ(settings_table_get(table, ""), nullptr);

    Table expect;
    for (int i = 0; i < 20000; i++) {
        // Keys of every length up to a few hundred bytes, the empty key and
        // bytes above 0x7f among them.
        std::string key = i == 0 ? "" : std::to_string(i) + std::string(static_cast<size_t>(i % 300), '\xe9');
        std::string value = i % 7 == 0 ? "" : "value " + std::to_string(i * 3);
        ASSERT_TRUE(put(table, key, value));
        expect[key] = value;
        if (i == 5 || i == 100 || i == 5000)
            expect_lookups(table, expect);
    }
    expect_lookups(table, expect);
}

TEST(SettingsTable, ALaterPutOfAKeyReplacesItsValue)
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
        g_autoptr(settings_table) table = settings_table_new(0);
        for (const auto &[key, value] : c.puts)
            ASSERT_TRUE(put(table, key, value));
        expect_lookups(table, c.expect);
    }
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

TEST(SettingsTable, ASettingReplacedAgainAndAgainKeepsOneCopy)
{
    g_calls = g_fail_at = 0;
    g_largest = 0;
    g_autoptr(settings_table) table = settings_table_new_with(0, counting_realloc);
    for (int i = 0; i < 100000; i++) {
        ASSERT_TRUE(put(table, "k", std::string(static_cast<size_t>(i % 97), 'v')));
        if (i % 10 == 0) {
            ASSERT_TRUE(put(table, "other" + std::to_string(i / 10 % 50), "x"));
        }
    }
    expect_lookups(table, [] {
        Table t = {{"k", std::string(99999 % 97, 'v')}};
        for (int i = 0; i < 50; i++)
            t["other" + std::to_string(i)] = "x";
        return t;
    }());
    // About 10 MB were stored in all; the live settings take a few hundred
    // bytes, and replaced ones are reclaimed as the arena fills.
    EXPECT_LE(g_largest, 4096U);
}

TEST(SettingsTable, MemoryThatRunsOutLeavesTheTableAsItWas)
{
    // Fail each allocation in turn, while a table grows to 300 keys and has
    // some replaced: the put that could not have memory says so and changes
    // nothing, and the table goes on working.
    for (g_fail_at = 1; g_fail_at < 40; g_fail_at++) {
        SCOPED_TRACE("allocation " + std::to_string(g_fail_at) + " fails");
        g_calls = 0;
        g_autoptr(settings_table) table = settings_table_new_with(0, counting_realloc);
        if (table == nullptr) {
            EXPECT_LE(g_fail_at, 3);
            EXPECT_EQ(errno, ENOMEM);
            continue;
        }
        Table expect;
        int refused = 0;
        for (int i = 0; i < 600; i++) {
            const std::string key = "key " + std::to_string(i % 300);
            const std::string value = std::string(static_cast<size_t>(i), 'v');
            if (put(table, key, value)) {
                expect[key] = value;
            } else {
                EXPECT_EQ(errno, ENOMEM);
                refused++;
                expect_lookups(table, expect);
            }
        }
        EXPECT_LE(refused, 1);
        expect_lookups(table, expect);
    }
    EXPECT_GT(g_calls, 10) << "the table should need more allocations than were failed";
}

}  // namespace
