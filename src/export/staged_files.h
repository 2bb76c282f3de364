// Files written whole and held back, then moved into place together in one short last step,
// so that a run of several files never leaves a new one beside old ones: if any cannot be
// written, none is moved, and the earlier files all stay.
#pragma once

#include <string>
#include <vector>

#include "output_file.h"
#include "stored_file.h"

class StagedFiles {
  public:
    StagedFiles() = default;
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;
    // What is still held is dropped: nothing of it replaces anything.
    ~StagedFiles() { discard_all(); }

    // Takes an output whose data is complete and flushed (finish_output), for `path`.
    void add(const OutputFile& out, const std::string& path);

    // Moves each into place, in the order added; `stored` receives the paths moved. Stops at
    // the first that cannot be moved (reported, or abandoned when the commit guard says so),
    // dropping the rest.
    Stored commit_all(std::vector<std::string>& stored);

    // Drops every file still held.
    void discard_all();

    bool empty() const { return held_.empty(); }

  private:
    struct Held {
        OutputFile out;
        std::string path;
    };
    std::vector<Held> held_;
};
