// Writing a file so that it replaces its destination whole or not at all. The
// platform-specific parts live in output_file_<platform>.cpp. Plain C-style data and
// functions: the PNG writer calls them around its setjmp recovery point.
//
// What the destination is decides how it is written:
// - nothing yet, or a regular file: a new file beside it, moved over it only once complete
//   (an existing file's mode, and owner where the process may set it, are kept; other hard
//   links to it keep the old content);
// - a symbolic link: the same for the file it leads to, which a dangling link creates; the
//   link itself stays;
// - a device, FIFO or socket: written in place, as opening it for writing would.
#pragma once

#include <cstddef>
#include <cstdio>

// Longest path the helpers build, terminator included.
inline constexpr std::size_t OUTPUT_PATH_MAX = 4096;

struct OutputFile {
    std::FILE* file;
    bool direct;                      // written in place
    bool unnamed;                     // not yet in any folder (Linux O_TMPFILE)
    char target[OUTPUT_PATH_MAX];     // the file that is replaced
    char temp_path[OUTPUT_PATH_MAX];  // the named temporary file, "" while there is none
    int error;                        // errno of the step that failed
};

// Whether an image can be stored at destination, checked before anything is acquired:
// 0, or an errno (what says which check failed, for the message).
int check_output(const char* destination, const char** what);

// Opens the output for binary writing. false (and out->error) when it cannot be opened.
bool open_output(const char* destination, OutputFile* out);

// Flushes the data to the disk. false on failure; the output is still to be discarded.
bool finish_output(OutputFile* out);

// Moves the finished output into place and closes it; false on failure (the output is
// still to be discarded). Before the move the commit guard is asked: when it says to
// abandon, nothing is moved and false is returned with error 0.
bool commit_output(OutputFile* out);

// Closes and removes whatever is left of an output that is not committed.
void discard_output(OutputFile* out);

// A function asked just before an output is moved into place; true abandons it.
void set_output_commit_guard(bool (*abandon)());

// For the platform parts (output_file.cpp): an output with nothing open yet, and the commit
// guard's answer (true: abandon, with error 0).
void reset_output(OutputFile* out);
bool output_abandoned(OutputFile* out);
