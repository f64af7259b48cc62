/* The interface between picimport and an import filter, for filter writers (C and C++).
 *
 * A filter is a shared library that exports, with C linkage:
 *
 *   int32_t GetFilterInfo(int32_t version, const char* reserved, uint32_t* prefHandle, uint32_t flags);
 *       Called with version 3, reserved NULL and flags 0x10000 before each import. The
 *       filter may store a preference handle of its own choosing in *prefHandle (an id in a
 *       table of the filter's, never a pointer). The filter can import when the result has
 *       bit 3 (8) set or equals 2.
 *   int32_t ImportGr(PiHostContext* host, TImportFileSpec* file, TImportPictureInfo* info,
 *                    uint32_t prefHandle);
 *       Converts the file into a metafile that it makes through the host context, draws
 *       into it with cairo, and reports it in *info (isMetafile 1, metafile = its id).
 *       Returns 0 for success or one of the PI_ERR_ codes.
 *   optional: int32_t RegisterPercentCallback(uint32_t prefHandle, PiPercentCallback callback,
 *                                             uint32_t context);
 *       Called once when the filter is loaded (prefHandle 0 at that point). During an
 *       import the filter reports progress through callback(percent, context); a zero
 *       answer means the user wants the import stopped (picimport always goes on).
 *   optional: int32_t SetFilterPref(uint32_t prefHandle, const char* name, const void* value,
 *                                   uint32_t length, uint32_t type);
 *       Before each import: name "ShowProgressDialog", value "Yes" or "No" (length counts
 *       the terminating zero), type 1 (text). 0 or PI_ERR_BAD_PARAMETER are accepted.
 *   optional: const char* GetFilterExtensions(void);
 *       The file extensions the filter reads, comma-separated ("png,gif"); used only by
 *       `picimport register` when no extensions are given on its command line.
 *
 * picimport serialises every ImportGr and SetFilterPref call of the process, so a filter
 * needs no locking of its own for those. A filter library is loaded for one import and
 * unloaded after it.
 */
#ifndef PICIMPORT_FILTER_H
#define PICIMPORT_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include <cairo.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Put before each exported entry point of a filter. */
#define PI_FILTER_EXPORT __attribute__((visibility("default")))

/* Registry key (below the registry root) whose subkeys describe the installed filters,
 * each with the text values "Name", "Path" (absolute file name of the library),
 * "Extensions" and "ExtensionsEx" (comma-separated). */
#define PI_IMPORT_KEY "SOFTWARE\\Microsoft\\Shared Tools\\Graphics Filters\\Import"

/* The file to import. */
typedef struct TImportFileSpec {
    uint16_t reserved0;   /* 0 */
    char extension[4];    /* the extension without its dot, at most 3 characters, zero-terminated */
    uint8_t unset[2];     /* not set by the host */
    char fullName[260];   /* the full file name, zero-terminated (longer names are refused) */
    uint32_t reserved268; /* 0 */
    uint32_t reserved272; /* 0 */
} TImportFileSpec;

/* The result of an import: zero-filled by the host, size set to 36. */
typedef struct TImportPictureInfo {
    uint16_t size;        /* 36 */
    uint8_t isMetafile;   /* the filter sets 1 when `metafile` holds its result */
    uint8_t filter3[9];   /* the filter's */
    uint32_t metafile;    /* id of the metafile made through the host context */
    uint8_t filter16[20]; /* the filter's */
} TImportPictureInfo;

#ifdef __cplusplus
static_assert(sizeof(TImportFileSpec) == 276 && offsetof(TImportFileSpec, extension) == 2 &&
                  offsetof(TImportFileSpec, fullName) == 8 && offsetof(TImportFileSpec, reserved268) == 268 &&
                  offsetof(TImportFileSpec, reserved272) == 272,
              "TImportFileSpec layout");
static_assert(sizeof(TImportPictureInfo) == 36 && offsetof(TImportPictureInfo, isMetafile) == 2 &&
                  offsetof(TImportPictureInfo, metafile) == 12,
              "TImportPictureInfo layout");
#else
_Static_assert(sizeof(TImportFileSpec) == 276 && offsetof(TImportFileSpec, fullName) == 8, "TImportFileSpec layout");
_Static_assert(sizeof(TImportPictureInfo) == 36 && offsetof(TImportPictureInfo, metafile) == 12,
               "TImportPictureInfo layout");
#endif

/* What ImportGr receives in place of a screen device context. A metafile is a cairo
 * recording surface owned by the host; its id is valid for the one ImportGr call. */
typedef struct PiHostContext PiHostContext;
struct PiHostContext {
    uint32_t size; /* sizeof(PiHostContext) */
    /* Makes a metafile of width x height pixels (each 1 to 65535); returns its id, 0 on failure. */
    uint32_t (*createMetafile)(PiHostContext* host, int32_t width, int32_t height);
    /* The drawing context of a metafile (owned by the host; do not destroy it), or NULL. */
    cairo_t* (*metafileCairo)(PiHostContext* host, uint32_t metafile);
    void* hostData; /* the host's */
};

typedef int32_t (*PiPercentCallback)(int32_t percent, uint32_t context);

typedef int32_t (*PiGetFilterInfo)(int32_t version, const char* reserved, uint32_t* prefHandle, uint32_t flags);
typedef int32_t (*PiImportGr)(PiHostContext* host, TImportFileSpec* file, TImportPictureInfo* info,
                              uint32_t prefHandle);
typedef int32_t (*PiRegisterPercentCallback)(uint32_t prefHandle, PiPercentCallback callback, uint32_t context);
typedef int32_t (*PiSetFilterPref)(uint32_t prefHandle, const char* name, const void* value, uint32_t length,
                                   uint32_t type);
typedef const char* (*PiGetFilterExtensions)(void);

/* Result codes of ImportGr and SetFilterPref. */
enum {
    PI_OK = 0,
    PI_ERR_INTERNAL = -1,
    PI_ERR_BAD_GRAPHIC = 5301,
    PI_ERR_TOO_BIG = 5302,
    PI_ERR_ALL_WHITE = 5303,
    PI_ERR_BAD_VCHAR = 5304,
    PI_ERR_BAD_SIGNATURE = 5305,
    PI_ERR_UNRECOGNISED = 5306,
    PI_ERR_UNKNOWN_TYPE = 5307,
    PI_ERR_NOT_WP = 5308,
    PI_ERR_DATA = 5309,
    PI_ERR_ABORTED = 5310,
    PI_ERR_NO_MEMORY = 5311,
    PI_ERR_NO_SYSTEM_FONT = 5312,
    PI_ERR_METAFILE_TOO_BIG = 5313,
    PI_ERR_LOCK_MEMORY = 5314,
    PI_ERR_FILTER_MISSING = 5318,
    PI_ERR_COMPRESSION = 5341,
    PI_ERR_VERSION = 5342,
    PI_ERR_PALETTE = 5343,
    PI_ERR_CANCELLED = 5355,
    PI_ERR_FILE_NOT_FOUND = 5360,
    PI_ERR_BUG = 5381,
    PI_ERR_METAFILE_DATA = 5383,
    PI_ERR_BAD_PARAMETER = 5556,
    PI_ERR_FORMAT = 5557,
    PI_ERR_DISK = 7150,
    PI_ERR_METAFILE_DATA2 = 52428
};

#ifdef __cplusplus
}
#endif

#endif
