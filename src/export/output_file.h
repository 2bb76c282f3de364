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
//
// A stored file is durable once committed: its data is flushed before it gets any name, and
// its folder after the move.
#pragma once

#include <cstddef>
#include <cstdio>

// Longest path the helpers build, terminator included.
inline constexpr std::size_t OUTPUT_PATH_MAX = 4096;

struct OutputFile {
    std::FILE* file;
    bool direct;                      // written in place
    bool unnamed;                     // not yet in any folder (Linux O_TMPFILE)
    bool moved;                       // in place over target, the folder perhaps not flushed
    char target[OUTPUT_PATH_MAX];     // the file that is replaced
    char temp_path[OUTPUT_PATH_MAX];  // the named temporary file, "" while there is none
    int error;                        // errno of the step that failed
};

// Whether an image can be stored at destination, checked before anything is acquired:
// 0, or an errno (what says which check failed, for the message).
int check_output(const char* destination, const char** what);

// Whether writing to destination, resolved as open_output resolves it (symbolic links
// followed, a dangling one to the file it would create), would write into or replace the
// existing file at path (its links followed too): the same device and inode. false when
// path does not exist or destination cannot be resolved (check_output reports that).
bool output_writes_to(const char* destination, const char* path);

// Whether two destinations are one file: the same device and inode where their files exist,
// else the same place for the file they would create, each resolved as open_output resolves
// it (a dangling link and the name it leads to are one).
bool outputs_coincide(const char* a, const char* b);

// Opens the output for binary writing. false (and out->error) when it cannot be opened;
// false with error 0 when the commit guard abandoned it while the open waited (a FIFO
// without a reader, then a signal).
bool open_output(const char* destination, OutputFile* out);

// Writes size bytes to the output. false (and out->error) on failure; false with error 0
// when the commit guard abandoned the output while a write in place waited (a FIFO that
// is not read, then a signal): a write cut short by a signal is not taken up again.
bool write_output(OutputFile* out, const void* data, std::size_t size);

// Flushes the data to the disk. false on failure; the output is still to be discarded.
bool finish_output(OutputFile* out);

// Moves the finished output into place, flushes its folder and closes it; false on failure
// (the output is still to be discarded; `moved` tells whether it already replaced the
// destination). Before the move the commit guard is asked: when it says to abandon,
// nothing is moved and false is returned with error 0.
bool commit_output(OutputFile* out);

// Closes and removes whatever is left of an output that is not committed.
void discard_output(OutputFile* out);

// A function asked just before an output is moved into place; true abandons it. Also asked
// when opening or writing a destination in place was interrupted: true abandons it then
// too (output_abandoned).
void set_output_commit_guard(bool (*abandon)());

// For the tests' build of camavg only (tests/support/test_hooks.cpp); camavg itself sets
// none. A function called at two moments of a commit, so that a test can act there from
// outside: just before the commit guard is asked, and once a finished unnamed file has its
// temporary name but is not yet moved over the destination.
enum class OutputMoment { before_commit, named };
void set_output_test_pause(void (*pause)(OutputMoment moment));

// For the platform parts (output_file.cpp): an output with nothing open yet, the commit
// guard's answer (true: abandon, with error 0), and the test pause, if any.
void reset_output(OutputFile* out);
bool output_abandoned(OutputFile* out);
void output_test_pause(OutputMoment moment);
