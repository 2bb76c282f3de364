#include "measurement_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "measurement_libraries.h"
#include "output_file.h"

namespace {

#ifdef CAMAVG_HAVE_TIFF
constexpr bool HAVE_TIFF = true;
#else
constexpr bool HAVE_TIFF = false;
#endif
#ifdef CAMAVG_HAVE_FITS
constexpr bool HAVE_FITS = true;
#else
constexpr bool HAVE_FITS = false;
#endif

const FileFormatEntry FORMATS[] = {
    {FileFormat::png, "png", {".png"}, true},
    {FileFormat::tiff, "tiff", {".tif", ".tiff"}, HAVE_TIFF},
    {FileFormat::fits, "fits", {".fits", ".fit", ".fts"}, HAVE_FITS},
};

constexpr MetadataKey KEYS[] = {
    {"image", "CONTENT", "what the image holds"},
    {"unit", "BUNIT", "unit of the samples"},
    {"date_obs", "DATE-OBS", "UTC start of acquisition"},
    {"exposure_s", "EXPTIME", "[s] exposure time"},
    {"frames_averaged", "NCOMBINE", "frames averaged"},
    {"model", "INSTRUME", "camera model"},
    {"frames_asked", "NFRAMES", "frames asked for"},
    {"frames_timed_out", "NTIMEOUT", "frames that timed out and were left out"},
    {"shutter_register", "SHUTTER", "shutter register value"},
    {"gain_register", "GAINREG", "gain register value"},
    {"gain_db", "GAINDB", "[dB] camera gain setting, not e-/ADU"},
    {"bit_depth", "BITDEPTH", "bits a raw sample carries"},
    {"png_scale", "PNGSCALE", "the run's PNG holds this times the mean"},
    {"offset_x", "XORGSUBF", "[px] region's first column on the sensor"},
    {"offset_y", "YORGSUBF", "[px] region's first row on the sensor"},
    {"binning_x", "XBINNING", "sensor columns binned into one"},
    {"binning_y", "YBINNING", "sensor rows binned into one"},
    {"pixel_format", "PIXFMT", "the camera's GenICam pixel format"},
    {"cfa", "BAYERPAT", "colour filter of the raw samples, from row 0"},
    {"camera", "CAMERA", "camavg camera backend"},
    {"vendor", "VENDOR", "camera vendor"},
    {"serial", "SERIAL", "camera serial number"},
    {"software", "CREATOR", "software that wrote the file"},
    {"dark", "DARKFILE", "dark mean subtracted"},
    {"flat", "FLATFILE", "flat mean divided out"},
    {"combine", "COMBINE", "how the frames were combined per pixel"},
    {"clip_low", "LSIGMA", "sigma-clip: low threshold, in units of the scale"},
    {"clip_high", "HSIGMA", "sigma-clip: high threshold, in units of the scale"},
    {"clip_iterations", "CLIPITER", "sigma-clip: clipping passes at most"},
    {"reject_low", "NLOW", "minmax: lowest samples dropped per pixel"},
    {"reject_high", "NHIGH", "minmax: highest samples dropped per pixel"},
    {"rejected_samples", "NREJECT", "samples rejected, over all pixels"},
    {"noise_of", "NOISEOF", "the samples this noise is the spread of"},
};

const MetadataKey* key_named(std::string_view info_key) {
    for (const MetadataKey& key : KEYS) {
        if (info_key == key.info_key) return &key;
    }
    return nullptr;
}

// One item's value: text, or a number (integer where `integer`).
struct Value {
    const MetadataKey* key;
    std::string text;
    bool numeric = false;
    bool integer = false;
    double number = 0;
};

std::vector<Value> values_of(const Measurement& m) {
    std::vector<Value> values;
    const auto text = [&](const char* key, const std::string& v) {
        if (!v.empty()) values.push_back({key_named(key), v});
    };
    const auto number = [&](const char* key, double v, bool integer) {
        char formatted[40];
        std::snprintf(formatted, sizeof formatted, integer ? "%.0f" : "%.10g", v);
        values.push_back({key_named(key), formatted, true, integer, v});
    };
    text("image", m.content);
    text("unit", m.unit);
    text("date_obs", m.date_obs);
    if (m.exposure_s) number("exposure_s", *m.exposure_s, false);
    number("frames_averaged", static_cast<double>(m.frames_averaged), true);
    text("model", m.model);
    number("frames_asked", static_cast<double>(m.frames_asked), true);
    number("frames_timed_out", static_cast<double>(m.frames_timed_out), true);
    if (m.shutter_register) number("shutter_register", *m.shutter_register, true);
    if (m.gain_register) number("gain_register", *m.gain_register, true);
    if (m.gain_db) number("gain_db", *m.gain_db, false);
    number("bit_depth", m.bit_depth, true);
    number("png_scale", m.png_scale, true);
    number("offset_x", m.geometry.region.offset_x, true);
    number("offset_y", m.geometry.region.offset_y, true);
    number("binning_x", m.geometry.binning.horizontal, true);
    number("binning_y", m.geometry.binning.vertical, true);
    text("pixel_format", m.pixel_format);
    text("cfa", cfa_name(m.cfa));
    text("camera", m.camera);
    text("vendor", m.vendor);
    text("serial", m.serial);
    text("software", m.software);
    text("dark", m.dark);
    text("flat", m.flat);
    text("combine", m.combine);
    if (m.clip_low) number("clip_low", *m.clip_low, false);
    if (m.clip_high) number("clip_high", *m.clip_high, false);
    if (m.clip_iterations) number("clip_iterations", *m.clip_iterations, true);
    if (m.reject_low) number("reject_low", *m.reject_low, true);
    if (m.reject_high) number("reject_high", *m.reject_high, true);
    if (m.rejected_samples)
        number("rejected_samples", static_cast<double>(*m.rejected_samples), true);
    text("noise_of", m.noise_of);
    return values;
}

// ---- whole files from memory -----------------------------------------------------------

Stored store_failed(OutputFile& out, int error, const char* stage, const char* path) {
    discard_output(&out);
    return Stored::failure(std::string("camavg: ") + stage + " " + path, error);
}

}  // namespace

