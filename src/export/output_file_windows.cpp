#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "output_file.h"

namespace {

// Paths arrive in the program's ANSI code page; the wide Windows calls take them exactly.
bool widen(const char* path, wchar_t* wide) {
    return MultiByteToWideChar(CP_ACP, 0, path, -1, wide, static_cast<int>(OUTPUT_PATH_MAX)) > 0;
}

}  // namespace

std::FILE* open_temporary_beside(const char* destination, char* temp_path) {
    wchar_t wide[OUTPUT_PATH_MAX];
    if (!widen(destination, wide)) return nullptr;
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return nullptr;
    }
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int n = std::snprintf(temp_path, OUTPUT_PATH_MAX, "%s.tmp-%lu-%u", destination,
                                    static_cast<unsigned long>(GetCurrentProcessId()), counter++);
        if (n < 0 || static_cast<std::size_t>(n) >= OUTPUT_PATH_MAX || !widen(temp_path, wide)) {
            return nullptr;
        }
        const HANDLE handle = CreateFileW(wide, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return nullptr;
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_WRONLY);
        if (fd < 0) {
            CloseHandle(handle);
            DeleteFileW(wide);
            return nullptr;
        }
        std::FILE* file = _fdopen(fd, "wb");
        if (file == nullptr) {
            _close(fd);
            DeleteFileW(wide);
        }
        return file;
    }
    return nullptr;
}

int finish_temporary(std::FILE* file) {
    int result = std::fflush(file);
    if (result == 0) result = _commit(_fileno(file));
    if (std::fclose(file) != 0) result = -1;
    return result;
}

int replace_with_temporary(const char* temp_path, const char* destination) {
    wchar_t from[OUTPUT_PATH_MAX];
    wchar_t to[OUTPUT_PATH_MAX];
    if (!widen(temp_path, from) || !widen(destination, to)) return -1;
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

void discard_temporary(std::FILE* file, const char* temp_path) {
    if (file != nullptr) std::fclose(file);
    wchar_t wide[OUTPUT_PATH_MAX];
    if (widen(temp_path, wide)) DeleteFileW(wide);
}
