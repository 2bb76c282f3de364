#include "measurement_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "input_file.h"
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
    const Stored abandoned{Stored::Outcome::abandoned, "", 0};
    if (!open_output(path, &out)) {
        if (out.error == 0) return abandoned;  // while the open waited
        return store_failed(out, out.error, "cannot open for writing", path);
    }
    if (!write_output(&out, data, size)) {
        if (out.error == 0) {  // abandoned while a write into a FIFO waited
            discard_output(&out);
            return abandoned;
        }
        return store_failed(out, out.error, "cannot write", path);
    }
    if (!finish_output(&out)) {
        if (output_abandoned(&out)) {
            discard_output(&out);
            return abandoned;
        }
        return store_failed(out, out.error, "cannot finish", path);
    }
    if (staging != nullptr) {
        staging->add(out, path);
        return Stored{};
    }
    if (!commit_output(&out)) {
        if (out.error == 0) {
            discard_output(&out);
            return Stored{Stored::Outcome::abandoned, "", 0};
        }
        return store_failed(
            out, out.error,
            out.moved ? "the file is in place, but cannot flush the folder of" : "cannot replace",
            path);
    }
    return Stored{};
}

namespace {

// The largest mean read back: 2^28 pixels, a gigabyte of floats.
[[maybe_unused]] constexpr std::uint64_t MAX_STORED_PIXELS = std::uint64_t{1} << 28;

[[maybe_unused]] std::optional<std::string> info_value(const std::string& text,
                                                       const std::string& key);
[[maybe_unused]] bool to_int(const std::optional<std::string>& text, std::optional<int>& value);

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

// Reading, seeking and the size, for a file built in memory (MemoryTiff) and for one read
// from memory (MemoryInput) alike.
template <typename Memory>
tsize_t memory_read(thandle_t h, tdata_t data, tsize_t size) {
    auto& m = *static_cast<Memory*>(h);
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

template <typename Memory>
toff_t memory_seek(thandle_t h, toff_t offset, int whence) {
    auto& m = *static_cast<Memory*>(h);
    const std::size_t base = whence == SEEK_CUR ? m.position : whence == SEEK_END ? m.size : 0;
    m.position = base + static_cast<std::size_t>(offset);
    return m.position;
}

int memory_close(thandle_t) {
    return 0;
}

template <typename Memory>
toff_t memory_size(thandle_t h) {
    return static_cast<Memory*>(h)->size;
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
    TIFF* tif = T.TIFFClientOpen("camavg", "wl", &memory, memory_read<MemoryTiff>, memory_write,
                                 memory_seek<MemoryTiff>, memory_close, memory_size<MemoryTiff>,
                                 memory_map, memory_unmap);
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

// A register's value in metadata text: absent (nullopt), or a whole number in int's range.
// false when the key is there with anything else: such a file is no mean camavg stored.
bool to_int(const std::optional<std::string>& text, std::optional<int>& value) {
    value.reset();
    if (!text) return true;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text->c_str(), &end, 10);
    if (end == text->c_str() || *end != '\0' || errno == ERANGE ||
        v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

// Whole numbers of a mean's metadata (registers, offsets, binning), each left empty where the
// file has none; false with the reason when one is there but no whole number in int's range.
[[maybe_unused]] bool read_whole_numbers(
    const std::function<std::optional<std::string>(const char*)>& text_of,
    std::initializer_list<std::pair<const char*, std::optional<int>*>> keys, std::string& error) {
    for (const auto& [key, slot] : keys) {
        const std::optional<std::string> text = text_of(key);
        if (!to_int(text, *slot)) {
            // The first two are the shutter and gain registers.
            const bool register_value =
                slot == keys.begin()[0].second || slot == keys.begin()[1].second;
            error = std::string("has ") + key + " = " + *text + ", which is no " +
                    (register_value ? "register value" : "whole number");
            return false;
        }
    }
    return true;
}

#ifdef CAMAVG_HAVE_TIFF
// A file read whole, as libtiff's client I/O reads it.
struct MemoryInput {
    const std::uint8_t* bytes;
    std::size_t size;
    std::size_t position;
};

tsize_t input_write(thandle_t, tdata_t, tsize_t) {
    return -1;
}

// ImageJ's Info text from its two tags: a header ("IJIJ", then each entry's four-letter type
// and count, 32-bit words) and the entries' data, each block's size in the byte counts;
// words and UTF-16 text in the file's byte order. "" when there is none.
std::string imagej_info_text(const std::uint8_t* data, std::uint32_t size,
                             const std::uint32_t* counts, std::uint32_t blocks, bool big_endian) {
    const auto word = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= std::uint32_t{data[at + static_cast<std::size_t>(i)]}
                 << (big_endian ? 8 * (3 - i) : 8 * i);
        }
        return v;
    };
    if (data == nullptr || counts == nullptr || blocks < 2 || counts[0] < 4 || counts[0] > size ||
        word(0) != 0x494A494Au) {
        return "";
    }
    std::size_t offset = counts[0];
    std::uint32_t block = 1;
    for (std::size_t entry = 4; entry + 8 <= counts[0]; entry += 8) {
        const std::uint32_t type = word(entry);
        const std::uint32_t entries = word(entry + 4);
        for (std::uint32_t k = 0; k < entries; ++k, ++block) {
            if (block >= blocks || counts[block] > size - offset) return "";
            if (type == 0x696E666Fu && k == 0) {  // "info"
                std::string text;
                for (std::size_t c = offset; c + 1 < offset + counts[block]; c += 2) {
                    const std::uint8_t high = big_endian ? data[c] : data[c + 1];
                    const std::uint8_t low = big_endian ? data[c + 1] : data[c];
                    text.push_back(high == 0 ? static_cast<char>(low) : '?');
                }
                return text;
            }
            offset += counts[block];
        }
    }
    return "";
}

bool parse_tiff_mean(const std::uint8_t* bytes, std::size_t size, StoredMean& mean,
                     std::string& error) {
    const TiffLibrary* library = tiff_library(error);
    if (library == nullptr) return false;
    const TiffLibrary& T = *library;
    TIFFErrorHandler previous_error = T.TIFFSetErrorHandler(tiff_quiet);
    TIFFErrorHandler previous_warning = T.TIFFSetWarningHandler(tiff_quiet);
    MemoryInput input{bytes, size, 0};
    TIFF* tif = T.TIFFClientOpen("mean", "rm", &input, memory_read<MemoryInput>, input_write,
                                 memory_seek<MemoryInput>, memory_close, memory_size<MemoryInput>,
                                 memory_map, memory_unmap);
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
        // libtiff hands tags it does not know over in the type the file gives them: only
        // bytes and 32-bit counts are read as such. (The type is the file's number, which
        // need not be one that TIFFDataType names.)
        const auto of_type = [&](ttag_t tag, std::initializer_list<int> types) {
            const TIFFField* field = T.TIFFFieldWithTag(tif, tag);
            if (field == nullptr) return false;
            const int type = static_cast<int>(T.TIFFFieldDataType(field));
            return std::find(types.begin(), types.end(), type) != types.end();
        };
        std::uint32_t n = 0, blocks = 0;
        const std::uint8_t* data = nullptr;
        const std::uint32_t* counts = nullptr;
        if (!of_type(IJ_METADATA, {TIFF_BYTE, TIFF_UNDEFINED}) ||
            !T.TIFFGetField(tif, IJ_METADATA, &n, &data)) {
            data = nullptr;
        }
        if (!of_type(IJ_METADATA_BYTE_COUNTS, {TIFF_LONG}) ||
            !T.TIFFGetField(tif, IJ_METADATA_BYTE_COUNTS, &blocks, &counts)) {
            counts = nullptr;
        }
        const bool big_endian = size >= 2 && bytes[0] == 'M' && bytes[1] == 'M';
        const std::string info = imagej_info_text(data, n, counts, blocks, big_endian);
        const tdir_t pages = T.TIFFNumberOfDirectories(tif);
        std::optional<int> x, y, bx, by;
        if (width == 0 || height == 0 || spp != 1) {
            error = "is not a single-channel image";
        } else if (std::uint64_t{width} * height > MAX_STORED_PIXELS) {
            error = "is larger than any frame camavg takes";
        } else if (bits != 32 || format != SAMPLEFORMAT_IEEEFP) {
            error = "is not a 32-bit float image";
        } else if (T.TIFFIsTiled(tif)) {
            error = "is a tiled TIFF, which is not supported";
        } else if (pages != 1) {
            error = "has " + std::to_string(pages) + " pages: a mean is a single image";
        } else if (info_value(info, "image") != "mean") {
            error = "is not a mean stored by camavg";
        } else if (read_whole_numbers([&](const char* key) { return info_value(info, key); },
                                      {{"shutter_register", &mean.shutter_register},
                                       {"gain_register", &mean.gain_register},
                                       {"offset_x", &x},
                                       {"offset_y", &y},
                                       {"binning_x", &bx},
                                       {"binning_y", &by}},
                                      error)) {
            mean.width = static_cast<int>(width);
            mean.height = static_cast<int>(height);
            mean.samples.resize(std::size_t{width} * height);
            ok = true;
            for (std::uint32_t row = 0; row < height && ok; ++row) {
                ok = T.TIFFReadScanline(tif, mean.samples.data() + std::size_t{row} * width, row,
                                        0) == 1;
            }
            if (!ok) error = "cannot be read: its samples are damaged";
            if (x && y) mean.region = Region{mean.width, mean.height, *x, *y};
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
bool parse_fits_mean(const std::uint8_t* bytes, std::size_t size, StoredMean& mean,
                     std::string& error) {
    const FitsLibrary* library = fits_library(error);
    if (library == nullptr) return false;
    const FitsLibrary& F = *library;
    fitsfile* fits = nullptr;
    int status = 0;
    // The bytes of exactly the file named, as cfitsio's memory file: none of its file name
    // syntax, other names or decompression applies. cfitsio reads whole 2880-byte blocks
    // and, from memory, does not stop at the end of the bytes (4.2.0 reads past them): the
    // copy it reads is padded to whole blocks, and the samples are read only where the
    // file holds them all.
    constexpr std::size_t BLOCK = 2880;
    std::vector<std::uint8_t> blocks((size + BLOCK - 1) / BLOCK * BLOCK);
    if (size > 0) std::memcpy(blocks.data(), bytes, size);
    void* memory = blocks.data();
    std::size_t memory_size = blocks.size();
    if (F.fits_open_memfile(&fits, "mean", READONLY, &memory, &memory_size, 0, nullptr, &status) !=
            0 ||
        fits == nullptr) {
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
    } else if (std::optional<int> x, y, bx, by; read_whole_numbers(
                   [&](const char* keyword) -> std::optional<std::string> {
                       char value[FLEN_VALUE] = "";
                       int s = 0;
                       F.fits_read_keyword(fits, keyword, value, nullptr, &s);
                       if (s != 0) return std::nullopt;  // not there
                       return std::string(value);
                   },
                   {{"SHUTTER", &mean.shutter_register},
                    {"GAINREG", &mean.gain_register},
                    {"XORGSUBF", &x},
                    {"YORGSUBF", &y},
                    {"XBINNING", &bx},
                    {"YBINNING", &by}},
                   error)) {
        mean.width = static_cast<int>(axes[0]);
        mean.height = static_cast<int>(axes[1]);
        const std::size_t pixels =
            static_cast<std::size_t>(axes[0]) * static_cast<std::size_t>(axes[1]);
        LONGLONG header_start = 0, data_start = 0, data_end = 0;
        F.fits_get_hduaddrll(fits, &header_start, &data_start, &data_end, &status);
        if (status != 0 || data_start < 0 ||
            static_cast<unsigned long long>(data_start) + pixels * sizeof(float) > size) {
            error = "cannot be read: its samples are missing or cut short";
        } else {
            mean.samples.resize(pixels);
            int any_null = 0;
            F.fits_read_img(fits, TFLOAT, 1, static_cast<LONGLONG>(pixels), nullptr,
                            mean.samples.data(), &any_null, &status);
            ok = status == 0;
            if (!ok) error = "cannot be read: its samples are damaged";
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

bool parse_stored_mean(FileFormat format, const std::uint8_t* bytes, std::size_t size,
                       StoredMean& mean, std::string& error) {
#ifdef CAMAVG_HAVE_FITS
    if (format == FileFormat::fits) return parse_fits_mean(bytes, size, mean, error);
#endif
#ifdef CAMAVG_HAVE_TIFF
    if (format == FileFormat::tiff) return parse_tiff_mean(bytes, size, mean, error);
#endif
    (void)bytes;
    (void)size;
    (void)mean;
    error = format == FileFormat::png ? "is not a TIFF or FITS file" : "cannot be read";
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
    std::vector<std::uint8_t> bytes;
    if (!read_input_file(path, INPUT_FILE_MAX_BYTES, bytes, error)) return false;
    return parse_stored_mean(format->format, bytes.data(), bytes.size(), mean, error);
}
