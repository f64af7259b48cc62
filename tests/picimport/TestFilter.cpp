// A filter whose every answer the tests choose (TestFilterState). Built in variants that
// lack one entry point each (TESTFILTER_NO_...). The file it imports holds "WIDTH HEIGHT
// RRGGBB": the picture is that size, its left half that colour, its right half transparent.
#include "TestFilter.h"

#include <cairo.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {
// Every entry point and TestFilterStateGet share this one object, so a test sees exactly what the
// last calls answered and observed.
TestFilterState state;
// Stays null until RegisterPercentCallback runs; while it is null, ImportGr reports no progress
// even when progressPercent is set.
PiPercentCallback percentCallback = nullptr;
uint32_t percentContext = 0;
} // namespace

extern "C" PI_FILTER_EXPORT TestFilterState* TestFilterStateGet() {
    return &state;
}

#ifndef TESTFILTER_NO_INFO
// Only version 3 with flags 0x10000 gets an answer: any other pair returns 0 and leaves prefHandle
// untouched. An accepted call hands out handle 77, which SetFilterPref and ImportGr later demand,
// and returns infoResult (8 after reset).
extern "C" PI_FILTER_EXPORT int32_t GetFilterInfo(int32_t version, const char*, uint32_t* prefHandle, uint32_t flags) {
    if (version != 3 || flags != 0x10000) return 0;
    *prefHandle = 77;
    return state.infoResult;
}
#endif

#ifndef TESTFILTER_NO_PROGRESS_AND_PREF
extern "C" PI_FILTER_EXPORT int32_t RegisterPercentCallback(uint32_t prefHandle, PiPercentCallback callback,
                                                            uint32_t context) {
    state.registeredPrefHandle = prefHandle;
    state.registeredContext = context;
    percentCallback = callback;
    percentContext = context;
    return PI_OK;
}

extern "C" PI_FILTER_EXPORT int32_t SetFilterPref(uint32_t prefHandle, const char* name, const void* value,
                                                  uint32_t length, uint32_t type) {
    ++state.prefCalls;
    // The call is counted even when refused. It is refused with PI_ERR_BUG unless it is for handle
    // 77 and the "ShowProgressDialog" pref of type 1, with no more bytes than the 8-byte prefValue
    // buffer holds.
    if (prefHandle != 77 || std::strcmp(name, "ShowProgressDialog") != 0 || type != 1 || length > 8) return PI_ERR_BUG;
    std::memcpy(state.prefValue, value, length);
    state.prefLength = length;
    return state.prefResult;
}
#endif

#ifndef TESTFILTER_NO_IMPORT
extern "C" PI_FILTER_EXPORT int32_t ImportGr(PiHostContext* host, TImportFileSpec* file, TImportPictureInfo* info,
                                             uint32_t prefHandle) {
    // fetch_add returns the count before this call, so a nonzero value means another ImportGr is
    // running at the same moment. The Leave destructor undoes the increment on every return path,
    // early errors included.
    if (state.inside.fetch_add(1) != 0) ++state.overlaps;
    struct Leave {
        ~Leave() { --state.inside; }
    } leave;
    ++state.importCalls;
    // The spec and the info size are recorded before any check, so the tests can inspect calls
    // that fail.
    state.lastSpec = *file;
    state.infoSizeSeen = info->size;
    if (state.sleepMicroseconds) ::usleep(static_cast<useconds_t>(state.sleepMicroseconds));
    if (prefHandle != 77) return PI_ERR_BUG;
    if (state.progressPercent >= 0 && percentCallback)
        state.progressAnswer = percentCallback(state.progressPercent, percentContext);
    // A scripted failure returns after the progress report but before the file is opened.
    if (state.importResult != PI_OK) return state.importResult;

    int width = 0, height = 0;
    unsigned colour = 0;
    FILE* in = std::fopen(file->fullName, "r");
    if (!in) return PI_ERR_FILE_NOT_FOUND;
    const int fields = std::fscanf(in, "%d %d %x", &width, &height, &colour);
    std::fclose(in);
    // For example, a file holding "10 4 FF0000" gives width 10, height 4 and colour 0xFF0000;
    // fewer than three parsed fields give PI_ERR_DATA.
    if (fields != 3) return PI_ERR_DATA;

    const uint32_t metafile = host->createMetafile(host, width, height);
    cairo_t* cr = host->metafileCairo(host, metafile);
    if (!cr) return PI_ERR_NO_MEMORY;
    cairo_set_source_rgb(cr, (colour >> 16 & 255) / 255.0, (colour >> 8 & 255) / 255.0, (colour & 255) / 255.0);
    // Integer division: with width 5 the filled rectangle is 2 units wide.
    cairo_rectangle(cr, 0, 0, width / 2, height);
    cairo_fill(cr);
    info->isMetafile = state.isMetafile;
    // Adding 100 hands back an id that the host never created.
    info->metafile = state.unknownMetafileId ? metafile + 100 : metafile;
    return PI_OK;
}
#endif
