// A fresh folder for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Names of the entries in the folder, sorted.
    std::string listing() const;

  private:
    std::filesystem::path path_;
};

// Writes bytes to a file, replacing it.
void write_file(const std::filesystem::path& path, const std::string& contents);
std::string read_file(const std::filesystem::path& path);
// The file's lines, without their line ends ("\n" or "\r\n").
std::vector<std::string> read_lines(const std::filesystem::path& path);
// A camera trace's lines, each finished call line "OBJECT.OP(ARGS) = STATUS  (D ms)" without
// its duration; note lines ("# ...") and unfinished lines as they stand.
std::vector<std::string> read_trace(const std::filesystem::path& path);
