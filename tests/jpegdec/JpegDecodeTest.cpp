// jpegdec against libjpeg-turbo on the fixtures, the kernel sets against each other, and the
// result codes for refused, truncated and hostile files.
#include "JpegDecode.h"

#include "FixtureTable.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using testsupport::Picture;
using Bytes = std::vector<uint8_t>;

struct Decoded {
    TJpegDecodeError result = JPEG_EOF;
    JpegDecodePtr img;
};

Decoded decode(const Bytes& data, int level = 5) {
    PJpegDecode raw = nullptr;
    Decoded d;
    d.result = JpegDecodeAtLevel(data.data(), static_cast<uint32_t>(data.size()), raw, level);
    d.img.reset(raw);
    if (d.result != JPEG_SUCCESS) {
        EXPECT_EQ(raw, nullptr);
    }
    return d;
}

// Channels 0..2 as RGB, or the fourth byte (luma) alone.
Picture fromRecord(const TJpegDecode& img, bool luma) {
    Picture p;
    p.width = img.width;
    p.height = img.height;
    p.channels = luma ? 1 : 3;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const uint8_t* px = img.pRGB + (size_t(y) * img.scanlength + x) * 4;
            if (luma)
                p.pixels.push_back(px[3]);
            else
                p.pixels.insert(p.pixels.end(), {px[2], px[1], px[0]});
        }
    return p;
}

bool accepted(const fixtures::Fixture& f) {
    return !f.progressive && (f.kind == fixtures::Kind::Grey || f.kind == fixtures::Kind::YCbCr);
}

std::vector<fixtures::Fixture> acceptedFixtures() {
    std::vector<fixtures::Fixture> out;
    for (const auto& f : fixtures::kFixtures)
        if (accepted(f)) out.push_back(f);
    return out;
}

class Reference : public testing::TestWithParam<fixtures::Fixture> {};

// The bounds: luma (and grey) within 1 of libjpeg-turbo's accurate integer IDCT everywhere;
// colour at least 32 dB PSNR against its fancy up-sampling (the chroma is interpolated by the
// DCT here, by a triangle filter there), and within 2 everywhere where no up-sampling happens.
TEST_P(Reference, MatchesLibjpegTurbo) {
    const fixtures::Fixture& f = GetParam();
    const auto path = testsupport::fixturePath(f.name);
    const Bytes data = testsupport::readFile(path);
    Decoded d = decode(data);
    ASSERT_EQ(d.result, JPEG_SUCCESS);
    const TJpegDecode& img = *d.img;
    EXPECT_EQ(img.width, f.width);
    EXPECT_EQ(img.height, f.height);
    EXPECT_EQ(img.bitsPixel, 32u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(img.pRGB) % 16, 0u);
    const bool grey = f.kind == fixtures::Kind::Grey;
    EXPECT_EQ(img.ComponentsCount, grey ? 1u : 3u);
    const uint32_t mcuWidth = grey ? 8 : 8 * f.h0;
    EXPECT_EQ(img.scanlength, (f.width + mcuWidth - 1) / mcuWidth * mcuWidth);

    const Picture luma = testsupport::referenceDecode(path, {.lumaOnly = true});
    EXPECT_LE(testsupport::maxDifference(fromRecord(img, true), luma), 1) << f.name;

    const Picture ref = testsupport::referenceDecode(path);
    const Picture rgb = fromRecord(img, false);
    if (grey) {
        EXPECT_LE(testsupport::maxDifference(rgb, ref), 1) << f.name;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                const uint8_t* px = img.pRGB + (size_t(y) * img.scanlength + x) * 4;
                ASSERT_TRUE(px[0] == px[1] && px[1] == px[2] && px[2] == px[3]);
            }
    } else {
        EXPECT_GE(testsupport::psnr(rgb, ref), 32.0) << f.name;
        if (f.h0 == 1 && f.v0 == 1) {
            EXPECT_LE(testsupport::maxDifference(rgb, ref), 2) << f.name;
        }
    }
}