Stored store_bytes(const char* path, const std::uint8_t* data, std::size_t size,
                   StagedFiles* staging) {
    OutputFile out;
    if (!open_output(path, &out))
        return store_failed(out, out.error, "cannot open for writing", path);
    if (std::fwrite(data, 1, size, out.file) != size) {
        return store_failed(out, errno, "cannot write", path);
    }
    if (!finish_output(&out)) return store_failed(out, out.error, "cannot finish", path);
    if (staging != nullptr) {
        staging->add(out, path);
        return Stored{};
    }
    if (!commit_output(&out)) {
        if (out.error == 0) {
            discard_output(&out);
            return Stored{Stored::Outcome::abandoned, "", 0};
        }
        return store_failed(out, out.error, "cannot replace", path);
    }
    return Stored{};
}

namespace {

// The largest mean read back: 2^28 pixels, a gigabyte of floats.
[[maybe_unused]] constexpr std::uint64_t MAX_STORED_PIXELS = std::uint64_t{1} << 28;

[[maybe_unused]] std::optional<std::string> info_value(const std::string& text,
                                                       const std::string& key);
[[maybe_unused]] std::optional<int> to_int(const std::optional<std::string>& text);

// A library that cannot be loaded after the run's plan found it.
[[maybe_unused]] Stored library_lost(const std::string& problem, const std::string& path) {
    return Stored::failure("camavg: cannot write " + path + ": " + problem, 0);
}

// ---- TIFF ------------------------------------------------------------------------------
#ifdef CAMAVG_HAVE_TIFF

// A TIFF file built in memory (libtiff's client I/O), stored whole once complete. Grown
// without clearing: every byte up to `size` has been written.
struct MemoryTiff {
    std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::size_t position = 0;
    ~MemoryTiff() { std::free(bytes); }
};

tsize_t memory_read(thandle_t h, tdata_t data, tsize_t size) {
    auto& m = *static_cast<MemoryTiff*>(h);
    const std::size_t available = m.size - std::min(m.position, m.size);
    const std::size_t n = std::min(static_cast<std::size_t>(size), available);
    if (n > 0) std::memcpy(data, m.bytes + m.position, n);
    m.position += n;
    return static_cast<tsize_t>(n);
}

tsize_t memory_write(thandle_t h, tdata_t data, tsize_t size) {
    auto& m = *static_cast<MemoryTiff*>(h);
    const auto n = static_cast<std::size_t>(size);
    if (m.position + n > m.capacity) {
        const std::size_t capacity = std::max(2 * m.capacity, m.position + n);
        auto* grown = static_cast<std::uint8_t*>(std::realloc(m.bytes, capacity));
        if (grown == nullptr) return -1;
        m.bytes = grown;
        m.capacity = capacity;
    }
    if (m.position > m.size) std::memset(m.bytes + m.size, 0, m.position - m.size);
    std::memcpy(m.bytes + m.position, data, n);
    m.position += n;
    m.size = std::max(m.size, m.position);
    return size;
}

toff_t memory_seek(thandle_t h, toff_t offset, int whence) {
    auto& m = *static_cast<MemoryTiff*>(h);
    const std::size_t base = whence == SEEK_CUR ? m.position : whence == SEEK_END ? m.size : 0;
    m.position = base + static_cast<std::size_t>(offset);
    return m.position;
}

int memory_close(thandle_t) {
    return 0;
}

toff_t memory_size(thandle_t h) {
    return static_cast<MemoryTiff*>(h)->size;
}

int memory_map(thandle_t, tdata_t*, toff_t*) {
    return 0;
}

void memory_unmap(thandle_t, tdata_t, toff_t) {}

// ImageJ keeps its Info text in two private tags: the byte counts, then the data ("IJIJ"
// and each entry's four-letter type, as big-endian 32-bit words, then the text in UTF-16).
constexpr ttag_t IJ_METADATA_BYTE_COUNTS = 50838;
constexpr ttag_t IJ_METADATA = 50839;

const TIFFFieldInfo IMAGEJ_FIELDS[] = {
    {IJ_METADATA_BYTE_COUNTS, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_LONG, FIELD_CUSTOM, 1, 1,
     const_cast<char*>("IJMetadataByteCounts")},
    {IJ_METADATA, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_BYTE, FIELD_CUSTOM, 1, 1,
     const_cast<char*>("IJMetadata")},
};

void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The file is little-endian, so the words read "JIJI" and "ofni"; the text is UTF-16LE
// (metadata is ASCII apart from file names, whose bytes are taken as Latin-1).
std::vector<std::uint8_t> imagej_info(const std::string& info, std::uint32_t counts[2]) {
    std::vector<std::uint8_t> data;
    put_u32_le(data, 0x494A494Au);  // "IJIJ"
    put_u32_le(data, 0x696E666Fu);  // "info"
    put_u32_le(data, 1);
    counts[0] = static_cast<std::uint32_t>(data.size());
    for (const unsigned char c : info) {
        data.push_back(c);
        data.push_back(0);
    }
    counts[1] = static_cast<std::uint32_t>(2 * info.size());
    return data;
}

std::string tiff_date_time(const std::string& iso) {
    // "2026-12-31T09:20:00.123Z" -> "2026:12:31 09:20:00"
    if (iso.size() < 19) return "";
    std::string t = iso.substr(0, 19);
    t[4] = ':';
    t[7] = ':';
    t[10] = ' ';
    return t;
}

void tiff_quiet(const char*, const char*, va_list) {}

// Builds the TIFF in memory; "" or the stage that failed.
const char* build_tiff(const TiffLibrary& T, MemoryTiff& memory, const void* samples, int bits,
                       bool floating, const Measurement& m) {
    const auto width = static_cast<std::uint32_t>(m.geometry.width());
    const auto height = static_cast<std::uint32_t>(m.geometry.height());
    const std::size_t pixels = m.geometry.pixels();
    TIFF* tif = T.TIFFClientOpen("camavg", "wl", &memory, memory_read, memory_write, memory_seek,
                                 memory_close, memory_size, memory_map, memory_unmap);
    if (tif == nullptr) return "cannot start the TIFF";
    T.TIFFMergeFieldInfo(tif, IMAGEJ_FIELDS, 2);
    T.TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    T.TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    T.TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    T.TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    T.TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    T.TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    T.TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    T.TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    T.TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    // ImageJ's description, then the standard tags that have a place for our metadata.
    std::string description = "ImageJ=1.11a\nimages=1\n";
    if (floating) {
        const auto* f = static_cast<const float*>(samples);
        float lo = INFINITY, hi = -INFINITY;
        for (std::size_t k = 0; k < pixels; ++k) {
            if (std::isfinite(f[k])) {
                lo = std::min(lo, f[k]);
                hi = std::max(hi, f[k]);
            }
        }
        if (lo <= hi) {
            char range[80];
            std::snprintf(range, sizeof range, "min=%.9g\nmax=%.9g\n", lo, hi);
            description += range;
        }
    }
    T.TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
    if (!m.software.empty()) T.TIFFSetField(tif, TIFFTAG_SOFTWARE, m.software.c_str());
    const std::string when = tiff_date_time(m.date_obs);
    if (!when.empty()) T.TIFFSetField(tif, TIFFTAG_DATETIME, when.c_str());
    if (!m.vendor.empty()) T.TIFFSetField(tif, TIFFTAG_MAKE, m.vendor.c_str());
    if (!m.model.empty()) T.TIFFSetField(tif, TIFFTAG_MODEL, m.model.c_str());
    if (m.cfa != Cfa::none) {
        // TIFF/EP's colour filter tags: a 2 x 2 pattern, 0 red, 1 green, 2 blue.
        std::uint16_t dimensions[2] = {2, 2};
        std::uint8_t colours[4];
        const char* name = cfa_name(m.cfa);
        for (int k = 0; k < 4; ++k) colours[k] = name[k] == 'R' ? 0 : name[k] == 'G' ? 1 : 2;
        T.TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, dimensions);
        T.TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, colours);
    }
    std::uint32_t counts[2];
    const std::vector<std::uint8_t> info = imagej_info(metadata_text(m), counts);
    T.TIFFSetField(tif, IJ_METADATA_BYTE_COUNTS, std::uint32_t{2}, counts);
    T.TIFFSetField(tif, IJ_METADATA, static_cast<std::uint32_t>(info.size()), info.data());

    const tsize_t bytes = static_cast<tsize_t>(pixels * static_cast<std::size_t>(bits / 8));
    const bool written =
        T.TIFFWriteEncodedStrip(tif, 0, const_cast<void*>(samples), bytes) == bytes;
    const bool finished = written && T.TIFFWriteDirectory(tif) != 0;
    T.TIFFClose(tif);
    if (!written) return "cannot write the TIFF's samples";
    return finished ? "" : "cannot finish the TIFF";
}

