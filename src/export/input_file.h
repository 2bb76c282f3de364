// Reading a file that a run takes as input (a dark, a flat) whole into memory: regular files
// only, opened without waiting (a FIFO or a device is refused, never waited on or read
// endlessly), up to a size limit, every read checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The largest input read whole: 256 MiB, far above a 640 x 480 float mean (1.2 MB).
inline constexpr std::size_t INPUT_FILE_MAX_BYTES = std::size_t{256} << 20;

// Reads the file at path into bytes. false with the reason otherwise, worded to follow the
// file's name: "cannot be opened: No such file or directory", "is not a regular file",
// "is larger than 256 MiB", "cannot be read: Input/output error".
bool read_input_file(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& bytes,
                     std::string& reason);
