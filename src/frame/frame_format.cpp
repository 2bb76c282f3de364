#include "frame_format.h"

#include <charconv>
#include <climits>

namespace {

// A whole number of 1 ... INT_MAX digits at the front of text, which is moved past it.
bool take_number(std::string_view& text, int& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

std::string size_text(int width, int height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

}  // namespace

bool parse_region(std::string_view text, RegionRequest& request, std::string& error) {
    const std::string given(text);
    if (text == "full") {
        request = RegionRequest{RegionRequest::Kind::full, 0, 0, 0, 0};
        return true;
    }
    RegionRequest parsed;
    const auto digits_first = [&text] {
        return !text.empty() && text.front() >= '0' && text.front() <= '9';
    };
    bool ok = digits_first() && take_number(text, parsed.width) && !text.empty() &&
              (text.front() == 'x' || text.front() == 'X');
    if (ok) {
        text.remove_prefix(1);
        ok = digits_first() && take_number(text, parsed.height);
    }
    if (ok && text.empty()) {
        parsed.kind = RegionRequest::Kind::centred;
    } else if (ok && text.front() == '+') {
        text.remove_prefix(1);
        ok = digits_first() && take_number(text, parsed.offset_x) && !text.empty() &&
             text.front() == '+';
        if (ok) {
            text.remove_prefix(1);
            ok = digits_first() && take_number(text, parsed.offset_y) && text.empty();
        }
        parsed.kind = RegionRequest::Kind::at;
    } else {
        ok = false;
    }
    if (!ok) {
        error = "invalid region '" + given + "': expected WxH+X+Y, WxH (centred) or full";
        return false;
    }
    if (parsed.width < 1 || parsed.height < 1) {
        error = "invalid region '" + given + "': the width and height must be 1 or more";
        return false;
    }
    request = parsed;
    return true;
}

std::string describe_region(const Region& region) {
    return size_text(region.width, region.height) + " + " + std::to_string(region.offset_x) +
           " + " + std::to_string(region.offset_y);
}

std::string describe_request(const RegionRequest& request) {
    switch (request.kind) {
        case RegionRequest::Kind::full:
            return "the whole sensor";
        case RegionRequest::Kind::centred:
            return size_text(request.width, request.height) + ", centred";
        case RegionRequest::Kind::at:
            break;
    }
    return describe_region(
        Region{request.width, request.height, request.offset_x, request.offset_y});
}

namespace {

// A size the camera takes: within its range and on its steps. "" or why not.
std::string check_size(const char* what, int size, int min, int step) {
    if (size < min) {
        return std::string(what) + " " + std::to_string(size) +
               " is below the camera's smallest, " + std::to_string(min);
    }
    if (step > 1 && (size - min) % step != 0) {
        return std::string(what) + " " + std::to_string(size) +
               " is not one the camera takes: " + "it takes " + std::to_string(min) +
               " + a multiple of " + std::to_string(step);
    }
    return "";
}

}  // namespace

RegionChoice choose_region(const RegionRequest& request, const RegionLimits& limits) {
    RegionChoice choice;
    const std::string sensor = size_text(limits.width_max, limits.height_max);
    if (limits.width_max < 1 || limits.height_max < 1) {
        choice.problem = "the camera reports no frame size";
        return choice;
    }
    if (request.kind == RegionRequest::Kind::full) {
        choice.region = Region{limits.width_max, limits.height_max, 0, 0};
        choice.validity = RegionChoice::Validity::valid;
        return choice;
    }
    const int width = request.width;
    const int height = request.height;
    if (width > limits.width_max || height > limits.height_max) {
        choice.problem = "the camera's frames are at most " + sensor +
                         " (the whole sensor): " + size_text(width, height) + " does not fit";
        return choice;
    }
    for (const std::string& problem :
         {check_size("a width of", width, limits.width_min, limits.width_step),
          check_size("a height of", height, limits.height_min, limits.height_step)}) {
        if (!problem.empty()) {
            choice.problem = problem;
            return choice;
        }
    }
    choice.region.width = width;
    choice.region.height = height;
    choice.validity = RegionChoice::Validity::valid;
    if (request.kind == RegionRequest::Kind::centred) {
        // The exact centre where the steps allow, else the step below it.
        const auto centre = [&](const char* axis, int room, int step, int& offset) {
            const int exact = room / 2;
            offset = step > 1 ? exact - exact % step : exact;
            if (offset != exact) {
                choice.validity = RegionChoice::Validity::adjusted;
                choice.adjustments.push_back(
                    std::string("offset ") + axis + " " + std::to_string(offset) +
                    " for the centre's " + std::to_string(exact) +
                    " (the camera's offsets are multiples of " + std::to_string(step) + ")");
            }
        };
        centre("X", limits.width_max - width, limits.offset_x_step, choice.region.offset_x);
        centre("Y", limits.height_max - height, limits.offset_y_step, choice.region.offset_y);
        return choice;
    }
    const long long right = static_cast<long long>(request.offset_x) + width;
    const long long bottom = static_cast<long long>(request.offset_y) + height;
    if (right > limits.width_max || bottom > limits.height_max) {
        choice.validity = RegionChoice::Validity::invalid;
        choice.problem =
            "the region " + describe_request(request) + " reaches past the sensor's " + sensor;
        return choice;
    }
    const auto on_step = [&](const char* axis, int offset, int step) {
        if (step > 1 && offset % step != 0) {
            choice.validity = RegionChoice::Validity::invalid;
            choice.problem = std::string("offset ") + axis + " " + std::to_string(offset) +
                             " is not one the camera takes: its offsets are multiples of " +
                             std::to_string(step);
        }
    };
    on_step("Y", request.offset_y, limits.offset_y_step);
    on_step("X", request.offset_x, limits.offset_x_step);
    choice.region.offset_x = request.offset_x;
    choice.region.offset_y = request.offset_y;
    return choice;
}
