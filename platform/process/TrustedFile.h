// Whether a file that is about to run with administrator rights, or be loaded
// into a process that has them, can have been changed by a user who should
// not decide what runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hal {

struct TrustedFile {
    std::string path;     // the file's path with every link resolved, when it can be trusted
    std::string problem;  // else why not, as a text for the user
    int error = 0;        // the errno when the path could not be resolved or examined
    explicit operator bool() const { return problem.empty(); }
};

// The file at `path` when no user but `owners` can change it: its links
// resolved, it and every folder above it belong to one of `owners` and none
// is writable by group or others, except a folder with the sticky bit, in
// which others cannot replace what they do not own. Use the resolved `path`
// from then on: a link on the way may be in a folder others can change.
TrustedFile ChangeableOnlyBy(const std::string& path, const std::vector<uid_t>& owners);

}  // namespace hal
