// A temporary file that holds a run's frames when they do not fit in the memory allowed:
// unnamed, so that nothing of it outlives the process, however the process ends. On Linux an
// O_TMPFILE file that can never be linked (a named file unlinked at once where the file
// system has no unnamed ones); on Windows a file that the system deletes when its handle
// closes, which also happens when the process is killed. Platform-specific:
// spill_file_<platform>.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class SpillFile {
  public:
    // A new file in `folder` with room for `bytes`: the space is reserved where the file
    // system can (fallocate), else the folder's free space is checked. nullptr with the
    // reason when either cannot be had.
    static std::unique_ptr<SpillFile> create(const std::string& folder, std::uint64_t bytes,
                                             std::string& error);

    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Whole writes and reads at an offset, safe from several threads at once; false with the
    // system's reason. A signal that interrupts one is retried.
    bool write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t size,
                  std::string& error);
    bool read_at(std::uint64_t offset, std::uint8_t* data, std::size_t size,
                 std::string& error) const;

    // Whether the file never had a name (false: a name that was removed at once).
    bool unnamed() const { return unnamed_; }

  private:
    SpillFile() = default;

    std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
    bool unnamed_ = false;
};

// Bytes as a person reads them: "614400 bytes", "59.3 MiB", "1.5 GiB".
std::string byte_size_text(std::uint64_t bytes);
