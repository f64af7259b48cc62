/* The vendor JPEG library's interface as this project provides it in libijl15.so: one
 * per-operation record (JPEG_CORE_PROPERTIES), six entry points, and the codes that the
 * callers use. The library and its run-time binding both include this header, so the
 * record's layout is the same on both sides on every platform.
 *
 * A caller zero-fills a JPEG_CORE_PROPERTIES, calls ijlInit on it, sets the fields of the
 * operation, calls ijlRead or ijlWrite, and calls ijlFree on every exit. */
#ifndef JPEGBENCH_IJL15_H
#define JPEGBENCH_IJL15_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define IJLAPI __attribute__((visibility("default")))
#else
#define IJLAPI
#endif

/* Status: 0 is success, positive values are successes with a remark, negative ones errors. */
typedef enum {
    IJL_OK = 0,
    IJL_ROI_OK = 1, /* only the region of interest was decoded */

    IJL_EXCEPTION_DETECTED = -1, /* an unexpected failure inside the library */
    IJL_INVALID_ENCODER = -2,    /* the record was not initialised by ijlInit */
    IJL_INVALID_POINTER = -3,    /* the record, a file name or a pixel address is missing */
    IJL_INVALID_IOTYPE = -4,     /* the mode is not one that the call accepts */
    IJL_INVALID_FILENAME = -5,   /* the file cannot be opened */
    IJL_BAD_PARAMETER = -6,      /* DIB size, channels, colour, padding or quality do not fit */
    IJL_UNSUPPORTED_COLOR = -7,  /* no conversion from the stored colours to the output colours */
    IJL_INVALID_JPEG = -8,       /* the data is not a JPEG stream the decoder accepts */
    IJL_CORRUPT_DATA = -9,       /* the data is damaged or cut short */
    IJL_MEMORY_ERROR = -10,      /* not enough memory */
    IJL_FILE_ERROR = -11         /* reading or writing the file failed */
} IJLERR;

/* What ijlRead or ijlWrite does. JFILE modes use JPGFile; JBUFF modes use JPGBytes and
 * JPGSizeBytes. The scaled reads decode 1/2, 1/4 or 1/8 of the size, rounding up. */
typedef enum {
    IJL_JFILE_READPARAMS = 0,
    IJL_JBUFF_READPARAMS = 1,
    IJL_JFILE_READWHOLEIMAGE = 2,
    IJL_JBUFF_READWHOLEIMAGE = 3,
    IJL_JFILE_WRITEWHOLEIMAGE = 4,
    IJL_JFILE_READONEHALF = 14,
    IJL_JBUFF_READONEHALF = 15,
    IJL_JFILE_READONEQUARTER = 16,
    IJL_JBUFF_READONEQUARTER = 17,
    IJL_JFILE_READONEEIGHTH = 18,
    IJL_JBUFF_READONEEIGHTH = 19
} IJLIOTYPE;

typedef enum {
    IJL_OTHER = 0, /* anything else (four-component files) */
    IJL_G = 1,     /* one grey byte per pixel */
    IJL_RGB = 2,   /* red, green, blue bytes */
    IJL_BGR = 3,   /* blue, green, red bytes */
    IJL_YCBCR = 4  /* as stored in a three-component JFIF file */
} IJL_COLOR;

typedef enum {
    IJL_BOX_FILTER = 0,     /* chroma samples repeated */
    IJL_TRIANGLE_FILTER = 1 /* chroma samples interpolated */
} IJL_UPSAMPLING;

/* The processor codes of the "USECPU" setting. 6 stands for a processor with SSE2. */
typedef enum {
    IJL_OTHER_PROC = 0,
    IJL_PENTIUM_PROC = 1,
    IJL_PENTIUM_PRO_PROC = 2,
    IJL_PENTIUM_PROC_MMX_TECH = 3,
    IJL_PENTIUM_II_PROC = 4,
    IJL_PENTIUM_III_PROC = 5,
    IJL_NEW_PROCESSOR = 6
} IJL_PROC;

typedef struct {
    int32_t left;
    int32_t top;
    int32_t right;  /* exclusive */
    int32_t bottom; /* exclusive */
} IJL_RECT;

/* Decoder and encoder settings beside the picture's description. */
typedef struct {
    int32_t upsampling_type; /* IJL_UPSAMPLING */
    IJL_RECT roi;            /* all zero: the whole picture; else full-size coordinates */
    int32_t jquality;        /* 1..100 for ijlWrite; ijlInit sets 75 */
} JPEG_PROPERTIES;

typedef struct {
    /* The caller's pixels. DIBHeight < 0: the first row in memory is the picture's top
     * row; DIBHeight > 0: the first row in memory is its bottom row. Each row holds
     * DIBWidth * DIBChannels bytes followed by DIBPadBytes bytes of padding. */
    uint8_t* DIBBytes;
    int32_t DIBWidth;
    int32_t DIBHeight;
    int32_t DIBPadBytes;
    int32_t DIBChannels; /* 1 for IJL_G, 3 for IJL_RGB and IJL_BGR */
    int32_t DIBColor;    /* IJL_COLOR */

    /* The JPEG side: a zero-terminated 8-bit file name, or a buffer. */
    const char* JPGFile;
    const uint8_t* JPGBytes;
    size_t JPGSizeBytes;
    int32_t JPGWidth; /* set by a parameter read; the size that ijlWrite stores */
    int32_t JPGHeight;
    int32_t JPGChannels; /* components in the file */
    int32_t JPGColor;    /* IJL_COLOR of the stored data */

    JPEG_PROPERTIES jprops;

    uint32_t initialised; /* the library's own mark between ijlInit and ijlFree */
} JPEG_CORE_PROPERTIES;

typedef struct {
    int32_t major;
    int32_t minor;
    int32_t build;
    const char* Name;
    const char* Version;
    const char* BuildDate;
    int32_t UseCPU; /* the "USECPU" setting read from the registry, 0 when none */
} IJLibVersion;

/* The key and value of the processor setting in the machine-wide registry. */
#define IJL_CPU_KEY "SOFTWARE\\Intel Corporation\\PLSuite\\IJLib"
#define IJL_CPU_VALUE "USECPU"

IJLAPI int ijlInit(JPEG_CORE_PROPERTIES* jcprops);
IJLAPI int ijlFree(JPEG_CORE_PROPERTIES* jcprops);
IJLAPI int ijlRead(JPEG_CORE_PROPERTIES* jcprops, int iotype);
IJLAPI int ijlWrite(JPEG_CORE_PROPERTIES* jcprops, int iotype);
IJLAPI const char* ijlErrorStr(int code);
/* The library's version and the processor setting that it read at this call. The
 * record belongs to the library and stays valid until the next call. */
IJLAPI const IJLibVersion* ijlGetLibVersion(void);

#ifdef __cplusplus
}
#endif

#endif
