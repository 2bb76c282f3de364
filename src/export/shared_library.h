// Loading a shared library when it is first needed and filling a table of its functions,
// so that runs that never use it do not map it (Linux; static builds link the functions).
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstring>
#include <string>

// Loads `soname` and fills `table`, a struct of N function pointers, from the symbols named
// in `names`, in order. false with the reason when the library or a function is missing.
template <typename Table, std::size_t N>
bool load_library_table(const char* soname, Table& table, const char* const (&names)[N],
                        std::string& error) {
    static_assert(sizeof(Table) == N * sizeof(void*), "one name per function");
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        error = std::string("cannot load ") + soname + ": " + dlerror();
        return false;
    }
    void* slots[N];
    for (std::size_t k = 0; k < N; ++k) {
        slots[k] = dlsym(library, names[k]);
        if (slots[k] == nullptr) {
            error = std::string(soname) + " has no " + names[k];
            return false;
        }
    }
    static_assert(sizeof slots == sizeof table);
    std::memcpy(static_cast<void*>(&table), slots, sizeof table);
    return true;
}
