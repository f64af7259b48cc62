// libijl15.so: the vendor JPEG library's interface over libjpeg-turbo's libjpeg API.
// Reads decode straight into the caller's rows (blue-green-red or grey, with the caller's
// padding and row order), scaled reads use libjpeg's DCT scaling, and a region of
// interest becomes horizontal cropping plus skipped scan lines.
#include "ijl15.h"

#include "Registry.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <jerror.h>
#include <jpeglib.h>

namespace {

// ijlInit stores this in the record's initialised field and ijlFree clears it; ijlRead, ijlWrite
// and ijlFree refuse any record without it, so a record used after ijlFree is rejected.
constexpr uint32_t kInitialisedMark = 0x494A4C31; // "IJL1"
// Quality that ijlInit puts in jprops.jquality; writeImpl accepts only 1 to 100.
constexpr int kDefaultQuality = 75;

// pub must stay the first member so that errorExit can cast cinfo->err back to the whole struct;
// jump is the setjmp target in decode or encode, and status is the IJL code returned after the
// jump.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int status;
};

// Maps the message code of a fatal libjpeg error to an IJL status; any code not listed becomes
// IJL_CORRUPT_DATA.
int statusOfMessage(int code) {
    switch (code) {
    case JERR_OUT_OF_MEMORY:
        return IJL_MEMORY_ERROR;
    case JERR_NO_SOI:
    case JERR_INPUT_EMPTY:
    case JERR_BAD_LENGTH:
    case JERR_SOF_UNSUPPORTED:
    case JERR_NO_IMAGE:
        return IJL_INVALID_JPEG;
    case JERR_CONVERSION_NOTIMPL:
    case JERR_BAD_IN_COLORSPACE:
    case JERR_BAD_J_COLORSPACE:
        return IJL_UNSUPPORTED_COLOR;
    case JERR_FILE_READ:
    case JERR_FILE_WRITE:
        return IJL_FILE_ERROR;
    default:
        return IJL_CORRUPT_DATA;
    }
}

// Takes the place of libjpeg's default error_exit, which would end the process: it records the
// status and jumps back to the setjmp in decode or encode, which destroys the libjpeg object.
[[noreturn]] void errorExit(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
    errors->status = statusOfMessage(errors->pub.msg_code);
    std::longjmp(errors->jump, 1);
}

// Warnings are counted by libjpeg and judged after the decode; nothing is printed.
void silentMessage(j_common_ptr) {}

// jpeg_std_error fills in every default handler first; only the fatal exit and the message output
// are then replaced.
void initErrors(ErrorManager& errors) {
    jpeg_std_error(&errors.pub);
    errors.pub.error_exit = errorExit;
    errors.pub.output_message = silentMessage;
    errors.status = IJL_OK;
}

// Invalid is what requestOf returns for an I/O type missing from kModes, so ijlRead and ijlWrite
// can refuse it.
enum class Mode { Params, Read, Write, Invalid };

struct Request {
    Mode mode = Mode::Invalid;
    bool buffer = false; // JPGBytes instead of JPGFile
    int scaleDenom = 1;
};

// Each I/O type: what it does, on which source, at which scale.
struct ModeEntry {
    int iotype;
    Request request;
};
// Writing has only a file entry, so ijlWrite answers IJL_INVALID_IOTYPE for every other I/O type.
constexpr ModeEntry kModes[] = {
    {IJL_JFILE_READPARAMS, {Mode::Params, false, 1}},     {IJL_JBUFF_READPARAMS, {Mode::Params, true, 1}},
    {IJL_JFILE_READWHOLEIMAGE, {Mode::Read, false, 1}},   {IJL_JBUFF_READWHOLEIMAGE, {Mode::Read, true, 1}},
    {IJL_JFILE_READONEHALF, {Mode::Read, false, 2}},      {IJL_JBUFF_READONEHALF, {Mode::Read, true, 2}},
    {IJL_JFILE_READONEQUARTER, {Mode::Read, false, 4}},   {IJL_JBUFF_READONEQUARTER, {Mode::Read, true, 4}},
    {IJL_JFILE_READONEEIGHTH, {Mode::Read, false, 8}},    {IJL_JBUFF_READONEEIGHTH, {Mode::Read, true, 8}},
    {IJL_JFILE_WRITEWHOLEIMAGE, {Mode::Write, false, 1}},
};

