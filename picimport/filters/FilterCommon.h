// What the shipped filters share: the preference and progress entry points, and checks of
// the records the host hands over.
#pragma once

#include "PicImportFilter.h"

#include <glib-object.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <memory>

namespace picimport_filter {

// Progress goes to the host's callback when it gave one. The host registers it while
// loading, outside the lock that serialises imports, so both parts are atomic.
struct Progress {
    std::atomic<PiPercentCallback> callback{nullptr};
    std::atomic<uint32_t> context{0};
    void report(int32_t percent) const {
        if (const PiPercentCallback function = callback.load()) function(percent, context.load());
    }
};
inline Progress progress;

inline int32_t setPreference(const char* name, const void* value, uint32_t length) {
    // The filters show no dialog of their own, so any answer to this one is fine.
    if (name && std::strcmp(name, "ShowProgressDialog") == 0 && value && length > 0) return PI_OK;
    return PI_ERR_BAD_PARAMETER;
}

// The file name of the record, or null when the record is not usable.
inline const char* fileNameOf(const PiHostContext* host, const TImportFileSpec* file, const TImportPictureInfo* info) {
    if (!host || !file || !info || host->size < sizeof(PiHostContext) || !host->createMetafile || !host->metafileCairo)
        return nullptr;
    if (std::memchr(file->fullName, 0, sizeof file->fullName) == nullptr || file->fullName[0] == 0) return nullptr;
    return file->fullName;
}

struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// A new metafile of the host's and its drawing context (null when it cannot be made).
inline cairo_t* newMetafile(PiHostContext* host, int32_t width, int32_t height, uint32_t& id) {
    id = host->createMetafile(host, width, height);
    return id ? host->metafileCairo(host, id) : nullptr;
}

// Reports the finished metafile to the host.
inline int32_t delivered(TImportPictureInfo* info, uint32_t metafile) {
    progress.report(100);
    info->isMetafile = 1;
    info->metafile = metafile;
    return PI_OK;
}

// The filter's own work: `name` is the checked file name. Defined by each filter.
int32_t importFile(const char* name, PiHostContext* host, TImportPictureInfo* info);

} // namespace picimport_filter

// The entry points every shipped filter has in the same form.
#define PICIMPORT_COMMON_ENTRY_POINTS                                                                                  \
    extern "C" PI_FILTER_EXPORT int32_t GetFilterInfo(int32_t, const char*, uint32_t* prefHandle, uint32_t) {          \
        if (prefHandle) *prefHandle = 1;                                                                               \
        return 8;                                                                                                      \
    }                                                                                                                  \
    extern "C" PI_FILTER_EXPORT int32_t RegisterPercentCallback(uint32_t, PiPercentCallback callback,                  \
                                                                uint32_t context) {                                    \
        picimport_filter::progress.context = context;                                                                  \
        picimport_filter::progress.callback = callback;                                                                \
        return PI_OK;                                                                                                  \
    }                                                                                                                  \
    extern "C" PI_FILTER_EXPORT int32_t SetFilterPref(uint32_t, const char* name, const void* value, uint32_t length,  \
                                                      uint32_t) {                                                      \
        return picimport_filter::setPreference(name, value, length);                                                   \
    }                                                                                                                  \
    extern "C" PI_FILTER_EXPORT int32_t ImportGr(PiHostContext* host, TImportFileSpec* file, TImportPictureInfo* info, \
                                                 uint32_t) {                                                           \
        const char* name = picimport_filter::fileNameOf(host, file, info);                                             \
        if (!name) return PI_ERR_INTERNAL;                                                                             \
        picimport_filter::stayLoaded();                                                                                \
        picimport_filter::progress.report(0);                                                                          \
        return picimport_filter::importFile(name, host, info);                                                         \
    }

namespace picimport_filter {

// GLib-based libraries register types that cannot be unregistered, so unloading them is
// not safe: the filter keeps itself, and with it those libraries, loaded once it has run.
inline void stayLoaded() {
    static const bool pinned = [] {
        Dl_info self{};
        if (!dladdr(reinterpret_cast<void*>(&stayLoaded), &self) || !self.dli_fname) return false;
        return dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    }();
    (void)pinned;
}

} // namespace picimport_filter
