/*
 * Finds the running program's folder by reading the /proc/self/exe link and cutting at its last
 * slash, then appends `sub` when one is given.
 */
#include "ProgramFolder.h"

#include <climits>
#include <unistd.h>

namespace platform {

std::string ProgramFolder(std::string_view sub) {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    const std::string exe(path, static_cast<size_t>(length));
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return {};
    std::string folder = exe.substr(0, slash);
    if (!sub.empty()) folder.append(1, '/').append(sub);
    return folder;
}

} // namespace platform