Stored write_tiff(const std::string& path, const void* samples, int bits, bool floating,
                  const Measurement& m, StagedFiles* staging) {
    std::string problem;
    const TiffLibrary* library = tiff_library(problem);
    if (library == nullptr) return library_lost(problem, path);
    const TiffLibrary& T = *library;
    MemoryTiff memory;
    memory.capacity = m.geometry.pixels() * static_cast<std::size_t>(bits / 8) + 65536;
    memory.bytes = static_cast<std::uint8_t*>(std::malloc(memory.capacity));
    if (memory.bytes == nullptr) memory.capacity = 0;
    TIFFErrorHandler previous = T.TIFFSetErrorHandler(tiff_quiet);
    const char* failure = build_tiff(T, memory, samples, bits, floating, m);
    T.TIFFSetErrorHandler(previous);
    if (*failure != '\0') return Stored::failure(std::string("camavg: ") + failure + " " + path, 0);
    return store_bytes(path.c_str(), memory.bytes, memory.size, staging);
}

#endif  // CAMAVG_HAVE_TIFF

// ---- FITS ------------------------------------------------------------------------------
#ifdef CAMAVG_HAVE_FITS

Stored fits_failed(const FitsLibrary& F, int status, const char* stage, const std::string& path) {
    char text[FLEN_STATUS];
    F.fits_get_errstatus(status, text);
    return Stored::failure(std::string("camavg: ") + stage + " " + path + ": " + text, 0);
}

