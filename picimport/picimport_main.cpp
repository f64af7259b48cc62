// picimport: loads a picture through the installed import filters into a PNG file, and
// lists, registers and unregisters filters.
#include "FiltersObjects.h"
#include "PicImportCairo.h"
#include "Registry.h"

#include "FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// --help and -h print this to standard output; any command line that does not match goes to
// standard error with status 1.
constexpr const char* kUsage =
    "usage: picimport load FILE OUT.png       paint FILE through its import filter, write a PNG\n"
    "       picimport filters                 list the installed filters in the order they are tried\n"
    "       picimport register NAME LIBRARY [EXT...]\n"
    "                                         install the filter LIBRARY (absolute path) for the\n"
    "                                         extensions EXT (default: those the library names)\n"
    "       picimport unregister NAME         remove a filter's entry\n"
    "The filter registry is below /etc/jpegbench/registry, or JPEGBENCH_REGISTRY_ROOT.\n";

// Returns 1, so each command can return fail(...) directly as the exit status.
int fail(const std::string& message) {
    std::fprintf(stderr, "picimport: %s\n", message.c_str());
    return 1;
}

// Cairo's PNG stream callback: partial writes are continued, EINTR is retried, and a write of zero
// bytes is treated as an error so the loop cannot spin.
cairo_status_t writeToFd(void* closure, const unsigned char* data, unsigned int length) {
    const int fd = *static_cast<int*>(closure);
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return CAIRO_STATUS_WRITE_ERROR;
        data += n;
        length -= static_cast<unsigned>(n);
    }
    return CAIRO_STATUS_SUCCESS;
}

// The PNG appears whole under its name or not at all.
bool writePng(cairo_surface_t* surface, const std::string& out) {
    // The temporary file sits in the target's own folder so the rename stays on one file system; a
    // bare "out.png" gives "./.picimport-XXXXXX".
    const std::filesystem::path target(out);
    std::string temporary =
        (target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path()).string() +
        "/.picimport-XXXXXX";
    platform::Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return false;
    // Cairo's closure is a void pointer, so it gets the address of a plain int copy of the
    // descriptor.
    int raw = fd.get();
    bool ok = cairo_surface_write_to_png_stream(surface, writeToFd, &raw) == CAIRO_STATUS_SUCCESS &&
              ::fchmod(fd.get(), 0644) == 0 && ::fsync(fd.get()) == 0;
    // closeChecked runs before `ok` is tested, so the descriptor is closed even when writing has
    // already failed.
    ok = fd.closeChecked() && ok;
    ok = ok && ::rename(temporary.c_str(), out.c_str()) == 0;
    // On any failure the temporary file is removed and an existing file under the target name is
    // left untouched.
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

int load(const std::string& file, const std::string& out) {
    // Checking readability first gives a message with the system's reason instead of the generic
    // load failure below.
    if (::access(file.c_str(), R_OK) != 0) return fail("cannot open " + file + ": " + std::strerror(errno));
    // target.surface is read again after the load rather than being kept from here; it starts as a
    // 0 by 0 ARGB32 surface.
    PiCairoBitmap target{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 0, 0)};
    const PiBitmap bitmap = PiCairoBitmapOf(&target);
    const bool loaded = FiltApiLoadPic(file.c_str(), &bitmap) != 0;
    const bool written = loaded && writePng(target.surface, out);
    // The surface is released whether or not the load or the write succeeded, before any message
    // is printed.
    cairo_surface_destroy(target.surface);
    if (!loaded) return fail("cannot load " + file + " (no import filter for it, or its filter failed)");
    if (!written) return fail("cannot write " + out + ": " + std::strerror(errno));
    return 0;
}

