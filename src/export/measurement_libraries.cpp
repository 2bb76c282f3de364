#include "measurement_libraries.h"

#ifdef CAMAVG_LOAD_MEASUREMENT_LIBRARIES
#include "shared_library.h"
#endif

#ifdef CAMAVG_HAVE_TIFF
const TiffLibrary* tiff_library(std::string& error) {
#ifdef CAMAVG_LOAD_MEASUREMENT_LIBRARIES
    static TiffLibrary table;
    static std::string problem;
    static const bool loaded = [] {
        static const char* const names[] = {
            "TIFFClientOpen",
            "TIFFClose",
            "TIFFFieldDataType",
            "TIFFFieldWithTag",
            "TIFFGetField",
            "TIFFGetFieldDefaulted",
            "TIFFIsTiled",
            "TIFFMergeFieldInfo",
            "TIFFNumberOfDirectories",
            "TIFFOpen",
            "TIFFReadScanline",
            "TIFFSetErrorHandler",
            "TIFFSetField",
            "TIFFSetWarningHandler",
            "TIFFWriteDirectory",
            "TIFFWriteEncodedStrip",
        };
        return load_library_table(CAMAVG_LIBTIFF_SONAME, table, names, problem);
    }();
    if (!loaded) error = problem;
    return loaded ? &table : nullptr;
#else
    (void)error;
    static const TiffLibrary table = {
        ::TIFFClientOpen,
        ::TIFFClose,
        ::TIFFFieldDataType,
        ::TIFFFieldWithTag,
        ::TIFFGetField,
        ::TIFFGetFieldDefaulted,
        ::TIFFIsTiled,
        ::TIFFMergeFieldInfo,
        ::TIFFNumberOfDirectories,
        ::TIFFOpen,
        ::TIFFReadScanline,
        ::TIFFSetErrorHandler,
        ::TIFFSetField,
        ::TIFFSetWarningHandler,
        ::TIFFWriteDirectory,
        ::TIFFWriteEncodedStrip,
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
            "ffclos", "ffcrim", "ffgerr", "ffghadll", "ffgipr", "ffgkey", "ffgky",
            "ffgpv",  "ffimem", "ffomem", "ffpkls",   "ffpky",  "ffplsw", "ffppr",
        };
        return load_library_table(CAMAVG_LIBFITS_SONAME, table, names, problem);
    }();
    if (!loaded) error = problem;
    return loaded ? &table : nullptr;
#else
    (void)error;
    static const FitsLibrary table = {
        ::ffclos, ::ffcrim, ::ffgerr, ::ffghadll, ::ffgipr, ::ffgkey, ::ffgky,
        ::ffgpv,  ::ffimem, ::ffomem, ::ffpkls,   ::ffpky,  ::ffplsw, ::ffppr,
    };
    return &table;
#endif
}
#endif
