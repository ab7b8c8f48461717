// SPDX-License-Identifier: MIT
// Loading the settings: the library's dlopen/dlclose cycle against the
// baseline's, and the peers reading the same file.
#include <dlfcn.h>

#include "registry.h"
#include "subjects.h"

void BM_LoadLibrary(benchmark::State &state)
{
    const long lines = state.range(0);
    point_app_at(self_app(), lines);
    if (!library_serves(lines)) {
        state.SkipWithError("the library does not serve the settings");
        return;
    }
    for (auto _ : state) {
        void *handle = dlopen(ZUBENCH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        dlclose(handle);
    }
    state.SetItemsProcessed(state.iterations() * lines);
}

void BM_LoadBaseline(benchmark::State &state)
{
    for (auto _ : state) {
        void *handle = dlopen(ZUBENCH_NOOP, RTLD_NOW | RTLD_LOCAL);
        dlclose(handle);
    }
}

// A peer's benchmark: READ must give every line of the file as a setting.
static void peer(benchmark::State &state, long (*read)(const std::string &), bool with_group)
{
    const long lines = state.range(0);
    const std::string path = conf_file(lines, with_group);
    for (auto _ : state) {
        if (read(path) != lines) {
            state.SkipWithError("the peer lost settings");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * lines);
}

void BM_GKeyFile(benchmark::State &state)
{
    peer(state, gkeyfile_read, true);
}

void BM_Inih(benchmark::State &state)
{
    peer(state, inih_read, false);
}
