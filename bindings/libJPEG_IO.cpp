#include "libJPEG_IO.h"

#include "BitmapLimits.h"
#include "libJPEG.h"

#include <QFile>
#include <QImage>

#include <csetjmp>
#include <cstdint>
#include <cstring>

namespace libJPEG_IO {

namespace {

bool initDone = false;
std::string lastError;

constexpr size_t kSourceBufferSize = 4096;
// The library's working memory for the largest allowed bitmap: 16-bit coefficients of
// three full-size components, with room to spare.
constexpr long kMaxLibraryMemory = static_cast<long>(platform::kMaxBitmapPixels) * 8;

// The library's source manager followed by our stream and buffer; the library allocates
// it from its permanent pool, so it goes with the decompression object.
struct my_source_mgr {
    jpeg_source_mgr pub;
    std::FILE* SrcStream;
    JOCTET SrcBuffer[kSourceBufferSize];
};

struct my_error_mgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

std::string formatMessage(j_common_ptr cinfo, const char* kind) {
    char buffer[256] = {};
    static_assert(sizeof buffer >= JMSG_LENGTH_MAX);
    (*cinfo->err->format_message)(cinfo, buffer);
    return std::string(kind) + " [" + std::to_string(cinfo->err->msg_code) + "] " + buffer;
}

void my_error_exit(j_common_ptr cinfo) {
    lastError = formatMessage(cinfo, "ERROR");
    libJPEG::jpeg_abort(cinfo);
    // Never returns into the library: back to the setjmp in decodeFile.
    std::longjmp(reinterpret_cast<my_error_mgr*>(cinfo->err)->jump, 1);
}

void my_output_message(j_common_ptr cinfo) {
    lastError = formatMessage(cinfo, "OUTPUT");
    // A warning while scan lines are read makes the next library call fail with a
    // bad-state error, so a damaged picture is never reported as decoded.
    cinfo->global_state = 0;
}

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<my_source_mgr*>(cinfo->src);
    size_t count = std::fread(src->SrcBuffer, 1, kSourceBufferSize, src->SrcStream);
    if (count < 1) {
        // Data ended: hand the library an end-of-image marker so it finishes on its own terms.
        src->SrcBuffer[0] = 0xFF;
        src->SrcBuffer[1] = JPEG_EOI;
        count = 2;
    }
    src->pub.next_input_byte = src->SrcBuffer;
    src->pub.bytes_in_buffer = count;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    while (static_cast<size_t>(count) > src->bytes_in_buffer) {
        count -= static_cast<long>(src->bytes_in_buffer);
        (*src->fill_input_buffer)(cinfo);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
}

bool allEntryPointsPresent() {
    return libJPEG::jpeg_std_error && libJPEG::jpeg_CreateDecompress && libJPEG::jpeg_read_header &&
           libJPEG::jpeg_start_decompress && libJPEG::jpeg_read_scanlines && libJPEG::jpeg_finish_decompress &&
           libJPEG::jpeg_destroy_decompress && libJPEG::jpeg_abort && libJPEG::jpeg_resync_to_restart;
}

// Everything that can leave through longjmp happens here. Only plain data lives in this
// frame while the library runs: Dst and RowArray belong to the caller, and the calls that
// touch them return before the next library call.
bool decodeFile(std::FILE* stream, QImage& Dst, bool HQ, std::string& RowArray) {
    jpeg_decompress_struct cinfo;
    my_error_mgr jerr;
    std::memset(&cinfo, 0, sizeof cinfo);
    std::memset(&jerr, 0, sizeof jerr);
    cinfo.err = libJPEG::jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = my_error_exit;
    jerr.pub.output_message = my_output_message;
    if (setjmp(jerr.jump)) {
        libJPEG::jpeg_destroy_decompress(&cinfo);
        return false;
    }
    libJPEG::jpeg_create_decompress(&cinfo);

    auto* src = static_cast<my_source_mgr*>(
        (*cinfo.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_PERMANENT, sizeof(my_source_mgr)));
    src->pub.init_source = init_source;
    src->pub.fill_input_buffer = fill_input_buffer;
    src->pub.skip_input_data = skip_input_data;
    src->pub.resync_to_restart = libJPEG::jpeg_resync_to_restart;
    src->pub.term_source = term_source;
    src->pub.next_input_byte = nullptr;
    src->pub.bytes_in_buffer = 0;
    src->SrcStream = stream;
    cinfo.src = &src->pub;

    libJPEG::jpeg_read_header(&cinfo, FALSE);
    // A small file may claim a picture of gigabytes, and for a progressive or multi-scan
    // file the library allocates coefficient buffers for the whole picture as decoding
    // starts: the declared size is refused before that, and the library's own memory is
    // bounded as well (beyond it, it fails instead of allocating).
    if (!platform::BitmapSizeAllowed(cinfo.image_width, cinfo.image_height)) {
        lastError = "ERROR [0] a picture of " + std::to_string(cinfo.image_width) + " x " +
                    std::to_string(cinfo.image_height) + " pixels is larger than the bench's bitmaps";
        libJPEG::jpeg_destroy_decompress(&cinfo);
        return false;
    }
    cinfo.mem->max_memory_to_use = kMaxLibraryMemory;
    cinfo.out_color_space = JCS_RGB;
    cinfo.scale_num = 1;
    cinfo.scale_denom = 1;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.do_block_smoothing = FALSE;
    cinfo.dct_method = HQ ? JDCT_ISLOW : JDCT_IFAST;
    libJPEG::jpeg_start_decompress(&cinfo);

    const JDIMENSION width = cinfo.output_width, height = cinfo.output_height;
    if (!platform::BitmapSizeAllowed(width, height)) {
        // A small file may claim a picture of gigabytes: refuse it before any allocation.
        lastError = "ERROR [0] a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels is larger than the bench's bitmaps";
        libJPEG::jpeg_destroy_decompress(&cinfo);
        return false;
    }
    Dst = QImage(static_cast<int>(width), static_cast<int>(height), QImage::Format_BGR888);
    if (Dst.isNull()) {
        lastError =
            "ERROR [0] not enough memory for a " + std::to_string(width) + " x " + std::to_string(height) + " bitmap";
        libJPEG::jpeg_destroy_decompress(&cinfo);
        return false;
    }
    unsigned char* row = xArr_Aligned(RowArray, static_cast<size_t>(width) * 3, 4);
    for (JDIMENSION y = 0; y < height; ++y) {
        JSAMPROW rows[1] = {row};
        libJPEG::jpeg_read_scanlines(&cinfo, rows, 1);
        unsigned char* out = Dst.scanLine(static_cast<int>(y));
        for (JDIMENSION x = 0; x < width; ++x) {
            out[3 * x + 0] = row[3 * x + 2];
            out[3 * x + 1] = row[3 * x + 1];
            out[3 * x + 2] = row[3 * x + 0];
        }
    }
    libJPEG::jpeg_finish_decompress(&cinfo);
    libJPEG::jpeg_destroy_decompress(&cinfo);
    return true;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

void ModuleStart(const char* libraryName) {
    initDone = libJPEG::init_libJPEG(libraryName ? libraryName : libJPEG::kDefaultLibrary);
}

void ModuleEnd() {
    if (initDone) libJPEG::quit_libJPEG();
    initDone = false;
    lastError.clear();
}

bool InitDone() {
    return initDone;
}
const std::string& LastError() {
    return lastError;
}

unsigned char* xArr_Aligned(std::string& Array, size_t ByteSize, int Shift) {
    const size_t alignment = size_t{1} << Shift;
    // std::string storage is at least 8-byte aligned here, so this much slack always
    // holds an aligned start (the original allowed for 4-byte aligned blocks).
    Array.resize(ByteSize + alignment);
    auto address = reinterpret_cast<std::uintptr_t>(Array.data());
    address = (address + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
    return reinterpret_cast<unsigned char*>(address);
}

bool ReadJpeg(const QString& SrcFile, QImage& Dst, bool HQ) {
    lastError.clear();
    if (!initDone) return false;
    if (!allEntryPointsPresent()) {
        lastError = "ERROR [0] the library lacks an entry point that decoding needs";
        return false;
    }
    const QByteArray name = QFile::encodeName(SrcFile);
    std::unique_ptr<std::FILE, FileCloser> stream(std::fopen(name.constData(), "rb"));
    if (!stream) throw EJpegError("Cannot open file \"" + SrcFile.toStdString() + "\". " + std::strerror(errno));
    std::string rowArray; // released on every exit
    if (!decodeFile(stream.get(), Dst, HQ, rowArray)) throw EJpegError(lastError);
    return true;
}

} // namespace libJPEG_IO
