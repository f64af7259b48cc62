// The host side of the installed import filters: one filter's registry entry, library and
// import call (TAldus32Filter, TImportFilter), and the set of all installed filters that
// picks one per file (TImportGraphic). Every failure is an exception with a fixed message;
// FiltApiLoadPic (PicImport.cpp) turns them into a false result.
#pragma once

#include "PicImportFilter.h"

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace picimport {

// The registry key of the installed filters, as messages name it.
inline constexpr const char* kImportKey = "\\" PI_IMPORT_KEY;
// The longest file name that fits the file record with its terminating zero.
inline constexpr size_t kMaxFileName = 259;

// A filter's failure, with the message for its result code.
class EFilterError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// A registry key that cannot be opened or is not trusted.
class ERegistryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// A filter library that cannot be loaded, lacks an entry point or cannot import.
class EResourceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// A filter result that is not a metafile.
class EConvertError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A recorded picture: a cairo recording surface of a fixed size.
class TMetafile {
  public:
    TMetafile(cairo_surface_t* surface, int width, int height);
    ~TMetafile();
    TMetafile(const TMetafile&) = delete;
    TMetafile& operator=(const TMetafile&) = delete;

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    cairo_surface_t* Surface() const { return FSurface; }

  private:
    cairo_surface_t* FSurface;
    int FWidth;
    int FHeight;
};

class TAldus32Filter {
  public:
    using TProgressEvent = std::function<void(TAldus32Filter* sender, int percent)>;

    // Reads the entry of `key` (full key name, as kImportKey followed by the subkey).
    explicit TAldus32Filter(const std::string& key);
    virtual ~TAldus32Filter();
    TAldus32Filter(const TAldus32Filter&) = delete;
    TAldus32Filter& operator=(const TAldus32Filter&) = delete;

    virtual void LoadFilter();
    virtual void UnloadFilter();
    virtual void ApplyProgressPreference();

    // The callback handed to the filter; `context` names a loaded filter object.
    static int32_t PercentCallback(int32_t percent, uint32_t context);

    const std::string& Name() const { return FName; }
    const std::string& Path() const { return FPath; }
    const std::string& Extensions() const { return FExtensions; }
    bool Loaded() const { return FLibrary != nullptr; }
    bool ShowProgress() const { return FShowProgress; }
    void SetShowProgress(bool value) { FShowProgress = value; }
    void SetOnProgress(TProgressEvent handler) { FOnProgress = std::move(handler); }

  protected:
    void* Resolve(const char* name) const;

    std::string FKey;
    void* FLibrary = nullptr;
    PiRegisterPercentCallback FRegisterPercentCallback = nullptr;
    PiSetFilterPref FSetFilterPref = nullptr;
    PiGetFilterInfo FGetFilterInfo = nullptr;
    uint32_t FPrefHandle = 0;
    uint32_t FContext = 0; // this object's id for PercentCallback while loaded
    std::string FPath;
    std::string FExtensions;
    std::string FName;
    TProgressEvent FOnProgress;
    bool FShowProgress = true;
};

class TImportFilter : public TAldus32Filter {
  public:
    explicit TImportFilter(const std::string& key);

    void LoadFilter() override;
    // Whether this filter is the one for the file's extension.
    bool CanImport(std::string_view fileName) const;
    // Loads the filter, imports the file and unloads the filter; never null.
    std::unique_ptr<TMetafile> ImportFile(const std::string& fileName);

    const std::vector<std::string>& ExtensionsEx() const { return FExtensionsEx; }

    [[noreturn]] static void RaiseFilterError(int32_t code);
    static std::string FilterErrorMessage(int32_t code);

  private:
    PiImportGr FImportGr = nullptr;
    std::vector<std::string> FExtensionsEx;
};

// All installed filters, in the registry's order; picks the first one for a file.
class TImportGraphic {
  public:
    TImportGraphic();

    void ScanFilters();
    std::unique_ptr<TMetafile> ImportFile(const std::string& fileName);
    void DoProgress(TAldus32Filter* sender, int percent);

    const std::vector<std::unique_ptr<TImportFilter>>& Filters() const { return FFilters; }

    std::function<void(TImportGraphic* sender)> FOnProgress;
    bool FShowProgress = true;

  private:
    std::vector<std::unique_ptr<TImportFilter>> FFilters;
};

// A comma-separated list: commas and blanks separate entries, double quotes group (a
// doubled quote inside stands for one); empty entries are dropped.
std::vector<std::string> SplitCommaText(std::string_view text);

// The extension of a file name with its dot ("" when the last part has no dot).
std::string_view ExtractFileExt(std::string_view fileName);

// Whether a file may be trusted as a filter library or registry entry: owned by root (or,
// when the registry root comes from the environment, by this user) and not writable by
// group or others.
bool TrustedOwnerAndMode(uid_t owner, mode_t mode);

} // namespace picimport
