#include "FileDescriptor.h"
#include "Registry.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <algorithm>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// One key's values: one line each, "<type>\t<name>\t<value>".
constexpr const char* kValuesFile = "values";
constexpr const char* kLockFile = ".lock";
constexpr std::string_view kDword = "dword";
constexpr std::string_view kString = "sz";

struct Entry {
    std::string type;
    std::string name;
    std::string value;
};

std::function<void()>& beforeRenameHook() {
    static std::function<void()> hook;
    return hook;
}

bool storable(std::string_view text) {
    return text.find_first_of(std::string_view("\t\n\r\0", 4)) == std::string_view::npos;
}

std::vector<Entry> readEntries(const std::filesystem::path& file) {
    std::vector<Entry> entries;
    // Never through a link: the values a key shows are the ones stored under the root.
    Fd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return entries;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t stop = text.find('\n', start);
        if (stop == std::string::npos) stop = text.size();
        const std::string_view line(text.data() + start, stop - start);
        start = stop + 1;
        const size_t tab1 = line.find('\t');
        const size_t tab2 = tab1 == std::string::npos ? std::string::npos : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos || tab1 == 0) continue; // not one of ours: skipped, never trusted
        entries.push_back({std::string(line.substr(0, tab1)), std::string(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                           std::string(line.substr(tab2 + 1))});
    }
    return entries;
}

bool isFolder(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates the missing folders of a path, none of them writable by others. Folders that
// exist are taken as they are: above the root they are the administrator's business.
bool makeFolders(const std::filesystem::path& path) {
    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return std::filesystem::is_directory(path);
}

// The key's folder after checking every folder below the root on the way: none may be a
// link or a file. With `create`, missing folders up to and including the key are made
// (mode 0755); otherwise a missing one is a refusal.
std::optional<std::filesystem::path> confinedFolder(std::string_view key, bool create) {
    const auto target = RegistryKeyPath(key);
    if (!target) return std::nullopt;
    const std::filesystem::path root = RegistryRoot();
    if (create ? !makeFolders(root) : !std::filesystem::is_directory(root)) return std::nullopt;
    std::filesystem::path current = root;
    for (const auto& part : target->lexically_relative(root)) {
        current /= part;
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT || !create) return std::nullopt;
            if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
            if (::lstat(current.c_str(), &info) != 0) return std::nullopt;
        }
        if (!S_ISDIR(info.st_mode)) return std::nullopt;
    }
    return current;
}

