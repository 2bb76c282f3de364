#include "measurement_libraries.h"

#ifdef CAMAVG_LOAD_MEASUREMENT_LIBRARIES
#include <dlfcn.h>
#endif

namespace {

#ifdef CAMAVG_LOAD_MEASUREMENT_LIBRARIES
// Loads `soname` once and fills the table from its symbols; false with the reason when the
// library or one of its functions is missing.
template <typename Table, std::size_t N>
bool load(const char* soname, Table& table, const char* const (&names)[N], std::string& error) {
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
    __builtin_memcpy(&table, slots, sizeof table);
    return true;
}
#endif

}  // namespace

#ifdef CAMAVG_HAVE_TIFF
const TiffLibrary* tiff_library(std::string& error) {
#ifdef CAMAVG_LOAD_MEASUREMENT_LIBRARIES
    static TiffLibrary table;
    static std::string problem;
    static const bool loaded = [] {
        static const char* const names[] = {
            "TIFFClientOpen",        "TIFFClose",           "TIFFGetField",
            "TIFFGetFieldDefaulted", "TIFFMergeFieldInfo",  "TIFFOpen",
            "TIFFReadScanline",      "TIFFSetErrorHandler", "TIFFSetField",
            "TIFFSetWarningHandler", "TIFFWriteDirectory",  "TIFFWriteEncodedStrip",
        };
        return load(CAMAVG_LIBTIFF_SONAME, table, names, problem);
    }();
    if (!loaded) error = problem;
    return loaded ? &table : nullptr;
#else
    (void)error;
    static const TiffLibrary table = {
        ::TIFFClientOpen,        ::TIFFClose,           ::TIFFGetField,
        ::TIFFGetFieldDefaulted, ::TIFFMergeFieldInfo,  ::TIFFOpen,
        ::TIFFReadScanline,      ::TIFFSetErrorHandler, ::TIFFSetField,
        ::TIFFSetWarningHandler, ::TIFFWriteDirectory,  ::TIFFWriteEncodedStrip,
    };
    return &table;
#endif
}
#endif

#ifdef CAMAVG_HAVE_FITS
const FitsLibrary* fits_library(std::string& error) {
#ifdef CAMAVG_LOAD_MEASUREMENT_LIBRARIES
    static FitsLibrary table;
    static std::string problem;
    static const bool loaded = [] {
        static const char* const names[] = {
            "ffclos", "ffcrim", "ffdkopn", "ffgerr", "ffghadll", "ffgipr", "ffgky",
            "ffgpv",  "ffimem", "ffpkls",  "ffpky",  "ffplsw",   "ffppr",
        };
        return load(CAMAVG_LIBFITS_SONAME, table, names, problem);
    }();
    if (!loaded) error = problem;
    return loaded ? &table : nullptr;
#else
    (void)error;
    static const FitsLibrary table = {
        ::ffclos, ::ffcrim, ::ffdkopn, ::ffgerr, ::ffghadll, ::ffgipr, ::ffgky,
        ::ffgpv,  ::ffimem, ::ffpkls,  ::ffpky,  ::ffplsw,   ::ffppr,
    };
    return &table;
#endif
}
#endif