// Every kernel set gives the same bytes, padding included.
TEST_P(Reference, KernelSetsAgree) {
    const Bytes data = testsupport::readFile(testsupport::fixturePath(GetParam().name));
    Decoded sse = decode(data, 2), sse2 = decode(data, 3), avx2 = decode(data, 5);
    ASSERT_EQ(sse.result, JPEG_SUCCESS);
    ASSERT_EQ(sse2.result, JPEG_SUCCESS);
    ASSERT_EQ(avx2.result, JPEG_SUCCESS);
    const size_t bytes = size_t(4) * sse.img->scanlength * sse.img->height;
    EXPECT_EQ(std::memcmp(sse.img->pRGB, sse2.img->pRGB, bytes), 0);
    EXPECT_EQ(std::memcmp(sse2.img->pRGB, avx2.img->pRGB, bytes), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Reference, testing::ValuesIn(acceptedFixtures()), [](const auto& info) {
    std::string n(info.param.name.substr(0, info.param.name.find('.')));
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
});

// ---------------------------------------------------------------------------------------------
// Result codes.

Bytes fixture(std::string_view name) {
    return testsupport::readFile(testsupport::fixturePath(name));
}

using testsupport::findMarker;

size_t segmentEnd(const Bytes& b, size_t marker) {
    return marker + 2 + (b[marker + 2] << 8 | b[marker + 3]);
}

Bytes withoutTail(Bytes b, size_t n) {
    b.erase(b.end() - static_cast<std::ptrdiff_t>(n), b.end());
    return b;
}

Bytes splice(const Bytes& b, size_t at, const Bytes& insert) {
    Bytes out(b.begin(), b.begin() + at);
    out.insert(out.end(), insert.begin(), insert.end());
    out.insert(out.end(), b.begin() + at, b.end());
    return out;
}

// A fixture with bytes replaced at offsets from its first marker `code`.
std::function<Bytes()> patched(std::string_view name, uint8_t code, std::vector<std::pair<size_t, uint8_t>> changes) {
    return [name, code, changes] {
        Bytes b = fixture(name);
        const size_t at = findMarker(b, code);
        for (const auto& [offset, value] : changes) b.at(at + offset) = value;
        return b;
    };
}

struct CodeCase {
    const char* what;
    std::function<Bytes()> make;
    TJpegDecodeError expected;
};

std::vector<CodeCase> codeCases() {
    return {
        {"empty buffer", [] { return Bytes{}; }, JPEG_EOF},
        {"plain text", [] { return fixture(fixtures::kNotAJpeg); }, JPEG_EOF},
        {"cut inside the scan", [] { return fixture(fixtures::kTruncated); }, JPEG_EOF},
        {"missing EOI", [] { return withoutTail(fixture("420.jpg"), 2); }, JPEG_EOF},
        {"segment longer than the file",
         [] {
             const Bytes b = fixture("markers.jpg");
             return withoutTail(b, b.size() - 30);
         },
         JPEG_EOF},
        {"progressive", [] { return fixture("progressive.jpg"); }, JPEG_FORMATNOTSUPPORTED},
        {"CMYK", [] { return fixture("cmyk.jpg"); }, JPEG_FORMATNOTSUPPORTED},
        {"YCCK", [] { return fixture("ycck.jpg"); }, JPEG_FORMATNOTSUPPORTED},
        {"arithmetic coding (SOF9)", patched("420.jpg", 0xC0, {{1, 0xC9}}), JPEG_FORMATNOTSUPPORTED},
        {"one-component scan in a colour frame", patched("444.jpg", 0xDA, {{4, 1}}), JPEG_FORMATNOTSUPPORTED},
        {"height defined by DNL", patched("420.jpg", 0xC0, {{5, 0}, {6, 0}}), JPEG_FORMATNOTSUPPORTED},
        {"luma sampled 4x1", patched("444.jpg", 0xC0, {{11, 0x41}}), JPEG_FORMATNOTSUPPORTED},
        // The data no longer fits the frame's 48 blocks per MCU: a bit pattern matches no code.
        {"every component sampled 4x4", patched("444.jpg", 0xC0, {{11, 0x44}, {14, 0x44}, {17, 0x44}}), JPEG_BADFILE},
        {"marker before SOI",
         [] {
             return splice(fixture("gray.jpg"), 0, {0xFF, 0xE0, 0x00, 0x02});
         },
         JPEG_FORMATNOTSUPPORTED},
        {"scan header before the frame header",
         [] {
             // SOI, then an SOS with Ns = 0, then EOI.
             return Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x06, 0x00, 0x00, 0x3F, 0x00, 0xFF, 0xD9};
         },
         JPEG_FORMATNOTSUPPORTED},
        {"APP segment after the scan header",
         [] {
             Bytes b = fixture("gray.jpg");
             return splice(b, b.size() - 2, {0xFF, 0xE1, 0x00, 0x02});
         },
         JPEG_FORMATNOTSUPPORTED},
        {"scan uses an undefined Huffman table", patched("gray.jpg", 0xDA, {{6, 0x33}}), JPEG_BADFILE},
        {"over-subscribed Huffman table", patched("gray.jpg", 0xC4, {{5, 3}}), JPEG_BADFILE}, // 3 codes of length 1
        {"Huffman counts beyond the segment", patched("gray.jpg", 0xC4, {{20, 200}}), JPEG_BADFILE},
        {"DHT length below 2", patched("gray.jpg", 0xC4, {{2, 0}, {3, 1}}), JPEG_FORMATNOTSUPPORTED},
        // Segments too short for their content: the handler must not read the next segment.
        {"DQT shorter than its table", patched("gray.jpg", 0xDB, {{2, 0}, {3, 40}}), JPEG_BADFILE},
        {"DQT length below 2", patched("gray.jpg", 0xDB, {{2, 0}, {3, 0}}), JPEG_BADFILE},
        {"SOF shorter than its components", patched("444.jpg", 0xC0, {{2, 0}, {3, 14}}), JPEG_BADFILE},
        {"SOS shorter than its selectors", patched("444.jpg", 0xDA, {{2, 0}, {3, 11}}), JPEG_BADFILE},
        {"DRI shorter than its interval",
         [] {
             Bytes b = fixture("gray.jpg");
             return splice(b, findMarker(b, 0xDA), {0xFF, 0xDD, 0x00, 0x03, 0x00});
         },
         JPEG_BADFILE},
        {"DRI with bytes after its interval",
         [] {
             Bytes b = fixture("gray.jpg");
             return splice(b, findMarker(b, 0xDA), {0xFF, 0xDD, 0x00, 0x06, 0x00, 0x00, 0xFF, 0xD9});
         },
         JPEG_SUCCESS},
        {"garbage and fill bytes before SOI",
         [] {
             return splice(fixture("gray.jpg"), 0, {'J', 'U', 'N', 'K', 0xFF, 0x00, 0xFF, 0xFF});
         },
         JPEG_SUCCESS},
        {"APP segment of length 0",
         [] {
             return splice(fixture("gray.jpg"), 2, {0xFF, 0xE3, 0x00, 0x00});
         },
         JPEG_SUCCESS},
        {"restart markers after the last MCU",
         [] {
             Bytes b = fixture("restart_rows.jpg");
             return splice(b, b.size() - 2, {0xFF, 0xD0, 0xFF, 0xD1});
         },
         JPEG_SUCCESS},
    };
}

