// kestrel transform: rotations, flips, transposition, cropping and brightness/contrast
// changes done on the coefficients (no further loss), written with optimised Huffman tables.
#include "Commands.h"

#include "Kestrel.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>

using namespace kestrel;

namespace kestreltool {

namespace {

// A finite number, or UsageError naming the option.
double NumberOption(const ParsedArgs& AArgs, const std::string& AName, double ADefault) {
    // An absent option yields ADefault, so brightness 0 and contrast 1 leave the picture unchanged
    // when only one of the two is given.
    const auto It = AArgs.Options.find(AName);
    if (It == AArgs.Options.end()) return ADefault;
    char* End = nullptr;
    errno = 0;
    // errno is cleared first so that a range error from strtod cannot be confused with a stale
    // value.
    const double Value = std::strtod(It->second.c_str(), &End);
    // Empty text, trailing characters such as '1.5x', out-of-range values, infinities and NaN are
    // all refused; '--contrast 1.2' gives 1.2.
    if (It->second.empty() || *End != '\0' || errno != 0 || !std::isfinite(Value))
        throw UsageError(AName + " takes a number, not '" + It->second + "'");
    return Value;
}

struct Rectangle {
    int64_t W = 0, H = 0, X = 0, Y = 0;
};

// jpegtran's notation WxH+X+Y, all whole numbers, W and H positive.
Rectangle ParseCrop(const std::string& AText) {
    Rectangle R;
    const char* P = AText.c_str();
    // Insists on a leading digit, since strtoll on its own would accept a sign or leading white
    // space; each number is capped at 262140 (65535 * 4).
    const auto Number = [&P](int64_t& AValue) {
        if (*P < '0' || *P > '9') return false;
        char* End = nullptr;
        errno = 0;
        const long long Value = std::strtoll(P, &End, 10);
        if (errno != 0 || Value > 65535 * 4) return false;
        AValue = Value;
        P = End;
        return true;
    };
    // Short-circuit evaluation makes each comma expression step past a separator only after the
    // previous part matched. '640x480+16+8' gives W 640, H 480, X 16, Y 8; '640x480' fails at the
    // missing '+', and '0x480+0+0' fails on W > 0.
    const bool Ok = Number(R.W) && (*P == 'x' || *P == 'X') && (++P, Number(R.H)) && *P == '+' && (++P, Number(R.X)) &&
                    *P == '+' && (++P, Number(R.Y)) && *P == '\0' && R.W > 0 && R.H > 0;
    if (!Ok) throw UsageError("--crop takes WxH+X+Y (whole numbers, W and H above 0), not '" + AText + "'");
    return R;
}

int Run(const std::vector<std::string>& AArgs) {
    const ParsedArgs Args = ParseArgs(AArgs,
                                      {{"--rotate", true},
                                       {"--flip", true},
                                       {"--transpose", false},
                                       {"--crop", true},
                                       {"--brightness", true},
                                       {"--contrast", true},
                                       {"--touch", false},
                                       {"--verbose", false}},
                                      2, 2);
    const std::string& In = Args.Positional[0];
    const std::string& Out = Args.Positional[1];
    // One operation per call; brightness and contrast together count as one.
    const bool Adjust = Args.Has("--brightness") || Args.Has("--contrast");
    // Summing the bools counts the operation options present; '--rotate 90 --crop 10x10+0+0' gives
    // 2 and is refused.
    const int Operations = Args.Has("--rotate") + Args.Has("--flip") + Args.Has("--transpose") + Args.Has("--crop") +
                           Args.Has("--touch") + Adjust;
    if (Operations != 1) throw UsageError(Operations == 0 ? "no operation given" : "give one operation per call");
    int Rotate = 0;
    if (Args.Has("--rotate")) {
        // IntOption bounds the value to 90..270 and the modulo check then leaves only 90, 180 and
        // 270; 135 passes the range and is refused here.
        Rotate = Args.IntOption("--rotate", 90, 270, 0);
        if (Rotate % 90 != 0) throw UsageError("--rotate takes 90, 180 or 270");
    }
    // Options.at cannot throw here because Has was checked first.
    const std::string Flip = Args.Has("--flip") ? Args.Options.at("--flip") : "";
    if (Args.Has("--flip") && Flip != "h" && Flip != "v" && Flip != "horizontal" && Flip != "vertical")
        throw UsageError("--flip takes h or v");
    // Crop syntax is checked before the input is read, so a malformed rectangle fails without any
    // decoding.
    const Rectangle Crop = Args.Has("--crop") ? ParseCrop(Args.Options.at("--crop")) : Rectangle{};
    const double Brightness = NumberOption(Args, "--brightness", 0);
    const double Contrast = NumberOption(Args, "--contrast", 1);

    TksJpegImage Image;
    std::string Failure;
    const bool Verbose = Args.Has("--verbose");
    // Messages at wsFail or above land in Failure, which SaveJpegFile turns into a ToolError
    // instead of writing the output.
    CollectCodecMessages(Image, wsFail, Verbose, Failure);
    Image.LoadFromFile(In);
    // An input with no frame is refused before any operation runs.
    if (Image.JpegInfo().FFrameCount == 0) throw ToolError(In + ": no JPEG frame found");
    TksLosslessOperation& Op = Image.GetLossless();
    // The count check above leaves exactly one operation option set, so the chain picks that one;
    // the final else is reached only by --crop.
    if (Rotate == 90)
        Op.Rotate90();
    else if (Rotate == 180)
        Op.Rotate180();
    else if (Rotate == 270)
        Op.Rotate270();
    else if (Flip == "h" || Flip == "horizontal")
        Op.FlipHorizontal();
    else if (!Flip.empty())
        Op.FlipVertical();
    else if (Args.Has("--transpose"))
        Op.Transpose();
    else if (Args.Has("--touch"))
        Op.Touch();
    else if (Adjust)
        Op.AdjustBrightnessContrast(Brightness, Contrast);
    else {
        // Only the top-left corner is checked against the picture; a width or height running past
        // the right or bottom edge is passed on to Op.Crop as it stands.
        if (Crop.X >= Image.GetImageWidth() || Crop.Y >= Image.GetImageHeight())
            throw ToolError("the crop region lies outside the " + std::to_string(Image.GetImageWidth()) + "x" +
                            std::to_string(Image.GetImageHeight()) + " picture");
        int32_t Left = static_cast<int32_t>(Crop.X), Top = static_cast<int32_t>(Crop.Y);
        // Crop takes edges, not a size: '640x480+16+8' becomes Left 16, Top 8, Right 656, Bottom
        // 488. With each number capped at 262140 the sums fit in int32_t.
        int32_t Right = static_cast<int32_t>(Crop.X + Crop.W), Bottom = static_cast<int32_t>(Crop.Y + Crop.H);
        Op.Crop(Left, Top, Right, Bottom);
    }
    // Raises the first collected failure if the codec reported one; otherwise the output appears
    // whole or not at all.
    SaveJpegFile(Image, Failure, "transform failed", Out);
    return 0;
}

} // namespace

const Command cTransformCommand{
    "transform",
    "transform IN.jpg OUT.jpg --rotate 90|180|270 | --flip h|v | --transpose | --crop WxH+X+Y |\n"
    "          --brightness B [--contrast C] | --touch\n"
    "      lossless rotation, flip, transposition, crop or brightness/contrast",
    "usage: kestrel transform IN.jpg OUT.jpg OPERATION [--verbose]\n"
    "\n"
    "Changes a JPEG file on its DCT coefficients, so that no further quality is lost, and\n"
    "writes it as baseline JPEG with optimised Huffman tables. One operation per call:\n"
    "  --rotate 90|180|270   turn clockwise\n"
    "  --flip h|v            mirror left-right (h) or top-bottom (v)\n"
    "  --transpose           mirror about the top-left to bottom-right diagonal\n"
    "  --crop WxH+X+Y        keep W x H pixels from X,Y; the left and top edges move left and up\n"
    "                        to the MCU grid (8 or 16 pixels), the right and bottom edges stay\n"
    "  --brightness B        add B to every pixel's intensity (DC coefficients)\n"
    "  --contrast C          multiply the intensity's contrast by C (with or without --brightness)\n"
    "  --touch               rewrite unchanged, with optimised tables\n"
    "Where the picture's size is not a multiple of the MCU size, rotations and flips move the\n"
    "partial edge blocks with the rest, so the filler beyond the old right or bottom edge can\n"
    "show at the new left or top edge. Progressive input is written as baseline.\n"
    "  --verbose             print the codec's messages\n",
    Run};

} // namespace kestreltool
