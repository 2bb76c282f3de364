#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "spill_file.h"

namespace {

// An unnamed file in the folder that can never be linked into it; -1 and errno where the
// system or the file system has none.
int create_unnamed(const std::string& folder) {
#ifdef O_TMPFILE
    return open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
#else
    (void)folder;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// A named file whose name is removed at once: only a process killed between the two calls
// leaves it behind.
int create_and_unlink(const std::string& folder) {
    std::string name = folder + "/.camavg-frames-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) return -1;
    unlink(name.c_str());
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

std::uint64_t free_bytes(int fd) {
    struct statvfs info;
    if (fstatvfs(fd, &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// Reserves the file's blocks, or checks that the folder has room where it cannot. 0 or errno.
int reserve(int fd, std::uint64_t bytes) {
#ifdef __linux__
    if (fallocate(fd, 0, 0, static_cast<off_t>(bytes)) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
#endif
    return free_bytes(fd) >= bytes ? 0 : ENOSPC;
}

}  // namespace

std::unique_ptr<SpillFile> SpillFile::create(const std::string& folder, std::uint64_t bytes,
                                             std::string& error) {
    const std::string where = folder.empty() ? "." : folder;
    int fd = create_unnamed(where);
    const bool unnamed = fd >= 0;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        fd = create_and_unlink(where);
    }
    if (fd < 0) {
        error =
            std::string("cannot make a temporary file in '") + where + "': " + std::strerror(errno);
        return nullptr;
    }
    if (const int problem = reserve(fd, bytes)) {
        error = "no room for " + byte_size_text(bytes) + " in a temporary file in '" + where +
                "' (" + byte_size_text(free_bytes(fd)) + " free): " + std::strerror(problem);
        close(fd);
        return nullptr;
    }
    std::unique_ptr<SpillFile> file(new SpillFile);
    file->handle_ = fd;
    file->unnamed_ = unnamed;
    return file;
}

SpillFile::~SpillFile() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool SpillFile::write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t size,
                         std::string& error) {
    while (size > 0) {
        const ssize_t n = pwrite(static_cast<int>(handle_), data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::string("cannot write a frame to the temporary file: ") +
                    std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool SpillFile::read_at(std::uint64_t offset, std::uint8_t* data, std::size_t size,
                        std::string& error) const {
    while (size > 0) {
        const ssize_t n = pread(static_cast<int>(handle_), data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::string("cannot read the frames back from the temporary file: ") +
                    (n < 0 ? std::strerror(errno) : "it ends early");
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}
