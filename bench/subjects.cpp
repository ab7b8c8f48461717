// SPDX-License-Identifier: MIT
// The settings files, the libraries loaded at run time, and the peers.
#include "subjects.h"

#include <dlfcn.h>
#include <errno.h>
#include <ini.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sandbox.h"
#include "zupackage-testing.h"

namespace {

// Generates settings files under one directory, links an application's package.conf to one of
// them, and reads such files through the library loaded with dlopen, through GKeyFile and through
// inih. conf_file only builds a path, so write_conf_files must have run for that number of lines
// before a reader is given it. The two peers fill a table from copied_strings_table and return its
// size, which counts distinct keys.
const std::string kPackages = "/usr/local/packages";
const std::string kFiles = kPackages + "/.bench-files";

// A failed dlopen leaves both members null, while a missing symbol leaves the handle set and get
// null. Test get, not the handle, before a lookup.
Loaded load(const char *path, const char *symbol)
{
    Loaded l;
    l.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (l.handle != nullptr)
        l.get = reinterpret_cast<GetFn>(dlsym(l.handle, symbol));
    return l;
}

// Replacing frees the old key and value, so the last line for a key wins. The strings are copied
// because inih reuses its buffers, and returning 1 tells it to go on.
int inih_store(void *user, const char *, const char *name, const char *value)
{
    g_hash_table_replace(static_cast<GHashTable *>(user), g_strdup(name), g_strdup(value));
    return 1;
}

}  // namespace

std::string setting_key(long i)
{
    return "KEY_" + std::to_string(i);
}

std::string setting_value(long i)
{
    return "value number " + std::to_string(i) + " with some text";
}

std::string conf_file(long lines, bool with_group)
{
    return kFiles + "/" + std::to_string(lines) + (with_group ? "-group.ini" : ".conf");
}

void write_conf_files(long lines)
{
    std::string body;
    // A line takes 36 bytes plus the digits of its index twice: 38 for KEY_0, 48 for a six-digit
    // index, so body does not regrow up to a million lines.
    body.reserve(static_cast<size_t>(lines) * 48);
    for (long i = 0; i < lines; i++)
        body += setting_key(i) + "=\"" + setting_value(i) + "\"\n";
    sandbox::write_file(conf_file(lines), body);
    sandbox::write_file(conf_file(lines, true), "[package]\n" + body);
}

double settings_bytes(long lines)
{
    double total = 0;
    for (long i = 0; i < lines; i++)
        total += static_cast<double>(setting_key(i).size() + setting_value(i).size());
    return total / static_cast<double>(lines);
}

// Keeps a numbered key only if its hash shifted right by 64 - 13 = 51 bits is 0. Both kinds of key
// are 32 characters long (8 + 24 and 9 + 23) and share their values, so the two files have the
// same size and differ only in their keys.
Collisions write_known_key_collision_files()
{
    // 4096 keys with the same top 13 bits under the key {1, 2}: all in one
    // home place of the index that 4096 keys have.  Found by trying
    // numbered keys, about 8192 tries each.
    const guint64 known[2] = {1, 2};
    constexpr int kKeys = 4096;
    constexpr int kBits = 13;
    std::string colliding, ordinary;
    Collisions c;
    long tried = 0;
    for (int found = 0; found < kKeys; tried++) {
        char key[40];
        std::snprintf(key, sizeof key, "COLLIDE_%024ld", tried);
        if (settings_fast_hash(known, key, std::strlen(key)) >> (64 - kBits) != 0)
            continue;
        char other[40];
        std::snprintf(other, sizeof other, "ORDINARY_%023d", found);
        c.last_value = "value " + std::to_string(found);
        colliding += std::string(key) + "=" + c.last_value + "\n";
        ordinary += std::string(other) + "=" + c.last_value + "\n";
        // Ends up as the key of the last line, which goes with "value 4095".
        c.last_colliding_key = key;
        found++;
    }
    c.colliding = kFiles + "/known-key-colliding.conf";
    c.ordinary = kFiles + "/known-key-ordinary.conf";
    sandbox::write_file(c.colliding, colliding);
    sandbox::write_file(c.ordinary, ordinary);
    return c;
}

std::string write_bench_file(const std::string &name, const std::string &body)
{
    const std::string path = kFiles + "/" + name;
    sandbox::write_file(path, body);
    return path;
}

std::string repeated_keys_file(long lines)
{
    std::string body;
    body.reserve(static_cast<size_t>(lines) * 48);
    for (long i = 0; i < lines; i++)
        body += setting_key(i % 33) + "=\"" + setting_value(i) + "\"\n";
    return write_bench_file("repeated-" + std::to_string(lines) + ".conf", body);
}

std::string self_app()
{
    return program_invocation_short_name; /* argv[0]'s last component */
}

void point_app_at(const std::string &app, const std::string &path)
{
    const std::string dir = kPackages + "/" + app;
    sandbox::make_dirs(dir);
    const std::string link = dir + "/package.conf";
    // symlink fails if the name exists, so an earlier link has to go first.
    unlink(link.c_str());
    if (symlink(path.c_str(), link.c_str()) != 0)
        perror(link.c_str());
}

Loaded load_library()
{
    return load(ZUBENCH_LIBRARY, "zu_package_get");
}

void unload(Loaded &loaded)
{
    if (loaded.handle != nullptr)
        dlclose(loaded.handle);
    loaded = Loaded();
}

bool library_serves(const std::string &key, const std::string &want)
{
    Loaded l = load_library();
    char *value = nullptr;
    // The value is compared before unload, as it may point into the library's own memory.
    const bool ok = l.get != nullptr && l.get(key.c_str(), &value) && want == value;
    unload(l);
    return ok;
}

GHashTable *copied_strings_table()
{
    return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
}

// A file that parses but has no package group leaves n_keys at 0, so the result is 0 and not -1.
long gkeyfile_read(const std::string &path)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autoptr(GHashTable) table = copied_strings_table();
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr))
        return -1;
    gsize n_keys = 0;
    g_auto(GStrv) keys = g_key_file_get_keys(file, "package", &n_keys, nullptr);
    for (gsize i = 0; i < n_keys; i++)
        g_hash_table_replace(table, g_strdup(keys[i]),
                             g_key_file_get_value(file, "package", keys[i], nullptr));
    return g_hash_table_size(table);
}

long inih_read(const std::string &path)
{
    g_autoptr(GHashTable) table = copied_strings_table();
    if (ini_parse(path.c_str(), inih_store, table) != 0)
        return -1;
    return g_hash_table_size(table);
}
