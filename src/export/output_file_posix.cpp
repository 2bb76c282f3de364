#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output_file.h"

namespace {

bool copy_path(char* to, const char* from) {
    const std::size_t length = std::strlen(from);
    if (length == 0 || length >= OUTPUT_PATH_MAX) return false;
    std::memcpy(to, from, length + 1);
    return true;
}

// The folder part of path ("." for a bare name).
void folder_of(const char* path, char* folder) {
    char copy[OUTPUT_PATH_MAX];
    std::memcpy(copy, path, std::strlen(path) + 1);
    copy_path(folder, dirname(copy));
}

// The last part of path.
const char* name_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// Where a dangling chain of symbolic links leads. 0 or an errno.
int follow_dangling_link(const char* link, char* target) {
    char current[OUTPUT_PATH_MAX];
    if (!copy_path(current, link)) return ENAMETOOLONG;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(current, &info) != 0 || !S_ISLNK(info.st_mode)) {
            return copy_path(target, current) ? 0 : ENAMETOOLONG;
        }
        char leads_to[OUTPUT_PATH_MAX];
        const ssize_t n = readlink(current, leads_to, sizeof leads_to - 1);
        if (n < 0) return errno;
        leads_to[n] = '\0';
        if (leads_to[0] == '/') {
            if (!copy_path(current, leads_to)) return ENAMETOOLONG;
        } else {
            char folder[OUTPUT_PATH_MAX];
            folder_of(current, folder);
            const int m = std::snprintf(current, sizeof current, "%s/%s", folder, leads_to);
            if (m < 0 || static_cast<std::size_t>(m) >= sizeof current) return ENAMETOOLONG;
        }
    }
    return ELOOP;
}

// What the destination is: fills target (the file to replace or create) and direct.
// existing receives the stat of an existing regular target. 0 or an errno.
int resolve(const char* destination, char* target, bool& direct, struct stat* existing,
            bool& exists) {
    direct = false;
    exists = false;
    if (std::strlen(destination) == 0) return ENOENT;
    struct stat info;
    if (stat(destination, &info) == 0) {
        if (S_ISDIR(info.st_mode)) return EISDIR;
        if (!S_ISREG(info.st_mode)) {
            direct = true;
            return copy_path(target, destination) ? 0 : ENAMETOOLONG;
        }
        *existing = info;
        exists = true;
        struct stat link;
        if (lstat(destination, &link) == 0 && S_ISLNK(link.st_mode)) {
            char resolved[PATH_MAX];
            if (realpath(destination, resolved) == nullptr) return errno;
            return copy_path(target, resolved) ? 0 : ENAMETOOLONG;
        }
        return copy_path(target, destination) ? 0 : ENAMETOOLONG;
    }
    if (errno != ENOENT) return errno;
    return follow_dangling_link(destination, target);
}

// A free temporary name beside target: "NAME.tmp-XXXXXX", or a short one where that would
// be longer than a file name may be.
bool temporary_name(const char* target, char* temp, unsigned attempt) {
    char folder[OUTPUT_PATH_MAX];
    folder_of(target, folder);
    const char* name = name_of(target);
    static unsigned counter = 0;
    const unsigned long tag = (static_cast<unsigned long>(getpid()) * 2654435761UL) ^
                              (counter++ + attempt * 7919UL) ^
                              static_cast<unsigned long>(time(nullptr));
    int n;
    if (std::strlen(name) + 16 <= NAME_MAX) {
        n = std::snprintf(temp, OUTPUT_PATH_MAX, "%s/%s.tmp-%06lx", folder, name, tag & 0xFFFFFF);
    } else {
        n = std::snprintf(temp, OUTPUT_PATH_MAX, "%s/.camavg-tmp-%06lx", folder, tag & 0xFFFFFF);
    }
    return n > 0 && static_cast<std::size_t>(n) < OUTPUT_PATH_MAX;
}

mode_t creation_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Gives an existing file's mode, and its owner and group where allowed, to the new one.
void keep_attributes(int fd, const struct stat& existing) {
    fchmod(fd, existing.st_mode & 07777);
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        if (fchown(fd, static_cast<uid_t>(-1), existing.st_gid) == 0) {
            fchmod(fd, existing.st_mode & 07777);  // a change of group clears set-id bits
        }
    }
}