// Searches the table in order; an unknown iotype yields a default Request whose mode is Invalid.
Request requestOf(int iotype) {
    for (const ModeEntry& entry : kModes)
        if (entry.iotype == iotype) return entry.request;
    return {};
}

// The caller's rows, checked once before any pixel is touched.
struct DibLayout {
    uint8_t* bytes;
    size_t width, height, channels, stride;
    bool bottomUp;
    J_COLOR_SPACE space;

    // Turns a top-down row index into an address; for a bottom-up picture row 0 is the last one in
    // memory, e.g. height 4 and stride 32 put row(0) at offset 96 and row(3) at 0.
    uint8_t* row(size_t y) const { return bytes + (bottomUp ? height - 1 - y : y) * stride; }
};

// Fills dib from the caller's DIB fields, or returns an error with dib only partly filled, so
// callers use dib only after IJL_OK.
int checkDib(const JPEG_CORE_PROPERTIES& p, DibLayout& dib) {
    if (p.DIBBytes == nullptr) return IJL_INVALID_POINTER;
    int channels = 0;
    switch (p.DIBColor) {
    case IJL_G:
        channels = 1;
        dib.space = JCS_GRAYSCALE;
        break;
    case IJL_BGR:
        channels = 3;
        dib.space = JCS_EXT_BGR;
        break;
    case IJL_RGB:
        channels = 3;
        dib.space = JCS_RGB;
        break;
    default:
        return IJL_BAD_PARAMETER;
    }
    // Heights beyond what JPEG can hold also rule out the overflow of -INT32_MIN.
    constexpr int32_t kMaxSide = JPEG_MAX_DIMENSION;
    // Channels must match the colour; width and the height's size are limited to
    // JPEG_MAX_DIMENSION, and padding to 0 through 65535, which keeps stride small: width 10 in
    // BGR with 2 pad bytes gives stride 32.
    if (p.DIBChannels != channels || p.DIBWidth <= 0 || p.DIBWidth > kMaxSide || p.DIBHeight == 0 ||
        p.DIBHeight > kMaxSide || p.DIBHeight < -kMaxSide || p.DIBPadBytes < 0 || p.DIBPadBytes > 65535)
        return IJL_BAD_PARAMETER;
    dib.bytes = p.DIBBytes;
    dib.width = static_cast<size_t>(p.DIBWidth);
    dib.height = static_cast<size_t>(p.DIBHeight < 0 ? -p.DIBHeight : p.DIBHeight);
    dib.channels = static_cast<size_t>(channels);
    dib.stride = dib.width * dib.channels + static_cast<size_t>(p.DIBPadBytes);
    // The sign of DIBHeight gives the row order: positive means bottom-up, negative top-down.
    dib.bottomUp = p.DIBHeight > 0;
    return IJL_OK;
}

// Every colour space other than grey, RGB and YCbCr reports IJL_OTHER, which readPicture refuses
// for pixel reads.
int colorOfSpace(J_COLOR_SPACE space) {
    switch (space) {
    case JCS_GRAYSCALE:
        return IJL_G;
    case JCS_RGB:
        return IJL_RGB;
    case JCS_YCbCr:
        return IJL_YCBCR;
    default:
        return IJL_OTHER;
    }
}

// Division rounded up for positive n and d: ceilDiv(7, 2) is 4.
int ceilDiv(int n, int d) {
    return (n + d - 1) / d;
}

// openSource reads from file when it is non-null, otherwise from bytes and size.
struct Source {
    std::FILE* file;
    const uint8_t* bytes;
    size_t size;
};

// The region to deliver, in full-size picture coordinates, cut to the picture.
struct Region {
    int left, top, right, bottom;
    bool whole; // no region asked for
};

