// kestrel encode: a PPM, PGM or PNG picture to a baseline JPEG file, whole (with optimised
// Huffman tables) or strip by strip (standard tables, memory independent of the height).
#include "Commands.h"

#include "Kestrel.h"

#include <QImage>
#include <QString>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <iostream>
#include <memory>

using namespace kestrel;

namespace kestreltool {

namespace {

// The picture as the codec's cells (grey, or blue-green-red), top-down and unpadded.
struct Cells {
    // CellStride is 1 for grey or 3 for colour. Data holds Width * CellStride bytes per row with
    // no padding.
    int Width = 0, Height = 0, CellStride = 0;
    std::vector<uint8_t> Data;
};

Cells ReadPicture(const std::string& APath) {
    Cells Result;
    // The file is opened once up front, so a missing or unreadable file reports the system's error
    // text before any format check.
    if (std::FILE* File = std::fopen(APath.c_str(), "rb"))
        std::fclose(File);
    else
        throw ToolError("cannot open " + APath + ": " + std::strerror(errno));
    if (LooksLikePnm(APath)) {
        PnmReader Reader(APath);
        Result.Width = Reader.Width();
        Result.Height = Reader.Height();
        Result.CellStride = Reader.Channels();
        Result.Data.resize(static_cast<size_t>(Result.Width) * Result.Height * Result.CellStride);
        // The row stride is exactly Width * Channels, matching the unpadded layout in Cells.
        Reader.ReadRows(Result.Data.data(), int64_t{Result.Width} * Result.CellStride, Result.Height);
        return Result;
    }
    QImage Picture;
    if (!Picture.load(QString::fromStdString(APath)))
        throw ToolError("cannot read " + APath + ": not a PPM, PGM or PNG picture, or damaged");
    // A JPEG frame header stores width and height in 16 bits.
    if (Picture.width() > 65535 || Picture.height() > 65535)
        throw ToolError(APath + ": picture larger than 65535 pixels");
    // Pictures without colour stay grey; alpha is dropped (JPEG holds none).
    Picture = Picture.convertToFormat(Picture.allGray() ? QImage::Format_Grayscale8 : QImage::Format_BGR888);
    Result.Width = Picture.width();
    Result.Height = Picture.height();
    // After the conversion the format can only be Grayscale8 or BGR888.
    Result.CellStride = Picture.format() == QImage::Format_Grayscale8 ? 1 : 3;
    const size_t Row = static_cast<size_t>(Result.Width) * Result.CellStride;
    Result.Data.resize(Row * Result.Height);
    // Each row is copied separately because QImage scanlines may carry padding at their ends.
    for (int y = 0; y < Result.Height; ++y) std::copy_n(Picture.constScanLine(y), Row, Result.Data.data() + Row * y);
    return Result;
}

// Stored colour space and bitmap colour space for a picture of ACellStride bytes per pixel.
void SetColourSpaces(TksJpegImage& AImage, int ACellStride, bool AGray) {
    // The bitmap's colour space follows the cell size, so a one-byte picture is always read as
    // grey, whether or not --gray is given.
    AImage.SetBitmapCS(ACellStride == 1 ? jcGray : jcRGB);
    // A colour picture stored as grey goes through the luminance transform.
    if (AGray && ACellStride != 1) AImage.SetStoredCS(jcGray);
}

int Run(const std::vector<std::string>& AArgs) {
    const ParsedArgs Args = ParseArgs(
        AArgs, {{"--quality", true}, {"--gray", false}, {"--strips", false}, {"--restart", true}, {"--verbose", false}},
        2, 2);
    const std::string& In = Args.Positional[0];
    const std::string& Out = Args.Positional[1];
    // The option is limited to 1..100 and defaults to 75. The restart interval below is limited to
    // 0..65535.
    const int Quality = Args.IntOption("--quality", 1, 100, 75);
    const int Restart = Args.IntOption("--restart", 0, 65535, 0);
    const bool Verbose = Args.Has("--verbose");

    TksJpegImage Image;
    std::string Failure;
    CollectCodecMessages(Image, wsWarn, Verbose, Failure);
    Image.SaveOptions().SetQuality(Quality);
    Image.SaveOptions().SetRestartInterval(Restart);

    if (Args.Has("--strips")) {
        if (!LooksLikePnm(In)) throw ToolError("--strips reads PPM or PGM pictures only");
        PnmReader Reader(In);
        SetColourSpaces(Image, Reader.Channels(), Args.Has("--gray"));
        std::vector<uint8_t> Strip;
        // In strip mode the codec asks for a map per strip. Each request gets a zeroed, unpadded
        // buffer sized to that request, and the buffer is reused between requests. Returning
        // nullptr hands no bitmap object back.
        Image.SetOnCreateMap([&](TksMapIterator& It) -> void* {
            Strip.assign(static_cast<size_t>(It.Width()) * It.Height() * It.CellStride(), 0);
            It.SetScanStride(It.Width() * It.CellStride());
            It.SetMap(Strip.data());
            return nullptr;
        });
        const bool Progress = ::isatty(STDERR_FILENO) != 0;
        // Rows come from the reader in the order strips are requested; ATop serves only the
        // progress display. Progress prints on every 64th strip: with 16-row strips, ATop 1024 is
        // strip 64, and in a 2048-row picture that shows 50 %.
        Image.SetOnProvideStrip([&](TObject*, int32_t, int32_t ATop, TksMapIterator& It) {
            Reader.ReadRows(It.Map(), It.ScanStride(), It.Height());
            if (Progress && (ATop / It.Height()) % 64 == 0)
                std::cerr << "\rkestrel encode: " << (int64_t{ATop} * 100 / Reader.Height()) << " %" << std::flush;
        });
        Image.SaveBitmapStripByStrip(Reader.Width(), Reader.Height());
        // Spaces overwrite the progress text, so the terminal line ends up blank.
        if (Progress) std::cerr << "\r                      \r";
    } else {
        Cells Picture = ReadPicture(In);
        SetColourSpaces(Image, Picture.CellStride, Args.Has("--gray"));
        TksMapIterator It;
        It.SetWidth(Picture.Width);
        It.SetHeight(Picture.Height);
        It.SetCellStride(Picture.CellStride);
        // The map describes Picture.Data exactly, top-down and unpadded, with 8 bits per byte of
        // cell.
        It.SetScanStride(Picture.Width * Picture.CellStride);
        It.SetBitCount(8 * Picture.CellStride);
        It.SetMap(Picture.Data.data());
        // Compress only codes the pixels; SaveJpeg is what writes the JPEG data that is saved
        // next.
        Image.Compress(&It);
        Image.SaveJpeg();
    }
    SaveJpegFile(Image, Failure, "encoding failed", Out);
    return 0;
}

} // namespace

// Name, one-line summary with the options, full help text, and the handler.
const Command cEncodeCommand{
    "encode",
    "encode IN.ppm|.pgm|.png OUT.jpg [--quality Q] [--gray] [--strips] [--restart N]\n      picture to baseline JPEG "
    "file",
    "usage: kestrel encode IN OUT.jpg [options]\n"
    "\n"
    "Writes a baseline JPEG file from a binary PPM or PGM picture or a PNG picture: colour\n"
    "pictures as YCbCr with 4:2:0 sampling and a JFIF marker, grey ones with one component.\n"
    "Huffman tables are optimised for the picture unless --strips is given.\n"
    "\n"
    "options:\n"
    "  --quality Q        quality 1..100 (default 75), scaling the standard quantisation tables\n"
    "  --gray             store a colour picture as grey\n"
    "  --strips           read and encode one MCU row at a time (PPM and PGM only): memory\n"
    "                     stays small for any height; standard Huffman tables\n"
    "  --restart N        a restart marker every N MCUs (default 0: none)\n"
    "  --verbose          print the codec's messages\n",
    Run};

} // namespace kestreltool