std::optional<std::string> readValue(std::string_view key, std::string_view name, std::string_view type) {
    const auto folder = confinedFolder(key, false);
    if (!folder) return std::nullopt;
    std::optional<std::string> found;
    for (Entry& entry : readEntries(*folder / kValuesFile))
        if (entry.name == name && entry.type == type)
            found = std::move(entry.value); // the last one wins, as a write keeps one
    return found;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void syncFolder(const std::filesystem::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

// The stored entries with the new values in place of those of the same name.
std::vector<Entry> merged(std::vector<Entry> entries, const std::vector<Entry>& values) {
    for (const Entry& value : values) {
        std::erase_if(entries, [&](const Entry& entry) { return entry.name == value.name; });
        entries.push_back(value);
    }
    return entries;
}

std::string valuesText(const std::vector<Entry>& entries) {
    std::string text;
    for (const Entry& entry : entries) text += entry.type + '\t' + entry.name + '\t' + entry.value + '\n';
    return text;
}

// Writes the values file beside the old one and renames it into place.
bool replaceValuesFile(const std::filesystem::path& folder, const std::string& text) {
    const std::filesystem::path file = folder / kValuesFile;
    std::string temporary = (folder / ".values.XXXXXX").string();
    Fd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0) return false;
    bool ok = ::fchmod(out.get(), 0644) == 0 && writeAll(out.get(), text) && ::fsync(out.get()) == 0;
    ok = out.closeChecked() && ok;
    if (ok && beforeRenameHook()) beforeRenameHook()();
    ok = ok && ::rename(temporary.c_str(), file.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself must reach the disk before the value counts as stored.
    syncFolder(folder);
    return true;
}

// A key that does not exist yet is made complete in a hidden folder beside it and renamed
// into place, so that no reader sees it without its values. False when it exists by now.
bool createKeyWithValues(const std::filesystem::path& folder, const std::string& text) {
    std::string temporary = (folder.parent_path() / ("." + folder.filename().string() + ".XXXXXX")).string();
    if (!::mkdtemp(temporary.data())) return false;
    bool ok = ::chmod(temporary.c_str(), 0755) == 0 && replaceValuesFile(temporary, text) &&
              ::rename(temporary.c_str(), folder.c_str()) == 0;
    if (!ok) {
        std::error_code ignored;
        std::filesystem::remove_all(temporary, ignored);
        return false;
    }
    syncFolder(folder.parent_path());
    return true;
}

bool writeValues(std::string_view key, const std::vector<Entry>& values) {
    for (const Entry& value : values)
        if (value.name.empty() || !storable(value.name) || !storable(value.value)) return false;
    const auto target = RegistryKeyPath(key);
    if (!target) return false;
    const size_t split = key.find_last_of("\\/");
    const bool parentReady = split == std::string_view::npos ? makeFolders(RegistryRoot())
                                                             : confinedFolder(key.substr(0, split), true).has_value();
    if (!parentReady) return false;
    if (!isFolder(*target)) {
        if (createKeyWithValues(*target, valuesText(merged({}, values)))) return true;
        if (!isFolder(*target)) return false; // not made by someone else meanwhile: refused
    }
    const auto folder = confinedFolder(key, false);
    if (!folder) return false;

    // Writers of the same key take turns, so that no one's value is lost between the
    // read and the rename.
    Fd lock(::open((*folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) return false;

    return replaceValuesFile(*folder, valuesText(merged(readEntries(*folder / kValuesFile), values)));
}

} // namespace

std::filesystem::path RegistryRoot() {
    const char* root = ::secure_getenv(kRegistryRootVariable);
    return std::filesystem::path(root && *root ? root : kDefaultRegistryRoot);
}

std::optional<std::filesystem::path> RegistryKeyPath(std::string_view key) {
    if (key.empty() || key.front() == '\\' || key.front() == '/') return std::nullopt;
    std::filesystem::path result = RegistryRoot();
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = key.size();
        const std::string_view part = key.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
            return std::nullopt;
        result /= std::string(part);
        start = end + 1;
    }
    return result;
}

std::optional<uint32_t> RegReadDword(std::string_view key, std::string_view name) {
    const auto text = readValue(key, name, kDword);
    if (!text) return std::nullopt;
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size() || text->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> RegReadString(std::string_view key, std::string_view name) {
    return readValue(key, name, kString);
}

bool RegWriteDword(std::string_view key, std::string_view name, uint32_t value) {
    return writeValues(key, {{std::string(kDword), std::string(name), std::to_string(value)}});
}

bool RegWriteString(std::string_view key, std::string_view name, std::string_view value) {
    return writeValues(key, {{std::string(kString), std::string(name), std::string(value)}});
}

bool RegWriteStrings(std::string_view key, const std::vector<std::pair<std::string, std::string>>& values) {
    std::vector<Entry> entries;
    for (const auto& [name, value] : values) entries.push_back({std::string(kString), name, value});
    return writeValues(key, entries);
}

std::optional<std::filesystem::path> RegistryValuesPath(std::string_view key) {
    auto folder = RegistryKeyPath(key);
    if (folder) *folder /= kValuesFile;
    return folder;
}

bool RegKeyExists(std::string_view key) {
    return confinedFolder(key, false).has_value();
}

std::optional<std::vector<std::string>> RegListSubkeys(std::string_view key) {
    const auto folder = confinedFolder(key, false);
    if (!folder) return std::nullopt;
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(*folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.') continue; // the store's own files and half-made keys
        std::error_code ignored;
        if (entry.is_symlink(ignored) || entry.is_directory(ignored)) names.push_back(name);
    }
    if (error) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
}

bool RegDeleteKey(std::string_view key) {
    const auto folder = confinedFolder(key, false);
    if (!folder || *folder == RegistryRoot()) return false;
    // Out of sight in one rename, then removed; links inside are removed, not followed.
    std::string graveyard = (folder->parent_path() / ".deleted.XXXXXX").string();
    if (!::mkdtemp(graveyard.data())) return false;
    const bool moved = ::rename(folder->c_str(), (std::filesystem::path(graveyard) / "key").c_str()) == 0;
    std::error_code ignored;
    std::filesystem::remove_all(graveyard, ignored);
    if (moved) syncFolder(folder->parent_path());
    return moved;
}

namespace registry_testing {
void SetBeforeRenameHook(std::function<void()> hook) {
    beforeRenameHook() = std::move(hook);
}
} // namespace registry_testing

} // namespace platform