// All four roi edges at zero mean the whole picture; otherwise the roi is clipped to the picture,
// e.g. a 100x80 picture and roi (90,10,120,50) give (90,10,100,50), and a region left empty is
// IJL_BAD_PARAMETER.
int regionOf(const JPEG_CORE_PROPERTIES& p, Region& r) {
    const IJL_RECT& roi = p.jprops.roi;
    r = {0, 0, p.JPGWidth, p.JPGHeight, roi.left == 0 && roi.top == 0 && roi.right == 0 && roi.bottom == 0};
    if (r.whole) return IJL_OK;
    r.left = std::max(r.left, roi.left);
    r.top = std::max(r.top, roi.top);
    r.right = std::min(r.right, roi.right);
    r.bottom = std::min(r.bottom, roi.bottom);
    return r.left < r.right && r.top < r.bottom ? IJL_OK : IJL_BAD_PARAMETER;
}

// The scaled region: it starts where the full-size one does and is as large as the full-size
// one scaled with rounding up, moved back inside the picture if needed.
struct ScaledRegion {
    int x0, y0, width, height;
};

// Needs output_width and output_height from jpeg_calc_output_dimensions; e.g. left 5 and right 16
// at denominator 4 give width ceilDiv(11, 4) = 3 and x0 = min(1, outWidth - 3).
ScaledRegion scaledRegionOf(const jpeg_decompress_struct& cinfo, const Region& r, int denom) {
    const int outWidth = static_cast<int>(cinfo.output_width), outHeight = static_cast<int>(cinfo.output_height);
    const int width = ceilDiv(r.right - r.left, denom), height = ceilDiv(r.bottom - r.top, denom);
    return {std::min(r.left / denom, outWidth - width), std::min(r.top / denom, outHeight - height), width, height};
}

// The steps below run inside decode's setjmp: they may leave through longjmp, so they hold
// only plain data.

void openSource(jpeg_decompress_struct& cinfo, const Source& source) {
    if (source.file)
        jpeg_stdio_src(&cinfo, source.file);
    else
        jpeg_mem_src(&cinfo, source.bytes, static_cast<unsigned long>(source.size));
}

// Written back before any pixel check, so a Params request returns these and a failed pixel read
// still reports them.
void reportHeader(const jpeg_decompress_struct& cinfo, JPEG_CORE_PROPERTIES& p) {
    p.JPGWidth = static_cast<int32_t>(cinfo.image_width);
    p.JPGHeight = static_cast<int32_t>(cinfo.image_height);
    p.JPGChannels = cinfo.num_components;
    p.JPGColor = colorOfSpace(cinfo.jpeg_color_space);
}

// jpeg_calc_output_dimensions sets output_width and output_height for the chosen scale here,
// before scaledRegionOf and the size check need them; only the triangle filter enables fancy
// upsampling, so the box filter that ijlInit sets means plain replication.
void setUpOutput(jpeg_decompress_struct& cinfo, const JPEG_CORE_PROPERTIES& p, const DibLayout& dib, int denom) {
    cinfo.scale_num = 1;
    cinfo.scale_denom = static_cast<unsigned>(denom);
    cinfo.out_color_space = dib.space;
    cinfo.do_fancy_upsampling = p.jprops.upsampling_type == IJL_TRIANGLE_FILTER ? TRUE : FALSE;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_calc_output_dimensions(&cinfo);
}

