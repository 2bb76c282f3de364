#include "emva_output.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace emva {

bool open_in_folder(const std::filesystem::path& folder, const std::string& name, OutputFile& out,
                    std::string& error, bool* replaced_link) {
    const std::string path = (folder / name).string();
    if (replaced_link != nullptr) *replaced_link = false;
#ifndef _WIN32
    struct stat info;
    if (lstat(path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            // A link planted in the folder: replaced by the file, never followed.
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                error = "'" + path +
                        "' is a symbolic link that cannot be removed: " + std::strerror(errno);
                return false;
            }
            if (replaced_link != nullptr) *replaced_link = true;
        } else if (S_ISDIR(info.st_mode)) {
            error = "'" + path + "' is a folder";
            return false;
        } else if (!S_ISREG(info.st_mode)) {
            error = "'" + path + "' is not a regular file";
            return false;
        }
    }
#endif
    if (!open_output(path.c_str(), &out)) {
        error = "cannot write '" + path + "': " + std::strerror(out.error);
        return false;
    }
    // Whatever appeared under the name since: only a new file beside that very name will do.
    if (out.direct || path != out.target) {
        discard_output(&out);
        error = "'" + path + "' changed into a link or device while being opened";
        return false;
    }
    return true;
}

bool commit_in_folder(OutputFile& out, std::string& error) {
    if (!finish_output(&out) || !commit_output(&out)) {
        error = "cannot write '" + std::string(out.target) +
                "': " + (out.error != 0 ? std::strerror(out.error) : "interrupted");
        discard_output(&out);
        return false;
    }
    return true;
}

bool store_in_folder(const std::filesystem::path& folder, const std::string& name,
                     const std::string& bytes, std::string& error) {
    OutputFile out;
    if (!open_in_folder(folder, name, out, error)) return false;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out.file) != bytes.size()) {
        error = "cannot write '" + std::string(out.target) + "': " + std::strerror(errno);
        discard_output(&out);
        return false;
    }
    return commit_in_folder(out, error);
}

}  // namespace emva
