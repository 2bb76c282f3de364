#include "combine_method.h"

#include <charconv>
#include <vector>

namespace {

const CombineMethodEntry METHODS[] = {
    {CombineMethod::mean, "mean", "", "the mean of all frames (the default)"},
    {CombineMethod::median, "median", "", "the median of each pixel's samples"},
    {CombineMethod::sigma_clip, "sigma-clip", "[:LOW:HIGH[:ITERATIONS]]",
     "reject beyond LOW/HIGH standard deviations of the median (3:3:5)"},
    {CombineMethod::sigma_clip_mad, "sigma-clip-mad", "[:LOW:HIGH[:ITERATIONS]]",
     "the same, the scale from the median absolute deviation"},
    {CombineMethod::minmax, "minmax", ":NLOW:NHIGH",
     "drop the NLOW lowest and NHIGH highest samples"},
};

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto colon = text.find(':');
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return parts;
        text.remove_prefix(colon + 1);
    }
}

// A decimal 0 ... THRESHOLD_MAX with at most six places, as millionths.
bool parse_threshold(std::string_view text, std::uint32_t& millionths) {
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    if (whole.empty() || whole.size() > 4 || fraction.size() > 6) return false;
    if (point != std::string_view::npos && fraction.empty()) return false;
    std::uint64_t value = 0;
    for (const char c : whole) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    std::uint64_t places = 0;
    for (std::size_t k = 0; k < 6; ++k) {
        const char c = k < fraction.size() ? fraction[k] : '0';
        if (c < '0' || c > '9') return false;
        places = places * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const std::uint64_t total = value * THRESHOLD_DENOMINATOR + places;
    if (total > std::uint64_t{THRESHOLD_MAX} * THRESHOLD_DENOMINATOR) return false;
    millionths = static_cast<std::uint32_t>(total);
    return true;
}

bool parse_count(std::string_view text, int low, int high, int& value) {
    if (text.empty() || text.front() == '+' || text.front() == '-') return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

}  // namespace

std::span<const CombineMethodEntry> combine_methods() {
    return METHODS;
}

const CombineMethodEntry& combine_method(CombineMethod method) {
    for (const CombineMethodEntry& entry : METHODS) {
        if (entry.method == method) return entry;
    }
    return METHODS[0];
}

bool parse_combine(std::string_view text, CombineRequest& request, std::string& error) {
    const std::vector<std::string_view> parts = split(text);
    const CombineMethodEntry* entry = nullptr;
    for (const CombineMethodEntry& e : METHODS) {
        if (parts[0] == e.name) entry = &e;
    }
    const auto refuse = [&](const std::string& why) {
        error = "invalid value '" + std::string(text) + "' for --combine: " + why;
        return false;
    };
    if (entry == nullptr) {
        std::string names;
        for (const CombineMethodEntry& e : METHODS) {
            names += names.empty() ? "" : (&e == &METHODS[std::size(METHODS) - 1] ? " or " : ", ");
            names += e.name;
        }
        return refuse("expected " + names);
    }
    CombineRequest parsed;
    parsed.method = entry->method;
    const std::size_t given = parts.size() - 1;
    switch (entry->method) {
        case CombineMethod::mean:
        case CombineMethod::median:
            if (given != 0) return refuse(std::string(entry->name) + " takes no parameters");
            break;
        case CombineMethod::sigma_clip:
        case CombineMethod::sigma_clip_mad:
            if (given != 0 && given != 2 && given != 3) {
                return refuse("expected " + std::string(entry->name) + entry->parameters);
            }
            if (given >= 2 && (!parse_threshold(parts[1], parsed.low_millionths) ||
                               !parse_threshold(parts[2], parsed.high_millionths))) {
                return refuse("thresholds are decimals from 0 to " + std::to_string(THRESHOLD_MAX) +
                              " with at most six places");
            }
            if (given == 3 && !parse_count(parts[3], 1, ITERATIONS_MAX, parsed.iterations)) {
                return refuse("iterations are a whole number from 1 to " +
                              std::to_string(ITERATIONS_MAX));
            }
            break;
        case CombineMethod::minmax:
            if (given != 2 || !parse_count(parts[1], 0, KEPT_FRAMES_MAX, parsed.reject_low) ||
                !parse_count(parts[2], 0, KEPT_FRAMES_MAX, parsed.reject_high)) {
                return refuse("expected minmax:NLOW:NHIGH, each a whole number from 0 to " +
                              std::to_string(KEPT_FRAMES_MAX));
            }
            break;
    }
    request = parsed;
    return true;
}

std::string threshold_text(std::uint32_t millionths) {
    std::string text = std::to_string(millionths / THRESHOLD_DENOMINATOR);
    std::uint32_t places = millionths % THRESHOLD_DENOMINATOR;
    if (places != 0) {
        std::string digits = std::to_string(places + THRESHOLD_DENOMINATOR).substr(1);
        while (digits.back() == '0') digits.pop_back();
        text.append(".").append(digits);
    }
    return text;
}

std::string describe_combine(const CombineRequest& request) {
    std::string text = combine_method(request.method).name;
    const auto part = [&text](const std::string& value) { text.append(":").append(value); };
    if (request.clips()) {
        part(threshold_text(request.low_millionths));
        part(threshold_text(request.high_millionths));
        part(std::to_string(request.iterations));
    } else if (request.method == CombineMethod::minmax) {
        part(std::to_string(request.reject_low));
        part(std::to_string(request.reject_high));
    }
    return text;
}
