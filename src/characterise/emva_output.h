// Files written into a dataset's folder (the report and its plots), which may be someone
// else's: each goes to a new file beside its name and replaces it whole once complete
// (output_file.h); a name inside the folder is never followed as a symbolic link, so that a
// link planted as report.md or snr.png cannot redirect the write: the link itself is replaced.
#pragma once

#include <filesystem>
#include <string>

#include "output_file.h"

namespace emva {

// Opens FOLDER/NAME for writing; false with the reason. A symbolic link of that name is
// removed first (and `replaced_link` set); a folder, device or pipe of that name is refused.
bool open_in_folder(const std::filesystem::path& folder, const std::string& name, OutputFile& out,
                    std::string& error, bool* replaced_link = nullptr);

// Flushes, moves into place and closes an output opened above; false with the reason (the
// output is discarded then).
bool commit_in_folder(OutputFile& out, std::string& error);

// The whole of `bytes` as FOLDER/NAME.
bool store_in_folder(const std::filesystem::path& folder, const std::string& name,
                     const std::string& bytes, std::string& error);

}  // namespace emva
