/*
 * Finds import filters listed under a registry key, loads a filter's shared library only after
 * checking the registry folders, the values file and the library file for a trusted owner and no
 * group or other write access, and runs its ImportGr entry point to turn a file into a cairo
 * recording wrapped as a TMetafile. TImportGraphic builds one TImportFilter per subkey and hands a
 * file to the first filter whose extensions match. Each import loads the library, calls into it
 * under one process-wide lock and unloads it on every exit. Progress reports reach the filter
 * object through a process-wide table keyed by context number.
 */
#include "FiltersObjects.h"

#include "FileDescriptor.h"
#include "Registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace picimport {

namespace {

// Serialises every call into a filter that configures or runs it, across the process.
std::mutex& filterLock() {
    // A function-local static is built once on first use, so every caller shares the same mutex.
    static std::mutex lock;
    return lock;
}

// Loaded filter objects by the 32-bit context their filter reports progress with.
struct Contexts {
    std::mutex lock;
    // Lets the plain integer passed through the filter's C interface find the object again; it is
    // read and changed only under lock.
    std::map<uint32_t, TAldus32Filter*> filters;
    // The last context handed out; the counter wraps and zero is skipped when a context is chosen.
    uint32_t last = 0;
};
Contexts& contexts() {
    static Contexts table;
    return table;
}

// Substitutes text for the first '%s' of format; each format passed in this file holds one.
std::string quoted(const char* format, std::string_view text) {
    std::string message = format;
    const size_t at = message.find("%s");
    return message.replace(at, 2, text);
}

// Only A to Z are folded, byte by byte, so other bytes compare as they are.
std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The key name the registry stand-in takes: without the leading backslash.
std::string_view storeKey(std::string_view key) {
    // A key such as \A\B becomes A\B; a key without the leading backslash passes through
    // unchanged.
    return key.starts_with('\\') ? key.substr(1) : key;
}

bool trustedPath(const std::filesystem::path& path, bool folder) {
    struct stat info {};
    // lstat describes a symbolic link itself, which is neither a folder nor a regular file, so a
    // link is refused.
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
    return TrustedOwnerAndMode(info.st_uid, info.st_mode);
}

// The key's folders from the registry root down, and its values file, must all be
// trusted: whoever could change them could choose the library that runs.
bool trustedEntry(std::string_view key) {
    if (!platform::RegKeyExists(key)) return false;
    const auto folder = platform::RegistryKeyPath(key);
    const auto values = platform::RegistryValuesPath(key);
    std::filesystem::path current = platform::RegistryRoot();
    // A missing folder or values path, or an untrusted registry root, fails before the walk.
    if (!folder || !values || !trustedPath(current, true)) return false;
    // Each folder from the registry root down to the key's folder is checked in turn, so a
    // writable folder anywhere above the key is caught.
    for (const auto& part : folder->lexically_relative(current)) {
        current /= part;
        if (!trustedPath(current, true)) return false;
    }
    // The values file must be a regular file passing the same owner and mode test.
    return trustedPath(*values, false);
}

std::string readText(std::string_view key, const char* name) {
    return platform::RegReadString(key, name).value_or(std::string());
}

// Host side of the context that ImportGr draws through: the metafiles it made, by id.
struct HostContext : PiHostContext {
    struct Recording {
        cairo_surface_t* surface;
        cairo_t* cr;
        int width;
        int height;
    };
    std::vector<Recording> recordings; // id = index + 1; taken ones have no surface

    // The base holds its size and the two callbacks the filter calls; create and cairoOf are
    // static so they fit the C function-pointer slots, and they recover this object by casting the
    // base pointer back.
    HostContext() : PiHostContext{sizeof(PiHostContext), create, cairoOf, nullptr} {}
    ~HostContext() {
        for (Recording& recording : recordings) release(recording);
    }
    HostContext(const HostContext&) = delete;
    HostContext& operator=(const HostContext&) = delete;

    // Resets the entry to all-null, so a taken or released recording is skipped later.
    static void release(Recording& recording) {
        if (recording.cr) cairo_destroy(recording.cr);
        if (recording.surface) cairo_surface_destroy(recording.surface);
        recording = {};
    }