TEST(JpegDecodeResult, Codes) {
    for (const CodeCase& c : codeCases()) {
        SCOPED_TRACE(c.what);
        for (int level : {2, 3, 5}) EXPECT_EQ(decode(c.make(), level).result, c.expected) << "level " << level;
    }
}

// ---------------------------------------------------------------------------------------------
// Colour spaces and samplings that the converters do not serve: decoded as libjpeg-turbo
// decodes them, or refused; never a wrong picture reported as success. The colour space follows
// libjpeg-turbo's rule: JFIF means YCbCr, else an Adobe marker's transform (0 RGB), else the
// component identifiers ('R', 'G', 'B' mean RGB).

// What cjpeg makes of the 444 fixture's source picture with `options`.
Bytes cjpeg(const std::string& options) {
    testsupport::TempDir dir;
    const auto out = dir.path() / "out.jpg";
    const std::string command =
        "cjpeg " + options + " -outfile '" + out.string() + "' '" + testsupport::fixturePath("444.ppm").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return testsupport::readFile(out);
}

Bytes withoutSegment(Bytes b, uint8_t code) {
    const size_t at = findMarker(b, code);
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(segmentEnd(b, at)));
    return b;
}

// Replaces the identifiers in the frame header and the scan's selectors alike.
Bytes withIdentifiers(Bytes b, std::array<uint8_t, 3> ids) {
    const size_t sof = findMarker(b, 0xC0), sos = findMarker(b, 0xDA);
    for (size_t i = 0; i < 3; ++i) b.at(sof + 10 + 3 * i) = b.at(sos + 5 + 2 * i) = ids[i];
    return b;
}