Stored write_fits(const std::string& path, int image_type, int data_type, const void* samples,
                  const Measurement& m, StagedFiles* staging) {
    std::string problem;
    const FitsLibrary* library = fits_library(problem);
    if (library == nullptr) return library_lost(problem, path);
    const FitsLibrary& F = *library;
    const std::size_t pixels = m.geometry.pixels();
    // The whole file at once, so that it is never moved: the header's blocks and the data's.
    std::size_t size = 2880 * (8 + (4 * pixels + 2879) / 2880);
    void* buffer = std::malloc(size);
    if (buffer == nullptr) return fits_failed(F, MEMORY_ALLOCATION, "cannot start", path);
    fitsfile* fits = nullptr;
    int status = 0;
    F.fits_create_memfile(&fits, &buffer, &size, 2880 * 16, std::realloc, &status);
    long axes[2] = {m.geometry.width(), m.geometry.height()};
    F.fits_create_img(fits, image_type, 2, axes, &status);
    for (const Value& v : values_of(m)) {
        char keyword[FLEN_KEYWORD];
        std::snprintf(keyword, sizeof keyword, "%s", v.key->fits_keyword);
        char comment[FLEN_COMMENT];
        std::snprintf(comment, sizeof comment, "%s", v.key->comment);
        if (v.integer) {
            LONGLONG n = static_cast<LONGLONG>(v.number);
            F.fits_write_key(fits, TLONGLONG, keyword, &n, comment, &status);
        } else if (v.numeric) {
            double d = v.number;
            F.fits_write_key(fits, TDOUBLE, keyword, &d, comment, &status);
        } else {
            F.fits_write_key_longstr(fits, keyword, v.text.c_str(), comment, &status);
        }
    }
    if (!m.dark.empty() || !m.flat.empty()) F.fits_write_key_longwarn(fits, &status);
    F.fits_write_img(fits, data_type, 1, static_cast<LONGLONG>(pixels), const_cast<void*>(samples),
                     &status);
    LONGLONG header_start = 0, data_start = 0, end = 0;
    F.fits_get_hduaddrll(fits, &header_start, &data_start, &end, &status);
    F.fits_close_file(fits, &status);
    if (status != 0) {
        std::free(buffer);
        return fits_failed(F, status, "cannot build the FITS file", path);
    }
    Stored stored = store_bytes(path.c_str(), static_cast<const std::uint8_t*>(buffer),
                                static_cast<std::size_t>(end), staging);
    std::free(buffer);
    return stored;
}