    static uint32_t create(PiHostContext* host, int32_t width, int32_t height) {
        auto* self = static_cast<HostContext*>(host);
        // Zero is the failure id. The count cap keeps ids within 1..65535, and sizes outside
        // 1..65535 are refused.
        if (width < 1 || height < 1 || width > 65535 || height > 65535 || self->recordings.size() >= 0xFFFF) return 0;
        const cairo_rectangle_t extents{0, 0, static_cast<double>(width), static_cast<double>(height)};
        cairo_surface_t* surface = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
        cairo_t* cr = cairo_create(surface);
        // cairo_create on a failed surface yields a context in an error state, so this one status
        // check covers both allocations.
        if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
            cairo_destroy(cr);
            cairo_surface_destroy(surface);
            return 0;
        }
        self->recordings.push_back({surface, cr, width, height});
        // The id is the new size, one past the index: the first recording gets id 1.
        return static_cast<uint32_t>(self->recordings.size());
    }

    Recording* find(uint32_t id) {
        // Zero, ids past the end and ids of taken recordings all give null.
        if (id == 0 || id > recordings.size() || !recordings[id - 1].surface) return nullptr;
        return &recordings[id - 1];
    }

    static cairo_t* cairoOf(PiHostContext* host, uint32_t id) {
        Recording* recording = static_cast<HostContext*>(host)->find(id);
        return recording ? recording->cr : nullptr;
    }

    // The finished metafile of that id, or null when the id names none or drawing failed.
    std::unique_ptr<TMetafile> take(uint32_t id) {
        Recording* recording = find(id);
        // A recording whose drawing left cairo in an error status is not handed out and is freed
        // along with the host.
        if (!recording || cairo_status(recording->cr) != CAIRO_STATUS_SUCCESS) return nullptr;
        // The cairo context is destroyed first; the surface's reference moves to the TMetafile,
        // and the emptied entry keeps its slot so other ids stay valid.
        cairo_destroy(recording->cr);
        recording->cr = nullptr;
        cairo_surface_t* surface = std::exchange(recording->surface, nullptr);
        return std::make_unique<TMetafile>(surface, recording->width, recording->height);
    }
};

} // namespace

bool TrustedOwnerAndMode(uid_t owner, mode_t mode) {
    // secure_getenv returns null when the process runs set-user-id or set-group-id, so there only
    // root ownership counts.
    const char* variable = ::secure_getenv(platform::kRegistryRootVariable);
    const bool testRoot = variable && *variable;
    const bool ownerOk = owner == 0 || (testRoot && owner == ::geteuid());
    // Group or other write permission fails the check whatever the owner: mode 0755 owned by root
    // passes, 0775 does not.
    return ownerOk && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<std::string> SplitCommaText(std::string_view text) {
    std::vector<std::string> entries;
    size_t i = 0;
    // Control characters and spaces count as blanks, which separate entries just as commas do.
    auto blank = [&](size_t at) { return static_cast<unsigned char>(text[at]) <= ' '; };
    while (i < text.size()) {
        if (text[i] == ',' || blank(i)) {
            ++i;
            continue;
        }
        std::string entry;
        // Inside quotes, commas and blanks are kept and a doubled quote yields one quote: "x, y",
        // z gives x, y and z, while "a""b" gives a"b.
        if (text[i] == '"') {
            ++i;
            while (i < text.size()) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        entry += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                entry += text[i++];
            }
        } else {
            while (i < text.size() && text[i] != ',' && !blank(i)) entry += text[i++];
        }
        // Empty entries, such as an empty quoted pair, are dropped.
        if (!entry.empty()) entries.push_back(std::move(entry));
    }
    return entries;
}

std::string_view ExtractFileExt(std::string_view fileName) {
    // Searching for the last dot or slash keeps a dot in a folder name from counting: 'a.d/file'
    // gives an empty result, 'a.tar.gz' gives '.gz' with its dot.
    const size_t at = fileName.find_last_of("./");
    if (at == std::string_view::npos || fileName[at] != '.') return {};
    return fileName.substr(at);
}

// ---------------------------------------------------------------------------------------

TMetafile::TMetafile(cairo_surface_t* surface, int width, int height)
    : FSurface(surface), FWidth(width), FHeight(height) {}