const Bytes kJfif = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
constexpr size_t kAdobeTransform = 15; // from the APP14 marker

// Result codes as in codeCases; a picture that decodes must match libjpeg-turbo's luma.
TEST(JpegDecodeResult, ColourSpaceAndSampling) {
    const std::vector<CodeCase> cases = {
        {"RGB: Adobe transform 0 and identifiers R G B", [] { return cjpeg("-rgb"); }, JPEG_FORMATNOTSUPPORTED},
        {"RGB by the Adobe marker alone",
         [] {
             return withIdentifiers(cjpeg("-rgb"), {1, 2, 3});
         },
         JPEG_FORMATNOTSUPPORTED},
        {"RGB by the identifiers alone", [] { return withoutSegment(cjpeg("-rgb"), 0xEE); }, JPEG_FORMATNOTSUPPORTED},
        {"Adobe transform 1 outranks the identifiers",
         [] {
             Bytes b = cjpeg("-rgb");
             b.at(findMarker(b, 0xEE) + kAdobeTransform) = 1;
             return b;
         },
         JPEG_SUCCESS},
        {"JFIF outranks Adobe transform 0", [] { return splice(cjpeg("-rgb"), 2, kJfif); }, JPEG_SUCCESS},
        {"YCbCr 4:2:0", [] { return cjpeg("-sample 2x2,1x1,1x1"); }, JPEG_SUCCESS},
        {"chroma 2x2 over luma 1x1", [] { return cjpeg("-sample 1x1,2x2,2x2"); }, JPEG_FORMATNOTSUPPORTED},
        {"chroma 2x1 over luma 1x2", [] { return cjpeg("-sample 1x2,2x1,2x1"); }, JPEG_FORMATNOTSUPPORTED},
        {"one chroma component denser vertically", [] { return cjpeg("-sample 2x1,1x2,1x1"); },
         JPEG_FORMATNOTSUPPORTED},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes data = c.make();
        Decoded d = decode(data);
        ASSERT_EQ(d.result, c.expected);
        if (c.expected != JPEG_SUCCESS) continue;
        testsupport::TempDir dir;
        testsupport::writeFile(dir.path() / "in.jpg", data);
        const Picture luma = testsupport::referenceDecode(dir.path() / "in.jpg", {.lumaOnly = true});
        EXPECT_GE(testsupport::psnr(fromRecord(*d.img, true), luma), 40.0);
    }
}

TEST(JpegDecodeResult, NullBufferIsEof) {
    PJpegDecode img = reinterpret_cast<PJpegDecode>(&img);
    EXPECT_EQ(JpegDecode(nullptr, 0, img), JPEG_EOF);
    EXPECT_EQ(img, nullptr);
}

// A second frame header replaces the first: the picture takes the second one's size.
TEST(JpegDecodeRecord, LastFrameHeaderWins) {
    Bytes b = fixture("444.jpg");
    const size_t sof = findMarker(b, 0xC0);
    Bytes first(b.begin() + sof, b.begin() + segmentEnd(b, sof));
    first[7] = 0; // width 200 x 300: a larger, discarded frame
    first[8] = 200;
    first[5] = 1;
    first[6] = 44;
    b = splice(b, sof, first);
    Decoded d = decode(b);
    ASSERT_EQ(d.result, JPEG_SUCCESS);
    EXPECT_EQ(d.img->width, 128);
    EXPECT_EQ(d.img->height, 96);
}