// Decodes the scaled region into the caller's rows; a row that is not the whole output width
// goes through one scratch row.
int readRows(jpeg_decompress_struct& cinfo, const DibLayout& dib, const ScaledRegion& s) {
    jpeg_start_decompress(&cinfo);
    JDIMENSION cropStart = static_cast<JDIMENSION>(s.x0), cropWidth = static_cast<JDIMENSION>(s.width);
    // jpeg_crop_scanline may move cropStart left and widen cropWidth to whole blocks.
    if (s.width != static_cast<int>(cinfo.output_width))
        jpeg_crop_scanline(&cinfo, &cropStart, &cropWidth); // widened to whole blocks
    // Leading columns of each decoded row that lie left of the region, e.g. x0 10 widened to
    // cropStart 8 leaves 2.
    const size_t skipColumns = static_cast<size_t>(s.x0) - cropStart;
    // Rows above the region are skipped; skipping fewer than asked means the data ended early.
    if (s.y0 > 0 && jpeg_skip_scanlines(&cinfo, static_cast<JDIMENSION>(s.y0)) != static_cast<JDIMENSION>(s.y0))
        return IJL_CORRUPT_DATA;

    // Decodes into the caller's row only when the decoded row is exactly that row; otherwise one
    // scratch row of the full output width comes from libjpeg's image pool and is freed with the
    // decompressor.
    const bool direct = skipColumns == 0 && cinfo.output_width == static_cast<JDIMENSION>(s.width);
    JSAMPARRAY scratch = nullptr;
    if (!direct)
        scratch = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                             cinfo.output_width * static_cast<JDIMENSION>(dib.channels), 1);
    // Reads only the region's height, so rows below the region are never decoded.
    for (size_t y = 0; y < dib.height; ++y) {
        JSAMPROW target = direct ? dib.row(y) : scratch[0];
        if (jpeg_read_scanlines(&cinfo, &target, 1) != 1) return IJL_CORRUPT_DATA;
        if (!direct) std::memcpy(dib.row(y), scratch[0] + skipColumns * dib.channels, dib.width * dib.channels);
    }
    // libjpeg's finish step expects every output row to have been read; a region that ends above
    // the bottom leaves the decompressor unfinished, and decode just destroys it.
    if (cinfo.output_scanline == cinfo.output_height) jpeg_finish_decompress(&cinfo);
    return IJL_OK;
}

// The header is read and reported first; a Params request stops there, and otherwise the DIB,
// colour and region checks all run before any pixel is decoded.
int readPicture(jpeg_decompress_struct& cinfo, const ErrorManager& errors, const Source& source,
                JPEG_CORE_PROPERTIES& p, const Request& request) {
    openSource(cinfo, source);
    jpeg_read_header(&cinfo, TRUE);
    reportHeader(cinfo, p);
    if (request.mode == Mode::Params) return IJL_OK;

    DibLayout dib{};
    int status = checkDib(p, dib);
    if (status == IJL_OK && p.JPGColor == IJL_OTHER) status = IJL_UNSUPPORTED_COLOR;
    Region region{};
    if (status == IJL_OK) status = regionOf(p, region);
    if (status != IJL_OK) return status;

    setUpOutput(cinfo, p, dib, request.scaleDenom);
    const ScaledRegion scaled = scaledRegionOf(cinfo, region, request.scaleDenom);
    // The caller's DIB must be exactly the scaled region: a whole 100x75 picture at one quarter
    // needs a 25x19 DIB.
    if (static_cast<size_t>(scaled.width) != dib.width || static_cast<size_t>(scaled.height) != dib.height)
        return IJL_BAD_PARAMETER;
    status = readRows(cinfo, dib, scaled);
    if (status != IJL_OK) return status;
    // libjpeg counts recoverable problems as warnings; any of them turns a completed read into
    // IJL_CORRUPT_DATA, even though the rows have been written.
    if (errors.pub.num_warnings > 0) return IJL_CORRUPT_DATA;
    // IJL_ROI_OK tells the caller that only a region was delivered.
    return region.whole ? IJL_OK : IJL_ROI_OK;
}

// Everything that can leave through longjmp happens below this function's setjmp, and only
// plain data lives in the frames it unwinds: the caller owns the file and the pixels. Every
// path ends in the one jpeg_destroy_decompress.
int decode(const Source& source, JPEG_CORE_PROPERTIES& p, const Request& request) {
    jpeg_decompress_struct cinfo;
    ErrorManager errors;
    // Zeroed so that, if jpeg_create_decompress itself fails, the destroy in the jump branch finds
    // no memory manager to release.
    std::memset(&cinfo, 0, sizeof cinfo);
    initErrors(errors);
    cinfo.err = &errors.pub;
    // setjmp returns nonzero only after errorExit's longjmp, with errors.status already set.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return errors.status;
    }
    jpeg_create_decompress(&cinfo);
    const int status = readPicture(cinfo, errors, source, p, request);
    jpeg_destroy_decompress(&cinfo);
    return status;
}

