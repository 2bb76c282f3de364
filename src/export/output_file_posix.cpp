#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output_file.h"

std::FILE* open_temporary_beside(const char* destination, char* temp_path) {
    struct stat info;
    if (stat(destination, &info) == 0 && S_ISDIR(info.st_mode)) return nullptr;

    static const char suffix[] = ".tmp-XXXXXX";
    const std::size_t length = std::strlen(destination);
    if (length == 0 || length + sizeof suffix > OUTPUT_PATH_MAX) return nullptr;
    std::memcpy(temp_path, destination, length);
    std::memcpy(temp_path + length, suffix, sizeof suffix);

    const int fd = mkstemp(temp_path);
    if (fd < 0) return nullptr;
    // mkstemp creates the file with mode 0600; give it the mode fopen would have.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
        close(fd);
        unlink(temp_path);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
        unlink(temp_path);
    }
    return file;
}

int finish_temporary(std::FILE* file) {
    int result = std::fflush(file);
    if (result == 0) result = fsync(fileno(file));
    if (std::fclose(file) != 0) result = -1;
    return result;
}

int replace_with_temporary(const char* temp_path, const char* destination) {
    return std::rename(temp_path, destination);
}

void discard_temporary(std::FILE* file, const char* temp_path) {
    if (file != nullptr) std::fclose(file);
    std::remove(temp_path);
}
