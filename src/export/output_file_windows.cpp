#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "output_file.h"

namespace {

// Paths arrive in the program's ANSI code page; the wide Windows calls take them exactly.
bool widen(const char* path, wchar_t* wide) {
    return MultiByteToWideChar(CP_ACP, 0, path, -1, wide, static_cast<int>(OUTPUT_PATH_MAX)) > 0;
}

int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        default:
            return EIO;
    }
}

// A new file beside destination, created exclusively; INVALID_HANDLE_VALUE and errno
// otherwise. flags may ask for deletion on close (a check that leaves nothing).
HANDLE create_beside(const char* destination, char* temp_path, DWORD flags) {
    wchar_t wide[OUTPUT_PATH_MAX];
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int n = std::snprintf(temp_path, OUTPUT_PATH_MAX, "%s.tmp-%lu-%u", destination,
                                    static_cast<unsigned long>(GetCurrentProcessId()), counter++);
        if (n < 0 || static_cast<std::size_t>(n) >= OUTPUT_PATH_MAX || !widen(temp_path, wide)) {
            errno = ENAMETOOLONG;
            return INVALID_HANDLE_VALUE;
        }
        const HANDLE handle = CreateFileW(wide, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL | flags, nullptr);
        if (handle != INVALID_HANDLE_VALUE) return handle;
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    errno = errno_of(GetLastError());
    temp_path[0] = '\0';
    return INVALID_HANDLE_VALUE;
}

bool is_folder(const char* path) {
    wchar_t wide[OUTPUT_PATH_MAX];
    if (!widen(path, wide)) return false;
    const DWORD attributes = GetFileAttributesW(wide);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// The destination is written as named: MoveFileExW replaces a link itself, never the file
// it leads to. Existing files are compared by volume and file index.
bool output_writes_to(const char* destination, const char* path) {
    std::error_code ec;
    return std::filesystem::equivalent(destination, path, ec);
}

bool outputs_coincide(const char* a, const char* b) {
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec)) return true;
    const auto first = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ec), ec);
    if (ec) return false;
    const auto second = std::filesystem::weakly_canonical(std::filesystem::absolute(b, ec), ec);
    return !ec && first == second;
}

int check_output(const char* destination, const char** what) {
    *what = "cannot use the destination";
    if (std::strlen(destination) == 0 || std::strlen(destination) >= OUTPUT_PATH_MAX) {
        return ENAMETOOLONG;
    }
    if (is_folder(destination)) return EISDIR;
    char temp[OUTPUT_PATH_MAX];
    const HANDLE handle = create_beside(destination, temp, FILE_FLAG_DELETE_ON_CLOSE);
    if (handle == INVALID_HANDLE_VALUE) {
        *what = "cannot create a file in the destination's folder";
        return errno;
    }
    CloseHandle(handle);
    return 0;
}

bool open_output(const char* destination, OutputFile* out) {
    reset_output(out);
    if (std::strlen(destination) == 0 || std::strlen(destination) >= OUTPUT_PATH_MAX) {
        out->error = ENAMETOOLONG;
        return false;
    }
    std::memcpy(out->target, destination, std::strlen(destination) + 1);
    if (is_folder(destination)) {
        out->error = EISDIR;
        return false;
    }
    const HANDLE handle = create_beside(destination, out->temp_path, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        out->error = errno;
        return false;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        out->error = errno;
        CloseHandle(handle);
        discard_output(out);
        return false;
    }
    out->file = _fdopen(fd, "wb");
    if (out->file == nullptr) {
        out->error = errno;
        _close(fd);
        discard_output(out);
        return false;
    }
    return true;
}

bool write_output(OutputFile* out, const void* data, std::size_t size) {
    if (std::fwrite(data, 1, size, out->file) == size) return true;
    out->error = errno;
    return false;
}

bool finish_output(OutputFile* out) {
    if (std::fflush(out->file) != 0 || _commit(_fileno(out->file)) != 0) {
        out->error = errno;
        return false;
    }
    return true;
}

bool commit_output(OutputFile* out) {
    output_test_pause(OutputMoment::before_commit);
    if (output_abandoned(out)) return false;
    std::FILE* file = out->file;
    out->file = nullptr;
    if (std::fclose(file) != 0) {
        out->error = errno;
        return false;
    }
    wchar_t from[OUTPUT_PATH_MAX];
    wchar_t to[OUTPUT_PATH_MAX];
    if (!widen(out->temp_path, from) || !widen(out->target, to) ||
        !MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        out->error = errno_of(GetLastError());
        return false;
    }
    // MOVEFILE_WRITE_THROUGH returns once the move is on the disk: the data was flushed
    // (FlushFileBuffers, through _commit) before it.
    out->moved = true;
    out->temp_path[0] = '\0';
    return true;
}

void discard_output(OutputFile* out) {
    if (out->file != nullptr) std::fclose(out->file);
    out->file = nullptr;
    wchar_t wide[OUTPUT_PATH_MAX];
    if (out->temp_path[0] != '\0' && widen(out->temp_path, wide)) DeleteFileW(wide);
    out->temp_path[0] = '\0';
}