TEST(JpegDecodeRecord, GeometryAndBitmapInfo) {
    Decoded grey = decode(fixture("odd_gray_101x75.jpg"));
    ASSERT_EQ(grey.result, JPEG_SUCCESS);
    EXPECT_EQ(grey.img->scanlength, 104u);
    TBitmapInfo bmi;
    std::memset(&bmi, 0xAB, sizeof bmi);
    grey.img->ToBMI(bmi);
    EXPECT_EQ(bmi.bmiHeader.biSize, 40u);
    EXPECT_EQ(bmi.bmiHeader.biWidth, 104);
    EXPECT_EQ(bmi.bmiHeader.biHeight, -75);
    EXPECT_EQ(bmi.bmiHeader.biPlanes, 1);
    EXPECT_EQ(bmi.bmiHeader.biBitCount, 32);
    EXPECT_EQ(bmi.bmiHeader.biCompression, BI_RGB);
    EXPECT_EQ(bmi.bmiHeader.biSizeImage, 0u);
    EXPECT_EQ(bmi.bmiColors[0].rgbBlue, 0);

    Decoded odd = decode(fixture("odd_17x17.jpg"));
    ASSERT_EQ(odd.result, JPEG_SUCCESS);
    EXPECT_EQ(odd.img->scanlength, 32u);

    std::memset(&bmi, 0xAB, sizeof bmi);
    JpegToBMI(nullptr, bmi);
    const TBitmapInfo zero{};
    EXPECT_EQ(std::memcmp(&bmi, &zero, sizeof bmi), 0);
}

TEST(JpegDecodeRecord, FreeIgnoresNilAndForeignBlocks) {
    JpegFree(nullptr);
    alignas(64) static uint8_t foreign[1 << 16];
    std::memset(foreign, 0x5A, sizeof foreign);
    JpegFree(reinterpret_cast<TJpegDecode*>(foreign)); // no signature: nothing happens
    EXPECT_TRUE(std::all_of(std::begin(foreign), std::end(foreign), [](uint8_t v) { return v == 0x5A; }));
    Decoded d = decode(fixture("gray.jpg"));
    ASSERT_EQ(d.result, JPEG_SUCCESS);
    d.img.release()->Free();
}

TEST(JpegDecodeRecord, ProcessorLevelSelectsAKernelSet) {
    const int level = JpegProcessorLevel();
    EXPECT_GE(level, 3); // every x86-64 processor has SSE2
    EXPECT_STREQ(JpegKernelSetName(2), "SSE");
    EXPECT_STREQ(JpegKernelSetName(3), "SSE2");
    EXPECT_STREQ(JpegKernelSetName(4), "SSE2");
    EXPECT_STREQ(JpegKernelSetName(1), "none");
    Bytes b = fixture("gray.jpg");
    EXPECT_EQ(decode(b, 1).result, JPEG_CPUNOTSUPPORTED);
}

// Without any DQT segment every quantisation value is 0: a flat mid-grey picture.
TEST(JpegDecodeRecord, NoQuantisationTablesGiveFlatGrey) {
    Bytes b = fixture("420.jpg");
    size_t dqt;
    while ((dqt = findMarker(b, 0xDB)) != std::string::npos) b.erase(b.begin() + dqt, b.begin() + segmentEnd(b, dqt));
    Decoded d = decode(b);
    ASSERT_EQ(d.result, JPEG_SUCCESS);
    for (int i = 0; i < 4 * int(d.img->scanlength) * d.img->height; ++i) ASSERT_EQ(d.img->pRGB[i], 128);
}

// A restart interval that the data does not honour: each interval's MCUs decode, the marker
// search skips the rest up to the next RSTn, and EOI ends the picture with the MCUs that were
// never reached left as zero bytes (the buffer is not cleared when allocated, so a picture
// decoded before leaves stale bytes for the decoder to clear).
TEST(JpegDecodeRecord, UnhonouredRestartIntervalLeavesZeroMcus) {
    ASSERT_EQ(decode(fixture("photo_1000x800.jpg")).result, JPEG_SUCCESS);
    Bytes b = fixture("restart_rows.jpg"); // 128 x 96 in 4:2:0: 8 x 6 MCUs, RST after each row
    const size_t dri = findMarker(b, 0xDD);
    ASSERT_NE(dri, std::string::npos);
    ASSERT_EQ(b[dri + 5], 8);
    b[dri + 5] = 4; // every interval now ends half way through its row
    Decoded d = decode(b);
    ASSERT_EQ(d.result, JPEG_SUCCESS);
    const size_t rowBytes = size_t(4) * d.img->scanlength;
    // Six intervals of four MCUs: the first three MCU rows; the rest was never reached.
    for (size_t i = 48 * rowBytes; i < 96 * rowBytes; ++i) ASSERT_EQ(d.img->pRGB[i], 0) << "byte " << i;
    bool anyNonZero = false;
    for (size_t i = 0; i < 48 * rowBytes; ++i) anyNonZero |= d.img->pRGB[i] != 0;
    EXPECT_TRUE(anyNonZero);
}

} // namespace
