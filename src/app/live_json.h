// The pieces of the live view's JSON answers: strings escaped, numbers that stay JSON (null
// where a value is not finite or not known).
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::string json_text(std::string_view text);
std::string json_number(double v);
std::string json_optional(const std::optional<double>& v);
