// SPDX-License-Identifier: MIT
// What is measured: the generated settings files, the library and the
// baseline library loaded at run time, and the peers (GKeyFile, inih)
// reading the same settings.
#ifndef ZUBENCH_SUBJECTS_H
#define ZUBENCH_SUBJECTS_H

#include <glib.h>

#include <string>

// The I-th generated setting, as the files hold it (the value in quotes).
std::string setting_key(long i);
std::string setting_value(long i);

// The file of LINES generated settings; WITH_GROUP: GKeyFile's form.
std::string conf_file(long lines, bool with_group = false);
void write_conf_files(long lines);

// The mean bytes of key and value of the settings of that file.
double settings_bytes(long lines);

// Two files of settings with the same values: in one all keys collide,
// in the other not.
struct Collisions {
    std::string colliding;
    std::string ordinary;
    std::string last_colliding_key;
    std::string last_value;
};
// Keys whose home place the table's fast hash would share, were its key
// the one given here in advance, against as many others.
Collisions write_known_key_collision_files();

// Writes BODY to the benchmark's file NAME; its path.
std::string write_bench_file(const std::string &name, const std::string &body);

// The file of LINES lines that set 33 keys again and again, each line a
// setting of the same size as the generated files'.
std::string repeated_keys_file(long lines);

// The application name of this process, as the library takes it.
std::string self_app();

// Makes APP's package.conf a link to PATH.
void point_app_at(const std::string &app, const std::string &path);

using GetFn = int (*)(const char *, char **);

// A library loaded with dlopen; GET is its lookup, or NULL.
struct Loaded {
    void *handle = nullptr;
    GetFn get = nullptr;
};
Loaded load_library();
void unload(Loaded &loaded);

// Whether the library, loaded now, gives VALUE for KEY.
bool library_serves(const std::string &key, const std::string &value);

// A hash table of copied keys and values, as an application would keep them.
GHashTable *copied_strings_table();

// The peers read PATH into a table of copied strings and free it; each
// returns the number of settings read, or -1.
long gkeyfile_read(const std::string &path);
long inih_read(const std::string &path);

#endif
