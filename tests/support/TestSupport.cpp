/*
 * Implements the shared test helpers: fixture paths under the compile-time fixture folder,
 * whole-file byte I/O, a byte scan for JPEG markers, binary PNM reading, a reference decode
 * through libjpeg and sample-wise comparison. referenceDecode opens the file and hands it to
 * decodeInto. decodeInto installs an error manager whose error_exit longjmps back, so a libjpeg
 * failure becomes a false return and then a runtime_error carrying libjpeg's message. TempDir
 * makes a unique folder with mkdtemp and removes it recursively on destruction.
 */
#include "TestSupport.h"

#include "SyntheticPicture.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <jpeglib.h>

#ifndef JPEGBENCH_FIXTURE_DIR
#error "JPEGBENCH_FIXTURE_DIR must name the folder that make_fixtures fills"
#endif

namespace testsupport {

std::filesystem::path fixturePath(std::string_view name) {
    return std::filesystem::path(JPEGBENCH_FIXTURE_DIR) / name;
}

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path.string());
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& data) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

size_t findMarker(const std::vector<uint8_t>& data, uint8_t code, size_t from) {
    // The bound i + 1 < size keeps the two-byte read in range, so data shorter than two bytes, or
    // a start past the end, yields npos.
    for (size_t i = from; i + 1 < data.size(); ++i)
        if (data[i] == 0xFF && data[i + 1] == code) return i;
    return std::string::npos;
}

Picture readPnm(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    Picture p;
    file >> magic >> p.width >> p.height >> maxValue;
    // Consumes the single whitespace byte after the max value so the pixel read starts at the
    // first sample.
    file.get();
    if (!file || (magic != "P5" && magic != "P6") || maxValue != 255 || p.width <= 0 || p.height <= 0)
        throw std::runtime_error("not an 8-bit binary PNM: " + path.string());
    p.channels = magic == "P5" ? 1 : 3;
    // A 4x2 P6 file, for example, needs 4 * 2 * 3 = 24 bytes.
    p.pixels.resize(static_cast<size_t>(p.width) * p.height * p.channels);
    file.read(reinterpret_cast<char*>(p.pixels.data()), static_cast<std::streamsize>(p.pixels.size()));
    if (!file) throw std::runtime_error("short PNM: " + path.string());
    return p;
}

void writePnm(const std::filesystem::path& path, const Picture& p) {
    synthetic::writePnm(path, p.width, p.height, p.channels, p.pixels);
}

namespace {

// pub must stay the first member: libjpeg holds a pointer to pub, and onError casts that pointer
// back to the whole ErrorManager.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    // Resumes at the setjmp in decodeInto with a nonzero value; the message is already copied into
    // err.message.
    std::longjmp(err->jump, 1);
}

// Swallows libjpeg's warnings and trace output instead of printing them.
void onMessage(j_common_ptr) {}

// Only plain data lives in this frame across setjmp; returns false with the message.
bool decodeInto(std::FILE* file, const ReferenceOptions& o, Picture& out, ErrorManager& err) {
    jpeg_decompress_struct d{};
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = onError;
    err.pub.output_message = onMessage;
    // Reached a second time only after onError's longjmp; the object is destroyed and the caller
    // reads the message from err.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, file);
    jpeg_read_header(&d, TRUE);
    // Without keepComponents the output is RGB, even for grey sources; with it, grey sources keep
    // libjpeg's default. CMYK and YCCK sources are delivered as CMYK either way, and lumaOnly
    // overrides everything.
    if (!o.keepComponents || d.jpeg_color_space == JCS_YCbCr || d.jpeg_color_space == JCS_RGB)
        d.out_color_space = d.num_components == 1 && o.keepComponents ? JCS_GRAYSCALE : JCS_RGB;
    if (d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK)
        d.out_color_space = JCS_CMYK; // libjpeg has no CMYK to RGB conversion
    if (o.lumaOnly) d.out_color_space = JCS_GRAYSCALE;
    d.dct_method = o.accurateIdct ? JDCT_ISLOW : JDCT_IFAST;
    d.do_fancy_upsampling = o.fancyUpsampling;
    d.scale_num = 1;
    // Output is 1/scaleDenom of full size; a 640-wide image with scaleDenom 8 decodes 80 wide.
    d.scale_denom = static_cast<unsigned>(o.scaleDenom);
    jpeg_start_decompress(&d);
    // Output dimensions and component count are valid only after jpeg_start_decompress.
    out.width = static_cast<int>(d.output_width);
    out.height = static_cast<int>(d.output_height);
    out.channels = d.output_components;
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * out.channels);
    while (d.output_scanline < d.output_height) {
        // Each pass points libjpeg at the next unread row, derived from output_scanline, and reads
        // one line.
        JSAMPROW row = out.pixels.data() + static_cast<size_t>(d.output_scanline) * out.width * out.channels;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

} // namespace

Picture referenceDecode(const std::filesystem::path& path, const ReferenceOptions& options) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw std::runtime_error("cannot open " + path.string());
    Picture picture;
    ErrorManager err{};
    const bool ok = decodeInto(file, options, picture, err);
    // Closed on both paths before any throw.
    std::fclose(file);
    if (!ok) throw std::runtime_error(std::string("libjpeg: ") + err.message);
    return picture;
}

double psnr(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height || a.channels != b.channels)
        throw std::invalid_argument("psnr: pictures differ in shape");
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        sum += d * d;
    }
    // Identical or empty pictures sum to zero; returning infinity avoids dividing by a zero MSE.
    // With an MSE of 1 the result is 10 * log10(65025), about 48.1 dB.
    if (sum == 0) return std::numeric_limits<double>::infinity();
    const double mse = sum / double(a.pixels.size());
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

int maxDifference(const Picture& a, const Picture& b) {
    // Only total sample counts are compared, so differently shaped pictures of equal size pass.
    if (a.pixels.size() != b.pixels.size()) throw std::invalid_argument("maxDifference: pictures differ in shape");
    int m = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) m = std::max(m, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    return m;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "jpegbench-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place inside pattern's buffer.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path_, ec);
}

} // namespace testsupport
