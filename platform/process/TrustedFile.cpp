/*
 * Follows a path to the real file behind it, then climbs from that file to the root, testing the
 * owner, the kind and the write permissions at each step. The first step that fails ends the climb
 * and supplies the reason given to the user. The resolved path is filled in only after "/" has
 * passed too. The errno field is set when a path cannot be resolved or examined; a refusal by the
 * rules leaves it 0.
 */
#include "TrustedFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hal {

TrustedFile ChangeableOnlyBy(const std::string& path, const std::vector<uid_t>& owners)
{
    TrustedFile result;
    char* resolved = path.empty() ? nullptr : realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        // errno is saved first, since building the message allocates and could change it.
        result.error = path.empty() ? ENOENT : errno;
        result.problem = "cannot check " + (path.empty() ? std::string("an empty path") : path) + " (" +
                         std::strerror(result.error) + ")";
        return result;
    }
    const std::string file = resolved;
    std::free(resolved);
    const auto refuse = [&](const std::string& what) {
        result.problem = "another user could change " + file + " (" + what + ")";
        return result;
    };
    for (std::string current = file;;) {
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0) {
            result.error = errno;
            result.problem = "cannot check " + current + " (" + std::strerror(result.error) + ")";
            return result;
        }
        const bool isFile = current == file;
        if (isFile && !S_ISREG(info.st_mode)) return refuse(current + " is not a regular file");
        if (!isFile && !S_ISDIR(info.st_mode)) return refuse(current + " is not a folder");
        if (std::find(owners.begin(), owners.end(), info.st_uid) == owners.end())
            return refuse(current + " belongs to user " + std::to_string(info.st_uid));
        const bool sticky = !isFile && (info.st_mode & S_ISVTX) != 0;
        if ((info.st_mode & S_IWOTH) != 0 && !sticky) return refuse(current + " is writable by others");
        if ((info.st_mode & S_IWGRP) != 0 && !sticky) return refuse(current + " is writable by its group");
        if (current == "/") break;
        // From /opt/tool the climb goes to /opt and then /. At /opt the last slash is at 0, where
        // the plain substr would give an empty string that lstat cannot examine.
        const auto slash = current.rfind('/');
        current = slash == 0 ? std::string("/") : current.substr(0, slash);
    }
    result.path = file;
    return result;
}

}  // namespace hal