#endif  // CAMAVG_HAVE_FITS

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value of "key = value" in metadata text, if there.
std::optional<std::string> info_value(const std::string& text, const std::string& key) {
    const std::string prefix = key + " = ";
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, prefix.size(), prefix) == 0) {
            return text.substr(start + prefix.size(), end - start - prefix.size());
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<int> to_int(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    char* end = nullptr;
    const long v = std::strtol(text->c_str(), &end, 10);
    if (end == text->c_str() || *end != '\0') return std::nullopt;
    return static_cast<int>(v);
}

#ifdef CAMAVG_HAVE_TIFF
bool read_tiff_mean(const std::string& path, StoredMean& mean, std::string& error) {
    const TiffLibrary* library = tiff_library(error);
    if (library == nullptr) return false;
    const TiffLibrary& T = *library;
    TIFFErrorHandler previous_error = T.TIFFSetErrorHandler(tiff_quiet);
    TIFFErrorHandler previous_warning = T.TIFFSetWarningHandler(tiff_quiet);
    TIFF* tif = T.TIFFOpen(path.c_str(), "r");
    bool ok = false;
    if (tif == nullptr) {
        error = "cannot be read as TIFF";
    } else {
        std::uint32_t width = 0, height = 0;
        std::uint16_t bits = 0, format = SAMPLEFORMAT_UINT, spp = 1;
        T.TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        T.TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        T.TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        T.TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
        T.TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
        std::string info;
        std::uint32_t n = 0;
        const std::uint8_t* data = nullptr;
        if (T.TIFFGetField(tif, IJ_METADATA, &n, &data) && data != nullptr && n > 12) {
            for (std::uint32_t k = 12; k + 1 < n; k += 2)
                info.push_back(static_cast<char>(data[k]));
        }
        if (width == 0 || height == 0 || spp != 1) {
            error = "is not a single-channel image";
        } else if (std::uint64_t{width} * height > MAX_STORED_PIXELS) {
            error = "is larger than any frame camavg takes";
        } else if (bits != 32 || format != SAMPLEFORMAT_IEEEFP) {
            error = "is not a 32-bit float image";
        } else if (info_value(info, "image") != "mean") {
            error = "is not a mean stored by camavg";
        } else {
            mean.width = static_cast<int>(width);
            mean.height = static_cast<int>(height);
            mean.samples.resize(std::size_t{width} * height);
            ok = true;
            for (std::uint32_t row = 0; row < height && ok; ++row) {
                ok = T.TIFFReadScanline(tif, mean.samples.data() + std::size_t{row} * width, row,
                                        0) == 1;
            }
            if (!ok) error = "cannot be read: its samples are damaged";
            mean.shutter_register = to_int(info_value(info, "shutter_register"));
            mean.gain_register = to_int(info_value(info, "gain_register"));
            const auto x = to_int(info_value(info, "offset_x"));
            const auto y = to_int(info_value(info, "offset_y"));
            if (x && y) mean.region = Region{mean.width, mean.height, *x, *y};
            const auto bx = to_int(info_value(info, "binning_x"));
            const auto by = to_int(info_value(info, "binning_y"));
            if (bx && by) mean.binning = Binning{*bx, *by};
        }
        T.TIFFClose(tif);
    }
    T.TIFFSetErrorHandler(previous_error);
    T.TIFFSetWarningHandler(previous_warning);
    return ok;
}

#endif  // CAMAVG_HAVE_TIFF

#ifdef CAMAVG_HAVE_FITS
bool read_fits_mean(const std::string& path, StoredMean& mean, std::string& error) {
    const FitsLibrary* library = fits_library(error);
    if (library == nullptr) return false;
    const FitsLibrary& F = *library;
    fitsfile* fits = nullptr;
    int status = 0;
    // Opened as the file it names: cfitsio's extended file name syntax is not applied.
    if (F.fits_open_diskfile(&fits, path.c_str(), READONLY, &status) != 0 || fits == nullptr) {
        error = "cannot be read as FITS";
        return false;
    }
    int bitpix = 0, naxis = 0;
    long axes[3] = {0, 0, 0};
    F.fits_get_img_param(fits, 3, &bitpix, &naxis, axes, &status);
    char content[FLEN_VALUE] = "";
    int key_status = 0;
    F.fits_read_key(fits, TSTRING, "CONTENT", content, nullptr, &key_status);
    bool ok = false;
    if (status != 0 || naxis != 2 || axes[0] < 1 || axes[1] < 1) {
        error = "is not a two-dimensional image";
    } else if (static_cast<std::uint64_t>(axes[0]) * static_cast<std::uint64_t>(axes[1]) >
               MAX_STORED_PIXELS) {
        error = "is larger than any frame camavg takes";
    } else if (bitpix != FLOAT_IMG) {
        error = "is not a 32-bit float image";
    } else if (key_status != 0 || std::string(content) != "mean") {
        error = "is not a mean stored by camavg";
    } else {
        mean.width = static_cast<int>(axes[0]);
        mean.height = static_cast<int>(axes[1]);
        const std::size_t pixels =
            static_cast<std::size_t>(axes[0]) * static_cast<std::size_t>(axes[1]);
        mean.samples.resize(pixels);
        int any_null = 0;
        F.fits_read_img(fits, TFLOAT, 1, static_cast<LONGLONG>(pixels), nullptr,
                        mean.samples.data(), &any_null, &status);
        ok = status == 0;
        if (!ok) error = "cannot be read: its samples are damaged";
        std::optional<int> x, y, bx, by;
        for (auto [keyword, slot] :
             {std::pair{"SHUTTER", &mean.shutter_register},
              std::pair{"GAINREG", &mean.gain_register}, std::pair{"XORGSUBF", &x},
              std::pair{"YORGSUBF", &y}, std::pair{"XBINNING", &bx}, std::pair{"YBINNING", &by}}) {
            long v = 0;
            int s = 0;
            if (F.fits_read_key(fits, TLONG, keyword, &v, nullptr, &s) == 0)
                *slot = static_cast<int>(v);
        }
        if (x && y) mean.region = Region{mean.width, mean.height, *x, *y};
        if (bx && by) mean.binning = Binning{*bx, *by};
    }
    int close_status = 0;
    F.fits_close_file(fits, &close_status);
    return ok;
}
#endif  // CAMAVG_HAVE_FITS

}  // namespace

