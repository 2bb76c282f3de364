// Writing a file so that it replaces its destination whole or not at all. The
// platform-specific parts live in output_file_<platform>.cpp. Plain C-style functions:
// the PNG writer calls them around its setjmp recovery point.
#pragma once

#include <cstddef>
#include <cstdio>

// Longest temporary path the helpers build, terminator included.
inline constexpr std::size_t OUTPUT_PATH_MAX = 4096;

// Creates a new, empty temporary file in the folder of destination and opens it for
// binary writing; its path goes to temp_path. Returns nullptr when the destination is a
// folder, its folder cannot be written or the path is too long.
std::FILE* open_temporary_beside(const char* destination, char* temp_path);

// Flushes the file's data to the disk and closes it. Returns 0 on success; the file is
// closed in either case.
int finish_temporary(std::FILE* file);

// Renames the finished temporary file over destination. Returns 0 on success.
int replace_with_temporary(const char* temp_path, const char* destination);

// Closes (when file is not null) and removes the temporary file.
void discard_temporary(std::FILE* file, const char* temp_path);
