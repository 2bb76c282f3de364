// libtiff and cfitsio, reached through one table each. Where CAMAVG_LOAD_MEASUREMENT_LIBRARIES
// is set (Linux), the libraries are loaded when a run first needs one: linked outright they
// would be mapped into every run, cfitsio with libcurl and its TLS and Kerberos stack, about
// 6 MiB that a PNG run never uses. Elsewhere (the static Windows build) the tables hold the
// linked functions.
#pragma once

#include <string>

#ifdef CAMAVG_HAVE_TIFF
#include <tiffio.h>

struct TiffLibrary {
    decltype(&::TIFFClientOpen) TIFFClientOpen;
    decltype(&::TIFFClose) TIFFClose;
    decltype(&::TIFFFieldDataType) TIFFFieldDataType;
    decltype(&::TIFFFieldWithTag) TIFFFieldWithTag;
    decltype(&::TIFFGetField) TIFFGetField;
    decltype(&::TIFFGetFieldDefaulted) TIFFGetFieldDefaulted;
    decltype(&::TIFFIsTiled) TIFFIsTiled;
    decltype(&::TIFFMergeFieldInfo) TIFFMergeFieldInfo;
    decltype(&::TIFFNumberOfDirectories) TIFFNumberOfDirectories;
    decltype(&::TIFFOpen) TIFFOpen;
    decltype(&::TIFFReadScanline) TIFFReadScanline;
    decltype(&::TIFFSetErrorHandler) TIFFSetErrorHandler;
    decltype(&::TIFFSetField) TIFFSetField;
    decltype(&::TIFFSetWarningHandler) TIFFSetWarningHandler;
    decltype(&::TIFFWriteDirectory) TIFFWriteDirectory;
    decltype(&::TIFFWriteEncodedStrip) TIFFWriteEncodedStrip;
};

// The table, loading the library on first use; nullptr with the reason when it cannot be.
const TiffLibrary* tiff_library(std::string& error);
#endif

#ifdef CAMAVG_HAVE_FITS
#include <fitsio.h>

// Named by cfitsio's short names, which its long names (fits_create_img ...) stand for.
struct FitsLibrary {
    decltype(&::ffclos) ffclos;
    decltype(&::ffcrim) ffcrim;
    decltype(&::ffgerr) ffgerr;
    decltype(&::ffghadll) ffghadll;
    decltype(&::ffgipr) ffgipr;
    decltype(&::ffgkey) ffgkey;
    decltype(&::ffgky) ffgky;
    decltype(&::ffgpv) ffgpv;
    decltype(&::ffimem) ffimem;
    decltype(&::ffomem) ffomem;
    decltype(&::ffpkls) ffpkls;
    decltype(&::ffpky) ffpky;
    decltype(&::ffplsw) ffplsw;
    decltype(&::ffppr) ffppr;
};

const FitsLibrary* fits_library(std::string& error);
#endif