int encode(std::FILE* file, const JPEG_CORE_PROPERTIES& p, const DibLayout& dib) {
    jpeg_compress_struct cinfo;
    ErrorManager errors;
    std::memset(&cinfo, 0, sizeof cinfo);
    initErrors(errors);
    cinfo.err = &errors.pub;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        return errors.status;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(dib.width);
    cinfo.image_height = static_cast<JDIMENSION>(dib.height);
    cinfo.input_components = static_cast<int>(dib.channels);
    cinfo.in_color_space = dib.space;
    // jpeg_set_defaults reads in_color_space, so the input description must be filled in before it
    // is called.
    jpeg_set_defaults(&cinfo);
    // A JPGChannels of 1 gives a grey file; 0 or 3 give YCbCr.
    jpeg_set_colorspace(&cinfo, p.JPGChannels == 1 ? JCS_GRAYSCALE : JCS_YCbCr);
    // TRUE keeps the quantisation values within baseline limits.
    jpeg_set_quality(&cinfo, p.jprops.jquality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    for (size_t y = 0; y < dib.height; ++y) {
        JSAMPROW row = dib.row(y);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return IJL_OK;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The File closes the stream when decode returns, on error paths as well, because the longjmp
// never leaves decode.
int readImpl(JPEG_CORE_PROPERTIES& p, const Request& request) {
    if (request.buffer) {
        if (p.JPGBytes == nullptr) return IJL_INVALID_POINTER;
        return decode({nullptr, p.JPGBytes, p.JPGSizeBytes}, p, request);
    }
    if (p.JPGFile == nullptr) return IJL_INVALID_POINTER;
    File file(std::fopen(p.JPGFile, "rb"));
    if (!file) return IJL_INVALID_FILENAME;
    return decode({file.get(), nullptr, 0}, p, request);
}

// Every parameter is checked before fopen, so a refused call never creates or truncates the file;
// a JPGWidth, JPGHeight or JPGChannels of 0 is taken from the DIB.
int writeImpl(JPEG_CORE_PROPERTIES& p) {
    if (p.JPGFile == nullptr) return IJL_INVALID_POINTER;
    DibLayout dib{};
    if (const int status = checkDib(p, dib); status != IJL_OK) return status;
    if (p.jprops.jquality < 1 || p.jprops.jquality > 100) return IJL_BAD_PARAMETER;
    if ((p.JPGWidth != 0 && static_cast<size_t>(p.JPGWidth) != dib.width) ||
        (p.JPGHeight != 0 && static_cast<size_t>(p.JPGHeight) != dib.height))
        return IJL_BAD_PARAMETER;
    if (p.JPGChannels != 0 && p.JPGChannels != 1 && p.JPGChannels != 3) return IJL_BAD_PARAMETER;

    File file(std::fopen(p.JPGFile, "wb"));
    if (!file) return IJL_INVALID_FILENAME;
    int status = encode(file.get(), p, dib);
    // release hands the stream straight to fclose so it is closed only once; a failed close counts
    // as IJL_FILE_ERROR only when encoding itself succeeded.
    if (std::fclose(file.release()) != 0 && status == IJL_OK) status = IJL_FILE_ERROR;
    if (status != IJL_OK) std::remove(p.JPGFile); // no half-written picture is left behind
    return status;
}

bool initialised(const JPEG_CORE_PROPERTIES* p) {
    return p != nullptr && p->initialised == kInitialisedMark;
}

} // namespace

extern "C" {

// Only these fields are set; the DIB pointer and sizes, the file or buffer, and the roi keep
// whatever the caller left in them.
int ijlInit(JPEG_CORE_PROPERTIES* jcprops) {
    if (jcprops == nullptr) return IJL_INVALID_POINTER;
    jcprops->DIBChannels = 3;
    jcprops->DIBColor = IJL_BGR;
    jcprops->JPGChannels = 3;
    jcprops->JPGColor = IJL_YCBCR;
    jcprops->jprops.upsampling_type = IJL_BOX_FILTER;
    jcprops->jprops.jquality = kDefaultQuality;
    jcprops->initialised = kInitialisedMark;
    return IJL_OK;
}

// Only clears the mark; the record holds no resources to release.
int ijlFree(JPEG_CORE_PROPERTIES* jcprops) {
    if (!initialised(jcprops)) return IJL_INVALID_ENCODER;
    jcprops->initialised = 0;
    return IJL_OK;
}

// Any C++ exception thrown below becomes IJL_EXCEPTION_DETECTED, so none crosses the C interface.
int ijlRead(JPEG_CORE_PROPERTIES* jcprops, int iotype) {
    if (jcprops == nullptr) return IJL_INVALID_POINTER;
    if (!initialised(jcprops)) return IJL_INVALID_ENCODER;
    const Request request = requestOf(iotype);
    if (request.mode != Mode::Params && request.mode != Mode::Read) return IJL_INVALID_IOTYPE;
    try {
        return readImpl(*jcprops, request);
    } catch (...) {
        return IJL_EXCEPTION_DETECTED;
    }
}

int ijlWrite(JPEG_CORE_PROPERTIES* jcprops, int iotype) {
    if (jcprops == nullptr) return IJL_INVALID_POINTER;
    if (!initialised(jcprops)) return IJL_INVALID_ENCODER;
    if (requestOf(iotype).mode != Mode::Write) return IJL_INVALID_IOTYPE;
    try {
        return writeImpl(*jcprops);
    } catch (...) {
        return IJL_EXCEPTION_DETECTED;
    }
}

// Returns fixed strings that the caller must not free.
const char* ijlErrorStr(int code) {
    switch (code) {
    case IJL_OK:
        return "No error";
    case IJL_ROI_OK:
        return "The region of interest was decoded";
    case IJL_EXCEPTION_DETECTED:
        return "Unexpected failure inside the library";
    case IJL_INVALID_ENCODER:
        return "The properties record was not initialised";
    case IJL_INVALID_POINTER:
        return "A required pointer is missing";
    case IJL_INVALID_IOTYPE:
        return "The I/O type is not supported by this call";
    case IJL_INVALID_FILENAME:
        return "The file cannot be opened";
    case IJL_BAD_PARAMETER:
        return "The pixel buffer description or a setting is invalid";
    case IJL_UNSUPPORTED_COLOR:
        return "The colour conversion is not supported";
    case IJL_INVALID_JPEG:
        return "The data is not a supported JPEG stream";
    case IJL_CORRUPT_DATA:
        return "The JPEG data is damaged or cut short";
    case IJL_MEMORY_ERROR:
        return "Not enough memory";
    case IJL_FILE_ERROR:
        return "Reading or writing the file failed";
    default:
        return "Unknown status";
    }
}

// Returns the one static record to every caller; each call rereads the registry under the lock and
// rewrites UseCPU, setting it to 0 when the value is absent, above IJL_NEW_PROCESSOR, or when
// reading it throws.
const IJLibVersion* ijlGetLibVersion(void) {
    static IJLibVersion version{1, 5, 1, "libijl15 (libjpeg-turbo)", "1.5.1", __DATE__, 0};
    static std::mutex lock;
    const std::lock_guard guard(lock);
    try {
        const auto code = platform::RegReadDword(IJL_CPU_KEY, IJL_CPU_VALUE);
        version.UseCPU = code && *code <= IJL_NEW_PROCESSOR ? static_cast<int32_t>(*code) : 0;
    } catch (...) {
        version.UseCPU = 0;
    }
    return &version;
}

} // extern "C"
