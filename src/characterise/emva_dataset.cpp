#include "emva_dataset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#define OPEN_FLAGS (O_RDONLY | O_BINARY)
#else
#include <unistd.h>
#define OPEN_FLAGS (O_RDONLY | O_CLOEXEC | O_NONBLOCK)  // a FIFO must not block the open
#endif

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace emva {

namespace {

// Larger images than any camera's: their buffers would not fit a 32-bit process.
constexpr std::int64_t MAX_PIXELS = std::int64_t{1} << 28;

// Blanks between and around a line's words: spaces, tabs and stray carriage returns.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The line's words, split at blanks.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t k = 0;
    while (k < line.size()) {
        while (k < line.size() && blank(line[k])) ++k;
        const std::size_t start = k;
        while (k < line.size() && !blank(line[k])) ++k;
        if (k > start) out.push_back(line.substr(start, k - start));
    }
    return out;
}

// A number, with a decimal point or a decimal comma ("4,8": the way much of Europe writes
// them); `comma` is set when it had one.
bool to_number(std::string_view text, double& value, bool& comma) {
    std::string copy;
    const std::size_t at = text.find(',');
    if (at != std::string_view::npos) {
        // One comma as the decimal separator, never beside a point or a second comma.
        if (text.find(',', at + 1) != std::string_view::npos ||
            text.find('.') != std::string_view::npos)
            return false;
        copy.assign(text);
        copy[at] = '.';
        text = copy;
        comma = true;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

bool to_int(std::string_view text, int low, int high, int& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// The text's lines, without their line ends ("\n" or "\r\n").
template <typename Each>
void for_each_line(std::string_view text, Each each) {
    int number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!each(++number, line)) return;
    }
}

// A number as the descriptor writes it: whole numbers without a decimal point, others in
// the shortest form that reads back as the same double.
std::string number_text(double value) {
    char text[64];
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("nan");
}

// The line without blanks around it, and without characters that would end it.
std::string kept_line(std::string_view line) {
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    std::string out(line);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

}  // namespace

bool parse_descriptor(std::string_view text, Dataset& dataset, std::string& error) {
    dataset = Dataset{};
    error.clear();
    bool sized = false;
    bool after_series = false;  // the last entry was a series line: its notes may follow
    for_each_line(text, [&](int number, std::string_view line) {
        auto fail = [&](const std::string& what) {
            error = "line " + std::to_string(number) + ": " + what;
            return false;
        };
        // The system would take an image's path only up to the NUL: another file than the
        // one named.
        if (line.find('\0') != std::string_view::npos) return fail("holds a NUL byte");
        const auto w = words(line);
        if (w.empty()) return true;
        const bool series_line = after_series;
        after_series = w[0] == "b" || w[0] == "d" || w[0] == "dc";
        // A line kept as it is: before the first series, or among a series' notes.
        auto keep = [&] {
            std::string kept = kept_line(line);
            if (dataset.series.empty())
                dataset.comments.push_back(std::move(kept));
            else
                dataset.series.back().notes.push_back(std::move(kept));
        };
        if (w[0].front() == '#') {
            int shutter = -1;
            if (series_line && w.size() == 3 && w[0] == "#" && w[1] == "shutter" &&
                to_int(w[2], 0, 65535, shutter)) {
                dataset.series.back().shutter = shutter;
                return true;
            }
            if (kept_line(line) == PLACEHOLDER_PHOTONS_NOTE) dataset.placeholder_photons = true;
            keep();
            return true;
        }
        if (w[0] == "v") {
            if (w.size() != 2) return fail("'v' takes one value, the release");
            dataset.version = w[1];
        } else if (w[0] == "n") {
            if (w.size() != 4 || !to_int(w[1], 1, 16, dataset.bits) ||
                !to_int(w[2], 1, 65535, dataset.width) || !to_int(w[3], 1, 65535, dataset.height))
                return fail("'n' takes the bit depth (1 ... 16), the width and the height");
            if (std::int64_t{dataset.width} * dataset.height > MAX_PIXELS)
                return fail("images of more than 2^28 pixels are not read");
            sized = true;
        } else if (w[0] == "b" || w[0] == "d" || w[0] == "dc") {
            Series s;
            s.dark = w[0] != "b";
            s.dark_current = w[0] == "dc";
            s.line = number;
            const std::size_t expected = s.dark ? 2 : 3;
            bool comma = false;
            const bool numbers = w.size() == expected && to_number(w[1], s.exposure_ns, comma) &&
                                 s.exposure_ns >= 0 &&
                                 (s.dark || (to_number(w[2], s.photons, comma) && s.photons >= 0));
            if (!numbers) {
                std::string what =
                    s.dark_current ? "'dc' takes the exposure time in ns"
                    : s.dark       ? "'d' takes the exposure time in ns"
                                   : "'b' takes the exposure time in ns and the photons per pixel";
                for (std::size_t k = 1; k < w.size(); ++k) {
                    if (w[k].find(',') != std::string_view::npos) {
                        what += " ('" + std::string(w[k]) +
                                "': a comma is read only as the one decimal separator)";
                        break;
                    }
                }
                return fail(what);
            }
            dataset.decimal_commas = dataset.decimal_commas || comma;
            dataset.series.push_back(std::move(s));
        } else if (w[0] == "i") {
            if (dataset.series.empty()) return fail("an image before any 'b' or 'd' series");
            const std::size_t at = line.find('i') + 1;
            std::string_view path = line.substr(at);
            while (!path.empty() && blank(path.front())) path.remove_prefix(1);
            while (!path.empty() && blank(path.back())) path.remove_suffix(1);
            if (path.empty()) return fail("'i' takes the image's path");
            dataset.series.back().images.emplace_back(path);
        } else if (w[0] == "l") {
            // Free information about the camera: the report's camera section.
            if (w.size() < 2) return fail("'l' takes a name and a value");
            std::string_view rest = line.substr(line.find('l') + 1);
            while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
            rest.remove_prefix(w[1].size());
            while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
            while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
            dataset.labels.push_back({std::string(w[1]), kept_line(rest)});
            keep();
        } else {
            return fail("unknown entry '" + std::string(w[0]) + "'");
        }
        return true;
    });
    if (!error.empty()) return false;
    if (!sized) {
        error = "no 'n' line gives the images' bit depth and size";
        return false;
    }
    if (dataset.series.empty()) {
        error = "no 'b' or 'd' series";
        return false;
    }
    return true;
}

bool read_whole_file(const std::filesystem::path& path, std::uintmax_t limit, std::string& contents,
                     std::string& reason) {
    contents.clear();
    const int fd = ::open(path.string().c_str(), OPEN_FLAGS);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    // Regular files only, checked on what was opened: a device or a pipe could be endless.
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        reason = S_ISDIR(info.st_mode) ? "is a folder" : "not a regular file";
        ::close(fd);
        return false;
    }
#ifndef _WIN32
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
#endif
    if (static_cast<std::uintmax_t>(info.st_size) > limit) {
        reason = "larger than " + std::to_string(limit >> 20) + " MiB";
        ::close(fd);
        return false;
    }
    contents.resize(static_cast<std::size_t>(info.st_size));
    std::size_t have = 0;
    char more[4096];  // past the size stat gave: the end, or a file that grew
    for (;;) {
        const bool in_place = have < contents.size();
        char* into = in_place ? contents.data() + have : more;
        const std::size_t room = in_place ? contents.size() - have : sizeof more;
        const auto n = ::read(fd, into, static_cast<unsigned>(room));
        if (n < 0) {
            if (errno == EINTR) continue;
            reason = std::strerror(errno);
            ::close(fd);
            contents.clear();
            return false;
        }
        if (n == 0) break;
        if (!in_place) {
            if (have + static_cast<std::size_t>(n) > limit) {
                reason = "larger than " + std::to_string(limit >> 20) + " MiB";
                ::close(fd);
                contents.clear();
                return false;
            }
            contents.append(more, static_cast<std::size_t>(n));
        }
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    contents.resize(have);
    return true;
}

bool read_descriptor(const std::filesystem::path& path, Dataset& dataset, std::string& error) {
    std::error_code ec;
    const std::filesystem::path file =
        std::filesystem::is_directory(path, ec) ? path / DESCRIPTOR_NAME : path;
    std::string text, reason;
    if (!read_whole_file(file, MAX_DESCRIPTOR_BYTES, text, reason)) {
        error = "cannot read '" + file.string() + "': " + reason;
        return false;
    }
    if (!parse_descriptor(text, dataset, error)) {
        error = file.string() + ", " + error;
        return false;
    }
    return true;
}

std::string format_descriptor(const Dataset& dataset) {
    std::string out = "v " + dataset.version + "\n";
    for (const std::string& comment : dataset.comments) out += comment + "\n";
    out += "n " + std::to_string(dataset.bits) + " " + std::to_string(dataset.width) + " " +
           std::to_string(dataset.height) + "\n";
    for (const Series& s : dataset.series) {
        out += s.dark_current ? "dc " + number_text(s.exposure_ns)
               : s.dark       ? "d " + number_text(s.exposure_ns)
                              : "b " + number_text(s.exposure_ns) + " " + number_text(s.photons);
        out += "\n";
        if (s.shutter >= 0) out += "# shutter " + std::to_string(s.shutter) + "\n";
        for (const std::string& image : s.images) out += "i " + image + "\n";
        for (const std::string& note : s.notes) out += note + "\n";
    }
    return out;
}

std::filesystem::path image_path(const std::filesystem::path& folder, const std::string& entry) {
    std::string portable = entry;
    for (char& c : portable) {
        if (c == '\\') c = '/';
    }
    return folder / std::filesystem::path(portable);
}

}  // namespace emva