TMetafile::~TMetafile() {
    // Releases the surface reference that take handed over.
    cairo_surface_destroy(FSurface);
}

// ---------------------------------------------------------------------------------------

TAldus32Filter::TAldus32Filter(const std::string& key) : FKey(key) {
    // The entry's folders and values file are checked before any value is read from it.
    if (!trustedEntry(storeKey(key))) throw ERegistryError(quoted("Не смог открыть \"%s\"!", key));
    FName = readText(storeKey(key), "Name");
    FPath = readText(storeKey(key), "Path");
    FExtensions = readText(storeKey(key), "Extensions");
}

TAldus32Filter::~TAldus32Filter() {
    TAldus32Filter::UnloadFilter();
}

void* TAldus32Filter::Resolve(const char* name) const {
    return ::dlsym(FLibrary, name);
}

void TAldus32Filter::LoadFilter() {
    const std::string failure = quoted("Ошибка загрузки библиотеки \"%s\"", FPath);
    // Only an absolute name of a trusted regular file: never a search, never a link.
    if (!FPath.starts_with('/')) throw EResourceError(failure);
    // O_NOFOLLOW refuses a symbolic link as the last path component; the checks then use fstat on
    // the open descriptor.
    platform::Fd file(::open(FPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat checked {};
    if (file.get() < 0 || ::fstat(file.get(), &checked) != 0 || !S_ISREG(checked.st_mode) ||
        !TrustedOwnerAndMode(checked.st_uid, checked.st_mode))
        throw EResourceError(failure);
    // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps the library's symbols from
    // resolving other libraries' references.
    FLibrary = ::dlopen(FPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!FLibrary) throw EResourceError(failure);
    // The name must still lead to the file that was checked (the library stays loaded
    // until Destroy when it does not, as after any failure of this step).
    struct stat now {};
    if (::stat(FPath.c_str(), &now) != 0 || now.st_dev != checked.st_dev || now.st_ino != checked.st_ino)
        throw EResourceError(failure);

    FGetFilterInfo = reinterpret_cast<PiGetFilterInfo>(Resolve("GetFilterInfo"));
    // GetFilterInfo is required; a library without it is refused.
    if (!FGetFilterInfo) throw EResourceError("Ошибка вызова InfoProcedure");

    FRegisterPercentCallback = reinterpret_cast<PiRegisterPercentCallback>(Resolve("RegisterPercentCallback"));
    if (FRegisterPercentCallback) {
        {
            std::lock_guard guard(contexts().lock);
            // Counts up from the last context, skipping 0 and any number still in use, so a wrap
            // past 4294967295 cannot collide with a live filter.
            do FContext = ++contexts().last;
            while (FContext == 0 || contexts().filters.count(FContext));
            // Registered before the library gets the callback, so a report made during
            // RegisterPercentCallback already finds this object.
            contexts().filters[FContext] = this;
        }
        // The context is the only thing the library passes back, and PercentCallback uses it to
        // find this object.
        FRegisterPercentCallback(FPrefHandle, &TAldus32Filter::PercentCallback, FContext);
    }
    // SetFilterPref may be absent, and ApplyProgressPreference then does nothing.
    FSetFilterPref = reinterpret_cast<PiSetFilterPref>(Resolve("SetFilterPref"));
}

void TAldus32Filter::UnloadFilter() {
    // The context leaves the table before the library is closed, so PercentCallback can no longer
    // reach this object once unloading begins.
    if (FContext) {
        std::lock_guard guard(contexts().lock);
        contexts().filters.erase(FContext);
        FContext = 0;
    }
    if (FLibrary) {
        ::dlclose(FLibrary);
        FLibrary = nullptr;
    }
    // The three base entry points are cleared, so none resolved from the closed library stays
    // callable through them.
    FGetFilterInfo = nullptr;
    FRegisterPercentCallback = nullptr;
    FSetFilterPref = nullptr;
}

void TAldus32Filter::ApplyProgressPreference() {
    if (!FSetFilterPref) return;
    const char* value = FShowProgress ? "Yes" : "No";
    // The length includes the terminating zero: 4 for 'Yes', 3 for 'No'.
    const auto length = static_cast<uint32_t>(std::strlen(value) + 1);
    const int32_t result = FSetFilterPref(FPrefHandle, "ShowProgressDialog", value, length, 1);
    // A filter that rejects the preference with PI_ERR_BAD_PARAMETER is tolerated; any other
    // non-zero result raises EFilterError.
    if (result != 0 && result != PI_ERR_BAD_PARAMETER) TImportFilter::RaiseFilterError(result);
}

int32_t TAldus32Filter::PercentCallback(int32_t percent, uint32_t context) {
    // Context 0 is never handed out, so it matches no filter.
    if (context != 0) {
        // Held while the handler runs, so the object cannot go meanwhile.
        std::lock_guard guard(contexts().lock);
        const auto found = contexts().filters.find(context);
        // Unknown contexts and filters without a handler are ignored.
        if (found != contexts().filters.end() && found->second->FOnProgress)
            found->second->FOnProgress(found->second, percent);
    }
    // Returns 1 whatever the handler did.
    return 1;
}

// ---------------------------------------------------------------------------------------

TImportFilter::TImportFilter(const std::string& key) : TAldus32Filter(key) {
    if (!platform::RegKeyExists(storeKey(key))) throw ERegistryError(quoted("Не смог открыть \"%s\"!", key));
    // ExtensionsEx, when present, takes the place of the single Extensions value in CanImport.
    FExtensionsEx = SplitCommaText(readText(storeKey(key), "ExtensionsEx"));
}

void TImportFilter::LoadFilter() {
    TAldus32Filter::LoadFilter();
    // FPrefHandle is reset before the info call fills it in.
    FPrefHandle = 0;
    const int32_t info = FGetFilterInfo(3, nullptr, &FPrefHandle, 0x10000);
    // Accepted when the 8 bit is set or the result is exactly 2: 9 and 2 pass, 4 does not.
    if (!((info & 8) == 8 || info == 2)) throw EResourceError("Фильтр не поддерживает импорт!");
    FImportGr = reinterpret_cast<PiImportGr>(Resolve("ImportGr"));
    if (!FImportGr) throw EResourceError("Ошибка вызова ImportProcedure");
}

bool TImportFilter::CanImport(std::string_view fileName) const {
    const std::string_view dotted = ExtractFileExt(fileName);
    // Drops the dot and keeps up to 255 characters, lower-cased: 'Photo.PNG' gives 'png', and a
    // name without an extension gives an empty string.
    const std::string ext = lowerAscii(dotted.substr(std::min<size_t>(1, dotted.size()), 255));
    // Without ExtensionsEx, the whole Extensions text must equal the extension, ignoring ASCII
    // case.
    if (FExtensionsEx.empty()) return ext == lowerAscii(FExtensions);
    // Otherwise any ExtensionsEx entry that matches, ignoring ASCII case, is enough.
    return std::any_of(FExtensionsEx.begin(), FExtensionsEx.end(),
                       [&](const std::string& entry) { return lowerAscii(entry) == ext; });
}

std::unique_ptr<TMetafile> TImportFilter::ImportFile(const std::string& fileName) {
    // A shortened name could name another file: refused, and before any filter code runs.
    if (fileName.size() > kMaxFileName) throw EFilterError(quoted("Имя файла слишком длинное: \"%s\"", fileName));

    LoadFilter();
    // The guard unloads the library on every way out, including exceptions from the filter's
    // calls.
    struct Unload {
        TImportFilter* filter;
        ~Unload() { filter->UnloadFilter(); }
    } unload{this};

    {
        // Each call that configures or runs a filter holds filterLock, so only one runs in the
        // process at a time.
        std::lock_guard guard(filterLock());
        ApplyProgressPreference();
    }

    // Recordings the filter made but did not return are freed when host goes out of scope.
    HostContext host;
    TImportFileSpec record{};
    const std::string_view ext = ExtractFileExt(fileName);
    // The short extension keeps at most three characters: 'scan.jpeg' gives 'jpe'.
    const std::string_view shortExt = ext.substr(std::min<size_t>(1, ext.size()), 3);
    std::memcpy(record.extension, shortExt.data(), shortExt.size());
    // The name is copied without a terminator; record is zero-initialised, so the bytes after it
    // stay zero.
    std::memcpy(record.fullName, fileName.data(), fileName.size());
    TImportPictureInfo info{};
    info.size = sizeof(TImportPictureInfo);

    int32_t result = 0;
    {
        std::lock_guard guard(filterLock());
        result = FImportGr(&host, &record, &info, FPrefHandle);
    }
    // A non-zero result becomes EFilterError with its message from FilterErrorMessage.
    if (result != 0) RaiseFilterError(result);
    // Only a result flagged as a metafile is looked up; a missing, taken or failed recording
    // yields null and raises EConvertError below.
    std::unique_ptr<TMetafile> metafile = info.isMetafile == 1 ? host.take(info.metafile) : nullptr;
    if (!metafile) throw EConvertError("Файл не преобразован в формат EMF!");
    return metafile;
}

std::string TImportFilter::FilterErrorMessage(int32_t code) {
    // Codes not listed get a generic message ending in the number.
    switch (code) {
    case -1:
        return "Внутренняя ошибка";
    case 5301:
        return "Неправильная графика (не моя файловая ошибка)";
    case 5302:
        return "Bitmap или рисунок слишком большой!";
    case 5303:
        return "Bitmap весь белый";
    case 5304:
        return "Повреждён VCHAR!";
    case 5305:
        return "Повреждён признак!";
    case 5306:
        return "Не могу распознать файл";
    case 5307:
        return "Неизвестный тип файла!";
    case 5308:
        return "Это не wp файл";
    case 5309:
        return "Повреждены данные файла";
    case 5310:
        return "Импорт прерван";
    case 5311:
        return "Нехватило памяти для импорта!";
    case 5312:
        return "Системный шрифт не найден!";
    case 5313:
        return "Метафайл слишком большой!";
    case 5314:
        return "Не смог заблокировать память при импорте";
    case 5318:
        return "Ожидаемый фильтр не обнаружен";
    case 5341:
        return "Не поддерживаемый тип сжатия";
    case 5342:
        return "Не поддерживаемая версия";
    case 5343:
        return "Не поддерживаемая палитра цвета";
    case 5355:
        return "Отменено";
    case 5360:
        return "Файл не найден";
    case 5381:
        return "Баг!";
    case 5383:
        return "Противоречивые данные метафайла";
    case 5556:
        return "Ошибка: неправильный параметр или параметр не поддерживается!";
    case 5557:
        return "Не могу обеспечить или принять формат";
    case 7150:
        return "Дисковая ошибка!";
    case 52428:
        return "Противоречивые данные метафайла (2)";
    default:
        return "Неизвестная ошибка: " + std::to_string(code);
    }
}

void TImportFilter::RaiseFilterError(int32_t code) {
    throw EFilterError(FilterErrorMessage(code));
}

// ---------------------------------------------------------------------------------------

TImportGraphic::TImportGraphic() {
    ScanFilters();
}

void TImportGraphic::ScanFilters() {
    const auto names = platform::RegListSubkeys(storeKey(kImportKey));
    // A missing import key raises ERegistryError.
    if (!names) throw ERegistryError(quoted("Не смог открыть \"%s\"!", kImportKey));
    for (const std::string& name : *names) {
        // A subkey that fails its trust check throws from the TImportFilter constructor, and the
        // exception ends the whole scan.
        auto filter = std::make_unique<TImportFilter>(std::string(kImportKey) + "\\" + name);
        // The handler captures this, so progress from any filter reaches DoProgress of the
        // TImportGraphic that owns it.
        filter->SetOnProgress([this](TAldus32Filter* sender, int percent) { DoProgress(sender, percent); });
        FFilters.push_back(std::move(filter));
    }
}

std::unique_ptr<TMetafile> TImportGraphic::ImportFile(const std::string& fileName) {
    for (const auto& filter : FFilters)
        if (filter->CanImport(fileName)) {
            // The current progress setting is copied to the chosen filter just before it runs.
            filter->SetShowProgress(FShowProgress);
            return filter->ImportFile(fileName); // later filters are not tried
        }
    // Reached only when no filter claims the file name.
    throw EFilterError(quoted("Тип файла не поддерживается: \"%s\"", fileName));
}

void TImportGraphic::DoProgress(TAldus32Filter*, int) {
    // The sender and the percentage are dropped; only this object is passed on.
    if (FOnProgress) FOnProgress(this);
}

} // namespace picimport