// A named temporary file beside target, created exclusively.
int create_named(const char* target, char* temp_path) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(target, temp_path, attempt)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    temp_path[0] = '\0';
    return -1;
}

// An unnamed file in target's folder, where the system has them; -1 and errno otherwise.
int create_unnamed(const char* target) {
#ifdef O_TMPFILE
    char folder[OUTPUT_PATH_MAX];
    folder_of(target, folder);
    return open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
    (void)target;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

bool unnamed_unsupported(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

// A new file for target in its folder: unnamed where the system has them (unnamed set),
// else named temp_path. -1 and errno when neither can be made.
int create_new(const char* target, char* temp_path, bool& unnamed) {
    const int fd = create_unnamed(target);
    unnamed = fd >= 0;
    if (fd < 0 && unnamed_unsupported(errno)) return create_named(target, temp_path);
    return fd;
}

// Links the unnamed file open as fd at path, which must not exist: 0, or an errno (EEXIST
// when it does).
int link_unnamed(int fd, const char* path) {
#ifdef AT_EMPTY_PATH
    if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
#endif
    // AT_EMPTY_PATH needs a privilege; the process's own descriptor link needs none.
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc_path, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

// Gives the unnamed file a temporary name beside target.
bool name_unnamed(OutputFile* out) {
    const int fd = fileno(out->file);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(out->target, out->temp_path, attempt)) {
            out->error = ENAMETOOLONG;
            break;
        }
        out->error = link_unnamed(fd, out->temp_path);
        if (out->error == 0) return true;
        if (out->error != EEXIST) break;
    }
    out->temp_path[0] = '\0';
    return false;
}

// Moves the finished file over target. The unnamed file takes target's name directly when
// nothing has it yet: one step, so that no other name ever exists. Otherwise it gets a
// temporary name and is renamed over target.
bool move_into_place(OutputFile* out) {
    if (out->unnamed) {
        out->error = link_unnamed(fileno(out->file), out->target);
        if (out->error == 0) return true;
        if (out->error != EEXIST || !name_unnamed(out)) return false;
        output_test_pause(OutputMoment::named);
    }
    if (rename(out->temp_path, out->target) != 0) {
        out->error = errno;
        return false;
    }
    out->temp_path[0] = '\0';
    return true;
}

// Flushes the folder of path, so that its new entry survives a crash. 0 or an errno; a
// file system that cannot flush a folder (EINVAL) has nothing more to do.
int sync_folder(const char* path) {
    char folder[OUTPUT_PATH_MAX];
    folder_of(path, folder);
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return error == EINVAL ? 0 : error;
}

// Where an output to a destination goes: the file (target), and whether it exists, then
// its device and inode.
struct Place {
    char target[OUTPUT_PATH_MAX];
    bool exists;
    dev_t device;
    ino_t inode;
};

// 0 or an errno.
int locate(const char* destination, Place& place) {
    bool direct = false;
    bool exists = false;
    struct stat existing;
    if (const int error = resolve(destination, place.target, direct, &existing, exists)) {
        return error;
    }
    struct stat info;
    place.exists = stat(place.target, &info) == 0;
    place.device = place.exists ? info.st_dev : 0;
    place.inode = place.exists ? info.st_ino : 0;
    return 0;
}

// Where a file yet to be made at target would be: its folder's real path and its name.
void new_file_place(const char* target, char* place) {
    char folder[OUTPUT_PATH_MAX];
    folder_of(target, folder);
    char real[PATH_MAX];
    const char* base = realpath(folder, real) != nullptr ? real : folder;
    const int n = std::snprintf(place, OUTPUT_PATH_MAX, "%s/%s", base, name_of(target));
    if (n < 0 || static_cast<std::size_t>(n) >= OUTPUT_PATH_MAX) copy_path(place, target);
}

}  // namespace

bool output_writes_to(const char* destination, const char* path) {
    struct stat input;
    if (stat(path, &input) != 0) return false;
    Place place;
    if (locate(destination, place) != 0 || !place.exists) return false;
    return place.device == input.st_dev && place.inode == input.st_ino;
}

