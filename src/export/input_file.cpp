#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

#ifdef _WIN32
using FileStatus = struct _stat64;
int open_for_reading(const char* path) {
    return _open(path, _O_RDONLY | _O_BINARY);
}
int status_of(int fd, FileStatus& status) {
    return _fstat64(fd, &status);
}
bool is_regular(const FileStatus& status) {
    return (status.st_mode & _S_IFMT) == _S_IFREG;
}
long long read_some(int fd, std::uint8_t* into, std::size_t room) {
    return _read(fd, into, static_cast<unsigned>(std::min<std::size_t>(room, 1u << 30)));
}
void close_file(int fd) {
    _close(fd);
}
#else
using FileStatus = struct stat;
int open_for_reading(const char* path) {
    // O_NONBLOCK: a FIFO's open returns at once instead of waiting for a writer; fstat then
    // refuses it. Regular files read as they always do.
    return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}
int status_of(int fd, FileStatus& status) {
    return fstat(fd, &status);
}
bool is_regular(const FileStatus& status) {
    return S_ISREG(status.st_mode);
}
long long read_some(int fd, std::uint8_t* into, std::size_t room) {
    return read(fd, into, std::min<std::size_t>(room, 1u << 30));
}
void close_file(int fd) {
    close(fd);
}
#endif

std::string size_text(std::size_t bytes) {
    return bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                   : std::to_string(bytes) + " bytes";
}

}  // namespace

bool read_input_file(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& bytes,
                     std::string& reason) {
    bytes.clear();
    if (path.find('\0') != std::string::npos) {
        reason = "cannot be opened: its name holds a NUL byte";
        return false;
    }
    const int fd = open_for_reading(path.c_str());
    if (fd < 0) {
        reason = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    FileStatus status{};
    if (status_of(fd, status) != 0) {
        reason = std::string("cannot be opened: ") + std::strerror(errno);
        close_file(fd);
        return false;
    }
    if (!is_regular(status)) {
        reason = "is not a regular file";
        close_file(fd);
        return false;
    }
    if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > limit) {
        reason = "is larger than " + size_text(limit) + ", more than any input of camavg";
        close_file(fd);
        return false;
    }
    // One byte more than the size, so that a file that grew shows.
    bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t have = 0;
    while (have < bytes.size()) {
        const long long n = read_some(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = std::string("cannot be read: ") + std::strerror(errno);
            close_file(fd);
            bytes.clear();
            return false;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    close_file(fd);
    if (have != static_cast<std::size_t>(status.st_size)) {
        reason = "changed while it was read";
        bytes.clear();
        return false;
    }
    bytes.resize(have);
    return true;
}