std::span<const FileFormatEntry> file_formats() {
    return FORMATS;
}

const FileFormatEntry* find_file_format(std::string_view name) {
    for (const FileFormatEntry& f : FORMATS) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

const FileFormatEntry* file_format_for(const std::string& path) {
    const std::string name = lower(path);
    for (const FileFormatEntry& f : FORMATS) {
        for (const std::string_view ext : f.extensions) {
            if (name.size() > ext.size() && name.ends_with(ext)) return &f;
        }
    }
    return nullptr;
}

std::span<const MetadataKey> metadata_keys() {
    return KEYS;
}

std::string metadata_text(const Measurement& m) {
    std::string text;
    for (const Value& v : values_of(m)) {
        text.append(v.key->info_key).append(" = ").append(v.text).append("\n");
    }
    return text;
}

namespace {

// Float samples (32-bit) or counts (16-bit unsigned) in the format. Callers check
// file_format_usable() first: a format not built here is a program error.
Stored write_samples(const std::string& path, FileFormat format, const void* samples,
                     std::size_t count, bool floating, const Measurement& m, StagedFiles* staging) {
    if (count != m.geometry.pixels()) {
        return Stored::failure("camavg: cannot write " + path + ": the samples are not of its size",
                               0);
    }
    if (format == FileFormat::fits) {
#ifdef CAMAVG_HAVE_FITS
        return floating ? write_fits(path, FLOAT_IMG, TFLOAT, samples, m, staging)
                        : write_fits(path, USHORT_IMG, TUSHORT, samples, m, staging);
#endif
    } else {
#ifdef CAMAVG_HAVE_TIFF
        return write_tiff(path, samples, floating ? 32 : 16, floating, m, staging);
#endif
    }
    return Stored::failure(std::string("camavg: this build cannot write ") +
                               (format == FileFormat::fits ? "FITS" : "TIFF"),
                           0);
}

}  // namespace

Stored write_measurement(const std::string& path, FileFormat format, std::span<const float> samples,
                         const Measurement& m, StagedFiles* staging) {
    return write_samples(path, format, samples.data(), samples.size(), true, m, staging);
}

Stored write_counts(const std::string& path, FileFormat format,
                    std::span<const std::uint16_t> samples, const Measurement& m,
                    StagedFiles* staging) {
    return write_samples(path, format, samples.data(), samples.size(), false, m, staging);
}

bool file_format_usable(FileFormat format, std::string& error) {
    switch (format) {
        case FileFormat::png:
            return true;
        case FileFormat::tiff:
#ifdef CAMAVG_HAVE_TIFF
            return tiff_library(error) != nullptr;
#else
            error = "this build cannot write TIFF";
            return false;
#endif
        case FileFormat::fits:
#ifdef CAMAVG_HAVE_FITS
            return fits_library(error) != nullptr;
#else
            error = "this build cannot write FITS";
            return false;
#endif
    }
    return false;
}

bool read_stored_mean(const std::string& path, StoredMean& mean, std::string& error) {
    const FileFormatEntry* format = file_format_for(path);
    if (format == nullptr || format->format == FileFormat::png) {
        error = "is not a TIFF (.tif, .tiff) or FITS (.fits, .fit, .fts) file";
        return false;
    }
    if (!format->built) {
        error = std::string("is ") + format->name + ", which this build cannot read";
        return false;
    }
#ifdef CAMAVG_HAVE_FITS
    if (format->format == FileFormat::fits) return read_fits_mean(path, mean, error);
#endif
#ifdef CAMAVG_HAVE_TIFF
    if (format->format == FileFormat::tiff) return read_tiff_mean(path, mean, error);
#endif
    error = "cannot be read";
    return false;
}
