/*
 * Reduces a folder to one hex string in two passes, first collecting and sorting relative paths,
 * then hashing each file into a running total. Failures give "", which the comparison at the end
 * relies on.
 */
#include "BundleDigest.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qev::bridge {

std::string BundleDigest(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is refused too.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return {};
    std::vector<std::string> files;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return {};
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) return {};
        files.push_back(fs::relative(it->path(), folder, ec).generic_string());
        if (ec) return {};
    }
    // An iteration error also ends the loop, so a partial walk is rejected here.
    if (ec || files.empty()) return {};
    // Directory iteration order is unspecified; sorting makes equal folders hash equally.
    std::sort(files.begin(), files.end());
    QCryptographicHash total(QCryptographicHash::Sha256);
    for (const auto& relative : files) {
        QFile file(QString::fromStdString(folder + "/" + relative));
        QCryptographicHash one(QCryptographicHash::Sha256);
        if (!file.open(QIODevice::ReadOnly) || !one.addData(&file)) return {};
        total.addData(QByteArray::fromStdString(relative + "\n"));
        total.addData(one.result().toHex() + "\n");
    }
    return total.result().toHex().toStdString();
}

bool IsBuiltDriverBundle(const std::string& folder)
{
    const std::string built = BuiltDriverDigest();
    // Without the empty check, a failed digest would equal a missing built one.
    return !built.empty() && BundleDigest(folder) == built;
}

}  // namespace qev::bridge