bool outputs_coincide(const char* a, const char* b) {
    Place first;
    Place second;
    if (locate(a, first) != 0 || locate(b, second) != 0) return false;
    if (first.exists || second.exists) {
        return first.exists && second.exists && first.device == second.device &&
               first.inode == second.inode;
    }
    char where_first[OUTPUT_PATH_MAX];
    char where_second[OUTPUT_PATH_MAX];
    new_file_place(first.target, where_first);
    new_file_place(second.target, where_second);
    return std::strcmp(where_first, where_second) == 0;
}

int check_output(const char* destination, const char** what) {
    char target[OUTPUT_PATH_MAX];
    bool direct = false;
    bool exists = false;
    struct stat existing;
    *what = "cannot use the destination";
    if (const int error = resolve(destination, target, direct, &existing, exists)) return error;
    if (direct) return 0;  // opened only when the image is ready: a FIFO waits for a reader
    if (std::strlen(name_of(target)) > NAME_MAX) {
        *what = "the file name is too long";
        return ENAMETOOLONG;
    }
    char folder[OUTPUT_PATH_MAX];
    folder_of(target, folder);
    struct stat info;
    *what = "cannot use the destination's folder";
    if (stat(folder, &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    if (access(folder, W_OK | X_OK) != 0) return errno;
    // The real test: a file that can be created there (a read-only file system passes
    // access() for root).
    char temp[OUTPUT_PATH_MAX] = "";
    bool unnamed = false;
    const int fd = create_new(target, temp, unnamed);
    if (fd < 0) return errno;
    close(fd);
    if (!unnamed) unlink(temp);
    return 0;
}

bool open_output(const char* destination, OutputFile* out) {
    reset_output(out);
    bool exists = false;
    struct stat existing;
    if ((out->error = resolve(destination, out->target, out->direct, &existing, exists)) != 0) {
        return false;
    }
    int fd;
    if (out->direct) {
        // A FIFO's open waits for a reader; a signal ends the wait when the guard says so.
        while ((fd = open(out->target, O_WRONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
            if (output_abandoned(out)) return false;
        }
    } else {
        fd = create_new(out->target, out->temp_path, out->unnamed);
        if (fd >= 0) {
            if (exists) {
                keep_attributes(fd, existing);
            } else if (!out->unnamed) {
                fchmod(fd, creation_mode());
            }
        }
    }
    if (fd < 0) {
        out->error = errno;
        return false;
    }
    out->file = fdopen(fd, "wb");
    if (out->file == nullptr) {
        out->error = errno;
        close(fd);
        discard_output(out);
        return false;
    }
    return true;
}

bool write_output(OutputFile* out, const void* data, std::size_t size) {
    if (!out->direct) {
        if (std::fwrite(data, 1, size, out->file) == size) return true;
        out->error = errno;
        return false;
    }
    // In place (a FIFO, a device): written here rather than by stdio, which would take up a
    // write that a signal cut short and wait on, the signal already spent.
    if (std::fflush(out->file) != 0) {
        out->error = errno;
        return false;
    }
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fileno(out->file), bytes, size);
        if (n > 0) {
            bytes += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            out->error = n == 0 ? EIO : errno;
            return false;
        }
        if (size > 0 && output_abandoned(out)) return false;
    }
    return true;
}

bool finish_output(OutputFile* out) {
    if (std::fflush(out->file) != 0 || (!out->direct && fsync(fileno(out->file)) != 0)) {
        out->error = errno;
        return false;
    }
    return true;
}

bool commit_output(OutputFile* out) {
    if (!out->direct) {
        output_test_pause(OutputMoment::before_commit);
        if (output_abandoned(out)) return false;
        if (!move_into_place(out)) return false;
        out->moved = true;
        if ((out->error = sync_folder(out->target)) != 0) return false;
    }
    std::FILE* file = out->file;
    out->file = nullptr;
    if (std::fclose(file) != 0) {
        out->error = errno;
        return false;
    }
    return true;
}

void discard_output(OutputFile* out) {
    if (out->file != nullptr) std::fclose(out->file);
    out->file = nullptr;
    if (out->temp_path[0] != '\0') unlink(out->temp_path);
    out->temp_path[0] = '\0';
}
