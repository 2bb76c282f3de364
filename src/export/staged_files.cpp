#include "staged_files.h"

void StagedFiles::add(const OutputFile& out, const std::string& path) {
    held_.push_back(Held{out, path});
}

Stored StagedFiles::commit_all(std::vector<std::string>& stored) {
    Stored result;
    std::size_t k = 0;
    for (; k < held_.size(); ++k) {
        OutputFile& out = held_[k].out;
        if (!commit_output(&out)) {
            if (out.error == 0) {
                result = Stored{Stored::Outcome::abandoned, "", 0};
            } else if (out.moved) {
                // In place, but perhaps not yet on the disk.
                stored.push_back(held_[k].path);
                result = Stored::failure(
                    "camavg: " + held_[k].path + " is in place, but its folder cannot be flushed",
                    out.error);
            } else {
                result = Stored::failure("camavg: cannot replace " + held_[k].path, out.error);
            }
            discard_output(&out);
            ++k;
            break;
        }
        stored.push_back(held_[k].path);
    }
    for (; k < held_.size(); ++k) discard_output(&held_[k].out);
    held_.clear();
    return result;
}

void StagedFiles::discard_all() {
    for (Held& held : held_) discard_output(&held.out);
    held_.clear();
}
