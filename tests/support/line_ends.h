// Text written in text mode on Windows ends its lines with "\r\n"; tests compare "\n".
#pragma once

#include <string>

inline std::string unix_line_ends(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}