// One tab-separated line per filter: name, path and extensions, with ExtensionsEx preferred and
// Extensions used when that list is empty; an exception becomes a message and status 1.
int filters() {
    try {
        picimport::TImportGraphic graphic;
        for (const auto& filter : graphic.Filters()) {
            std::string extensions;
            for (const std::string& ext : filter->ExtensionsEx()) extensions += (extensions.empty() ? "" : ",") + ext;
            if (extensions.empty()) extensions = filter->Extensions();
            std::printf("%s\t%s\t%s\n", filter->Name().c_str(), filter->Path().c_str(), extensions.c_str());
        }
        return 0;
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

// A leading dot is refused because the registry skips dot names as its own files; separators would
// reach other keys, and tabs or line breaks cannot be stored in a values file.
bool validName(const std::string& name) {
    return !name.empty() && name.front() != '.' && name.find_first_of("/\\\t\r\n") == std::string::npos;
}

// The extensions the library names itself (its optional GetFilterExtensions).
std::vector<std::string> extensionsOf(const std::string& library) {
    // Opening the library runs its initialisers; RTLD_LOCAL keeps its symbols out of later
    // lookups, and the handle is closed once the list has been copied.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return {};
    std::vector<std::string> extensions;
    auto named = reinterpret_cast<PiGetFilterExtensions>(::dlsym(handle, "GetFilterExtensions"));
    if (named && named()) extensions = picimport::SplitCommaText(named());
    ::dlclose(handle);
    return extensions;
}

int registerFilter(const std::string& name, const std::string& library, std::vector<std::string> extensions) {
    if (!validName(name)) return fail("invalid filter name '" + name + "'");
    struct stat info {};
    // lstat instead of stat, so a symbolic link fails the regular-file test instead of being
    // followed.
    if (library.empty() || library.front() != '/') return fail("LIBRARY must be an absolute file name: " + library);
    if (::lstat(library.c_str(), &info) != 0) return fail("cannot open " + library + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode) || !picimport::TrustedOwnerAndMode(info.st_uid, info.st_mode))
        return fail(library + " must be a regular file owned by root and not writable by group or others");
    if (extensions.empty()) extensions = extensionsOf(library);
    if (extensions.empty()) return fail("no extensions given, and " + library + " names none");
    std::string list;
    for (std::string& ext : extensions) {
        // A leading dot is dropped, so ".png" is stored as "png".
        if (ext.starts_with('.')) ext.erase(0, 1);
        // Commas, quotes and blanks are refused because the list is stored comma-joined.
        if (ext.empty() || ext.find_first_of(",\" \t\r\n") != std::string::npos)
            return fail("invalid extension '" + ext + "'");
        list += (list.empty() ? "" : ",") + ext;
    }
    const std::string key = std::string(PI_IMPORT_KEY) + "\\" + name;
    // Extensions holds only the first extension, and ExtensionsEx holds all of them: "png jpg"
    // stores Extensions "png" and ExtensionsEx "png,jpg".
    if (!platform::RegWriteStrings(
            key, {{"Name", name}, {"Path", library}, {"Extensions", extensions.front()}, {"ExtensionsEx", list}}))
        return fail("cannot write the registry entry " + key + " below " + platform::RegistryRoot().string());
    return 0;
}

int unregisterFilter(const std::string& name) {
    if (!validName(name)) return fail("invalid filter name '" + name + "'");
    // RegDeleteKey fails when the key is missing or is the registry root.
    if (!platform::RegDeleteKey(std::string(PI_IMPORT_KEY) + "\\" + name))
        return fail("no filter named '" + name + "' could be removed");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::string command = args.empty() ? "" : args[0];
    // Each command needs its exact argument count (register needs at least three), so "load a" or
    // "filters x" fall through to the usage text.
    if (command == "load" && args.size() == 3) return load(args[1], args[2]);
    if (command == "filters" && args.size() == 1) return filters();
    if (command == "register" && args.size() >= 3)
        return registerFilter(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    if (command == "unregister" && args.size() == 2) return unregisterFilter(args[1]);
    std::fputs(kUsage, stderr);
    return 1;
}
