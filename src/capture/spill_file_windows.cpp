#include <windows.h>

#include <cstdio>
#include <vector>

#include "spill_file.h"

namespace {

// Paths arrive in the program's ANSI code page; the wide Windows calls take them exactly.
std::vector<wchar_t> widen(const std::string& path) {
    const int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::vector<wchar_t> wide(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), n);
    return wide;
}

std::string reason(DWORD error) {
    char text[256] = "";
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    if (s.empty()) s = "error " + std::to_string(error);
    return s;
}

std::uint64_t free_bytes(const std::string& folder) {
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(widen(folder).data(), &available, nullptr, nullptr)) return 0;
    return available.QuadPart;
}

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// Each call moves at most this much, well within a DWORD.
constexpr std::size_t CHUNK = std::size_t{1} << 30;

}  // namespace

std::unique_ptr<SpillFile> SpillFile::create(const std::string& folder, std::uint64_t bytes,
                                             std::string& error) {
    const std::string where = folder.empty() ? "." : folder;
    static unsigned counter = 0;
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD failure = 0;
    for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "\\.camavg-frames-%lu-%u",
                      static_cast<unsigned long>(GetCurrentProcessId()), counter++);
        // Deleted by the system when the handle closes, the process's end included.
        handle = CreateFileW(
            widen(where + name).data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        failure = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (failure != 0 && failure != ERROR_FILE_EXISTS) break;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        error = "cannot make a temporary file in '" + where + "': " + reason(failure);
        return nullptr;
    }
    const std::uint64_t available = free_bytes(where);
    LARGE_INTEGER size;
    size.QuadPart = static_cast<LONGLONG>(bytes);
    bool room = available >= bytes;
    DWORD problem = ERROR_DISK_FULL;
    // Extending the file allocates its clusters where the file system does.
    if (room && (!SetFilePointerEx(handle, size, nullptr, FILE_BEGIN) || !SetEndOfFile(handle))) {
        room = false;
        problem = GetLastError();
    }
    if (!room) {
        error = "no room for " + byte_size_text(bytes) + " in a temporary file in '" + where +
                "' (" + byte_size_text(available) + " free): " + reason(problem);
        CloseHandle(handle);
        return nullptr;
    }
    std::unique_ptr<SpillFile> file(new SpillFile);
    file->handle_ = reinterpret_cast<std::intptr_t>(handle);
    file->unnamed_ = false;
    return file;
}

SpillFile::~SpillFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool SpillFile::write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t size,
                         std::string& error) {
    while (size > 0) {
        OVERLAPPED o = at(offset);
        DWORD written = 0;
        const DWORD n = static_cast<DWORD>(size < CHUNK ? size : CHUNK);
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data, n, &written, &o) || written == 0) {
            error = "cannot write a frame to the temporary file: " + reason(GetLastError());
            return false;
        }
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

bool SpillFile::read_at(std::uint64_t offset, std::uint8_t* data, std::size_t size,
                        std::string& error) const {
    while (size > 0) {
        OVERLAPPED o = at(offset);
        DWORD read = 0;
        const DWORD n = static_cast<DWORD>(size < CHUNK ? size : CHUNK);
        if (!ReadFile(reinterpret_cast<HANDLE>(handle_), data, n, &read, &o) || read == 0) {
            error =
                "cannot read the frames back from the temporary file: " + reason(GetLastError());
            return false;
        }
        data += read;
        size -= read;
        offset += read;
    }
    return true;
}
