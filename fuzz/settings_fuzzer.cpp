// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes through the code that reads package.conf and checks
// the table it builds against a model of the line rules written plainly
// here, apart from the library's code.  Any difference aborts.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <map>
#include <string>

#include "zupackage-testing.h"

namespace {

using Table = std::map<std::string, std::string>;

// The rules: lines end at line feeds; a line ends at its first NUL; a line
// without '=' gives nothing; the key is what comes before the first '=',
// the value what follows it, less every quote at either end; the last
// occurrence of a key wins.
Table model(const std::string &file)
{
    Table table;
    size_t start = 0;
    while (start < file.size()) {
        size_t end = file.find('\n', start);
        if (end == std::string::npos)
            end = file.size();
        std::string line = file.substr(start, end - start);
        start = end + 1;

        line = line.substr(0, line.find('\0'));
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value = line.substr(eq + 1);
        size_t first = value.find_first_not_of("\"'");
        if (first == std::string::npos)
            value.clear();
        else
            value = value.substr(first, value.find_last_not_of("\"'") - first + 1);
        table[line.substr(0, eq)] = value;
    }
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string file(reinterpret_cast<const char *>(data), size);
    // Vary the size the file claims and the reads with the input, down to
    // one byte, so that lines fall across reads and the block grows, or is
    // compacted; 0 is a size not known.
    const gsize hint = size % 5 == 0 ? 0 : 1 + (size * 7) % 97;
    memory_source memory = {reinterpret_cast<const char *>(data), size,
                            size % 3 == 0 ? 0 : 1 + (size * 13) % 31, FALSE};
    const settings_source source = memory_source_of(&memory);
    int read_error = -1;
    g_autoptr(settings_table) table = settings_table_read(&source, size % 7 == 0 ? size : hint, &read_error);
    if (table == nullptr || read_error != 0)
        abort();

    const Table expected = model(file);
    if (settings_table_size(table) != expected.size())
        abort();
    for (const auto &[key, value] : expected) {
        const char *stored = settings_table_get(table, key.c_str());
        if (stored == nullptr || value != stored)
            abort();
    }
    return 0;
}
