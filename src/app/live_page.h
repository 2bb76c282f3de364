// The live view's page: plain HTML, JavaScript and CSS from src/app/live_page/, built into
// the program (live_page_files.cpp is made from them at build time).
#pragma once

#include <span>
#include <string_view>

struct LivePageFile {
    std::string_view path;  // as the page asks for it: "/", "/live.js"
    std::string_view content_type;
    std::string_view bytes;
};

std::span<const LivePageFile> live_page_files();
