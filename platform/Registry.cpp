#include "FileDescriptor.h"
#include "Registry.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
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
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab1 = line.find('\t');
        const size_t tab2 = tab1 == std::string::npos ? std::string::npos : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos || tab1 == 0) continue; // not one of ours: skipped, never trusted
        entries.push_back(
            {line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)});
    }
    return entries;
}

std::optional<std::string> readValue(std::string_view key, std::string_view name, std::string_view type) {
    const auto folder = RegistryKeyPath(key);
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

bool writeValue(std::string_view key, std::string_view name, std::string_view type,
                const std::string& value) {
    if (name.empty() || !storable(name) || !storable(value)) return false;
    const auto folder = RegistryKeyPath(key);
    if (!folder) return false;
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) return false;

    // Writers of the same key take turns, so that no one's value is lost between the
    // read and the rename.
    Fd lock(::open((*folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) return false;

    const std::filesystem::path file = *folder / kValuesFile;
    std::vector<Entry> entries = readEntries(file);
    std::erase_if(entries, [&](const Entry& entry) { return entry.name == name; });
    entries.push_back({std::string(type), std::string(name), value});
    std::string text;
    for (const Entry& entry : entries)
        text += entry.type + '\t' + entry.name + '\t' + entry.value + '\n';

    std::string temporary = (*folder / ".values.XXXXXX").string();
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
    Fd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return true;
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
    return writeValue(key, name, kDword, std::to_string(value));
}

bool RegWriteString(std::string_view key, std::string_view name, std::string_view value) {
    return writeValue(key, name, kString, std::string(value));
}

namespace registry_testing {
void SetBeforeRenameHook(std::function<void()> hook) {
    beforeRenameHook() = std::move(hook);
}
} // namespace registry_testing

} // namespace platform
