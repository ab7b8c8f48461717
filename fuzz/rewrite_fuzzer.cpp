// SPDX-License-Identifier: MIT
// Feeds arbitrary files and settings through set's rewrite: reading the
// rewritten file with the library's reader must give the old file's
// settings with the one key set (or unset), and every line that does not
// set the key must stay, byte for byte and in order.  Any difference
// aborts.  The input is KEY, a line feed, VALUE (or, for unset, nothing),
// a NUL byte, and then the old file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rules/settings_rules.h"

namespace {

using Table = std::map<std::string, std::string>;

Table read_table(const std::string &bytes)
{
    g_autoptr(settings_table) table = table_of_bytes(bytes.data(), bytes.size());
    if (table == nullptr)
        abort();
    Table t;
    settings_table_foreach(
        table,
        [](void *user, const char *key, const char *value) { (*static_cast<Table *>(user))[key] = value; },
        &t);
    return t;
}

// The lines of BYTES that do not set KEY, as the library reads them.
std::vector<std::string> other_lines(const std::string &bytes, const std::string &key)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < bytes.size();) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos)
            end = bytes.size();
        const std::string line = bytes.substr(at, end - at);
        setting_span s;
        if (!(split_setting_line(line.data(), line.size(), &s) && std::string(s.key, s.key_len) == key))
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t lf = input.find('\n');
    const size_t nul = input.find('\0');
    if (lf == std::string::npos || nul == std::string::npos || nul < lf)
        return 0;
    const std::string key = input.substr(0, lf);
    const std::string value = input.substr(lf + 1, nul - lf - 1);
    const std::string old = input.substr(nul + 1);
    const bool unset = value.empty() && (size & 1) != 0;
    if (key_problem(key.c_str()) != nullptr || (!unset && value_problem(value.c_str()) != nullptr))
        return 0;

    g_autoptr(GByteArray) before = g_byte_array_new();
    g_byte_array_append(before, reinterpret_cast<const guint8 *>(old.data()), static_cast<guint>(old.size()));
    gboolean found = FALSE;
    g_autoptr(GByteArray) after = rewritten(before, key.c_str(), unset ? nullptr : value.c_str(), &found);
    const std::string rewritten_bytes(reinterpret_cast<const char *>(after->data), after->len);

    Table expected = read_table(old);
    const size_t n_lines = other_lines(old, "\n").size(); /* no line sets a key with a line feed */
    if (bool(found) != (other_lines(old, key).size() < n_lines))
        abort();
    if (unset)
        expected.erase(key);
    else
        expected[key] = value;
    if (read_table(rewritten_bytes) != expected)
        abort();
    // Every other line, in order; a last line without a line feed may gain
    // one before the line set is added after it.
    const std::vector<std::string> was = other_lines(old, key), now = other_lines(rewritten_bytes, key);
    if (now.size() < was.size())
        abort();
    for (size_t i = 0; i < was.size(); i++)
        if (now[i] != was[i])
            abort();
    return 0;
}
