// Lossless transforms against libjpeg-turbo's jpegtran: the codec's rotated, flipped,
// transposed and cropped coefficients must equal those of jpegtran's output, plus the
// round trips, brightness and contrast, and the cases that must leave the image untouched.
#include "Kestrel.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sys/wait.h>
#include <string>
#include <vector>

using namespace kestrel;
namespace fs = std::filesystem;

namespace {

// What a lossless transform must get right: geometry, sampling, tables and coefficients.
struct Coefficients {
    // The defaulted operator== compares every field, the restart interval included, so callers
    // zero fields they do not want compared.
    int32_t Width = 0, Height = 0, McuWidth = 0, McuHeight = 0, RestartInterval = 0;
    struct Component {
        int32_t H = 0, V = 0, Columns = 0, Rows = 0;
        std::vector<uint16_t> Quant; // zig-zag order
        std::vector<int16_t> Coef;
        bool operator==(const Component&) const = default;
    };
    std::vector<Component> Components;
    bool operator==(const Coefficients&) const = default;
};

// Copies the header geometry and, for each frame component, its sampling factors, block counts,
// quantisation table and coefficients. When the coder is not a block coder only the geometry is
// filled and Components stays empty.
Coefficients Snapshot(TksJpegImage& Image) {
    Coefficients C;
    TksJpegInfo& Info = Image.JpegInfo();
    C.Width = Info.FWidth, C.Height = Info.FHeight, C.McuWidth = Info.FMcuWidth, C.McuHeight = Info.FMcuHeight;
    C.RestartInterval = Info.FRestartInterval;
    auto* Coder = dynamic_cast<TksJpegBlockCoder*>(Image.Coder());
    if (Coder == nullptr) return C;
    for (int32_t i = 0; i < Info.FFrameCount; ++i) {
        TksJpegBlockMap& Map = *Coder->Maps()[i];
        const TksFrameComponent& Frame = *Info.FFrames[i];
        const TksQuantizationTable& Table = *Info.FQuantizationTables[Frame.FQTable];
        C.Components.push_back({Frame.FHorzSampling,
                                Frame.FVertSampling,
                                Map.HorzBlockCount(),
                                Map.VertBlockCount(),
                                {Table.FQuant.begin(), Table.FQuant.end()},
                                Map.FCoef});
    }
    return C;
}

// An image loaded from a file and decoded to coefficients, with its failure messages.
struct Loaded {
    // The failure handler is installed before LoadFromFile, so failures while loading are recorded
    // too. It captures this, so a Loaded must stay where it was built.
    TksJpegImage Image;
    std::vector<std::string> Fails;
    explicit Loaded(const fs::path& APath) {
        Image.SetOnDebugOut([this](TObject*, TksWarnStyle Style, const std::string& Text) {
            if (Style == wsFail) Fails.push_back(Text);
        });
        Image.LoadFromFile(APath.string());
        Image.LoadJpeg(jsFull, false);
    }
    TksLosslessOperation& Op() { return Image.GetLossless(); }
    bool HasDHT() { return Image.Markers().ByTag(mkDHT) != nullptr; }
};

// A nonzero exit status is a fatal failure; the ASSERT returns from Shell only, and the calling
// test goes on.
void Shell(const std::string& ACommand) {
    ASSERT_EQ(std::system(ACommand.c_str()), 0) << ACommand;
}

// Wraps a path in single quotes for the shell command line.
std::string Quote(const fs::path& APath) {
    return "'" + APath.string() + "'";
}

// The fixture, or (Restart) the fixture rewritten by jpegtran with a restart every MCU row.
fs::path Source(const testsupport::TempDir& ADir, const std::string& AName, bool ARestart) {
    // Without ARestart the fixture itself is used; otherwise jpegtran writes a copy with no extra
    // markers and a restart every MCU row into the temporary directory, named with an rst_ prefix.
    const fs::path Fixture = testsupport::fixturePath(AName);
    if (!ARestart) return Fixture;
    const fs::path Out = ADir.path() / ("rst_" + AName);
    Shell("jpegtran -copy none -restart 1 " + Quote(Fixture) + " > " + Quote(Out));
    return Out;
}

// Maps an operation name to the matching method; an unknown name records a failure.
void Apply(TksLosslessOperation& AOp, const std::string& AName) {
    if (AName == "rotate90")
        AOp.Rotate90();
    else if (AName == "rotate180")
        AOp.Rotate180();
    else if (AName == "rotate270")
        AOp.Rotate270();
    else if (AName == "fliph")
        AOp.FlipHorizontal();
    else if (AName == "flipv")
        AOp.FlipVertical();
    else if (AName == "transpose")
        AOp.Transpose();
    else
        FAIL() << AName;
}

struct Operation {
    const char* Name;
    const char* JpegtranArgs;
};
// Each operation name paired with the jpegtran arguments that do the same transform.
constexpr Operation kOperations[] = {
    {"rotate90", "-rotate 90"},    {"rotate180", "-rotate 180"}, {"rotate270", "-rotate 270"},
    {"fliph", "-flip horizontal"}, {"flipv", "-flip vertical"},  {"transpose", "-transpose"},
};

// MCU-multiple sizes, so that every block moves (jpegtran keeps partial edge blocks).
const char* const kFiles[] = {"420.jpg", "422.jpg", "444.jpg", "440.jpg", "gray.jpg", "progressive.jpg"};

// Every fixture, with and without row restarts, goes through every operation; ref.jpg is rewritten
// for each operation.
TEST(KestrelLossless, MatchesJpegtranOnEveryLayout) {
    testsupport::TempDir Dir;
    for (const char* File : kFiles)
        for (bool Restart : {false, true}) {
            const fs::path In = Source(Dir, File, Restart);
            for (const Operation& Op : kOperations) {
                SCOPED_TRACE(std::string(File) + (Restart ? " with restarts, " : ", ") + Op.Name);
                const fs::path Ref = Dir.path() / "ref.jpg";
                Shell(std::string("jpegtran -copy none ") + Op.JpegtranArgs + " " + Quote(In) + " > " + Quote(Ref));
                Loaded Ours(In);
                Apply(Ours.Op(), Op.Name);
                Loaded Theirs(Ref);
                Coefficients Got = Snapshot(Ours.Image), Want = Snapshot(Theirs.Image);
                // Restart intervals are zeroed on both sides before the comparison.
                Got.RestartInterval = Want.RestartInterval = 0; // jpegtran drops it without -restart
                // The streamed message is evaluated only when the expectation fails, that is when
                // Fails has an entry, so front() is not called on an empty list.
                EXPECT_TRUE(Ours.Fails.empty()) << Ours.Fails.front();
                EXPECT_FALSE(Got.Components.empty());
                EXPECT_TRUE(Got == Want);
            }
        }
}

// Applying each operation its cycle count of times (2 for a half turn, flip or transpose, 4 for a
// quarter turn) must give back every coefficient, filler blocks of the odd-sized fixtures
// included.
TEST(KestrelLossless, RoundTripsRestoreTheCoefficients) {
    struct Case {
        const char* Op;
        int Times;
    };
    for (const char* File : {"420.jpg", "422.jpg", "odd_101x75.jpg", "odd_gray_101x75.jpg"})
        for (Case C : {Case{"rotate180", 2}, Case{"rotate90", 4}, Case{"rotate270", 4}, Case{"transpose", 2},
                       Case{"fliph", 2}, Case{"flipv", 2}}) {
            SCOPED_TRACE(std::string(File) + " " + C.Op);
            Loaded L(testsupport::fixturePath(File));
            const Coefficients Before = Snapshot(L.Image);
            for (int i = 0; i < C.Times; ++i) Apply(L.Op(), C.Op);
            EXPECT_TRUE(Snapshot(L.Image) == Before);
        }
}

// Touch must leave the coefficients as they are, produce a file no larger than the input, and
// decode in libjpeg-turbo to exactly the reference pixels.
TEST(KestrelLossless, TouchKeepsTheCoefficientsInASmallerFile) {
    for (const char* File : {"420.jpg", "gray.jpg", "restart_mcus.jpg", "markers.jpg"}) {
        SCOPED_TRACE(File);
        const fs::path In = testsupport::fixturePath(File);
        Loaded L(In);
        const Coefficients Before = Snapshot(L.Image);
        L.Op().Touch();
        EXPECT_TRUE(Snapshot(L.Image) == Before);
        TMemoryStream Out;
        L.Image.SaveToStream(Out);
        EXPECT_LE(Out.Size(), static_cast<int64_t>(fs::file_size(In)));
        // libjpeg-turbo reads the result as the same picture.
        testsupport::TempDir Dir;
        testsupport::writeFile(Dir.path() / "touched.jpg",
                               std::vector<uint8_t>(Out.Memory(), Out.Memory() + Out.Size()));
        const testsupport::Picture Want = testsupport::referenceDecode(In);
        EXPECT_EQ(testsupport::maxDifference(testsupport::referenceDecode(Dir.path() / "touched.jpg"), Want), 0);
    }
}

TEST(KestrelLossless, TransposeSwapsSamplingAndKeepsRowRestarts) {
    // 128 x 96 with luma sampled 2 x 1: a 16 x 8 MCU, which becomes 8 x 16 with the sampling
    // swapped.
    Loaded L(testsupport::fixturePath("422.jpg")); // 128 x 96, luma 2 x 1
    L.Op().Transpose();
    const Coefficients C = Snapshot(L.Image);
    EXPECT_EQ(C.Components[0].H, 1);
    EXPECT_EQ(C.Components[0].V, 2);
    EXPECT_EQ(C.Width, 96);
    EXPECT_EQ(C.Height, 128);
    EXPECT_EQ(C.McuWidth, 8);
    EXPECT_EQ(C.McuHeight, 16);

    // A restart every MCU row (8 MCUs of 16 pixels across 128) follows the transposition.
    Loaded R(testsupport::fixturePath("restart_rows.jpg"));
    ASSERT_EQ(R.Image.JpegInfo().FRestartInterval, 8);
    R.Op().Transpose();
    // The interval follows the MCU row length: the transposed picture is 96 wide, 6 MCUs of 16
    // pixels, so one row is 6 MCUs.
    EXPECT_EQ(R.Image.JpegInfo().FRestartInterval, 6);
    EXPECT_EQ(R.Image.JpegInfo().FHorzMcuCount, 6);
}

TEST(KestrelLossless, FillerBlocksOfOddSizesMoveToTheNewLeftEdge) {
    // 101 x 75 in 4:2:0: the last block row holds the filler below row 75.
    Loaded L(testsupport::fixturePath("odd_101x75.jpg"));
    const Coefficients Old = Snapshot(L.Image);
    // After a clockwise quarter turn, new block (0, y) is old block (column y, last row);
    // multiplying a block index by 64 picks its DC coefficient.
    L.Op().Rotate90();
    const Coefficients New = Snapshot(L.Image);
    EXPECT_EQ(New.Width, 75);
    EXPECT_EQ(New.Height, 101);
    const auto& O = Old.Components[0];
    const auto& N = New.Components[0];
    ASSERT_EQ(N.Columns, O.Rows);
    ASSERT_EQ(N.Rows, O.Columns);
    // New column 0 is the old bottom block row; its DC values come from there.
    for (int32_t y = 0; y < N.Rows; ++y)
        EXPECT_EQ(N.Coef[static_cast<size_t>(y * N.Columns) * 64],
                  O.Coef[static_cast<size_t>((O.Rows - 1) * O.Columns + y) * 64]);
}

TEST(KestrelLossless, CropMatchesJpegtranAndSnapsLeftAndTop) {
    testsupport::TempDir Dir;
    const fs::path In = testsupport::fixturePath("420.jpg");
    struct Case {
        // Crop takes the rectangle by reference and writes back the snapped left and top.
        int32_t L, T, R, B;   // requested
        int32_t WantL, WantT; // after snapping to the 16-pixel MCU grid
        const char* Jpegtran; // the same rectangle in jpegtran's notation
    };
    // Right and bottom edges on the MCU grid: past a partial edge jpegtran writes filler
    // blocks of its own.
    for (Case C : {Case{16, 32, 112, 80, 16, 32, "96x48+16+32"}, Case{10, 10, 112, 80, 0, 0, "102x70+10+10"},
                   Case{-5, 0, 500, 96, 0, 0, "128x96+0+0"}}) {
        SCOPED_TRACE(C.Jpegtran);
        Loaded L(In);
        int32_t Left = C.L, Top = C.T, Right = C.R, Bottom = C.B;
        L.Op().Crop(Left, Top, Right, Bottom);
        EXPECT_EQ(Left, C.WantL);
        EXPECT_EQ(Top, C.WantT);
        const fs::path Ref = Dir.path() / "crop.jpg";
        Shell(std::string("jpegtran -copy none -crop ") + C.Jpegtran + " " + Quote(In) + " > " + Quote(Ref));
        Loaded Theirs(Ref);
        EXPECT_TRUE(Snapshot(L.Image) == Snapshot(Theirs.Image));
    }
}

TEST(KestrelLossless, OperationsThatCannotRunLeaveTheImageDecodable) {
    // An empty crop, and a frame the codec has no coder for (SOF3), change nothing: the Huffman
    // tables stay and the geometry is not swapped.
    {
        Loaded L(testsupport::fixturePath("420.jpg"));
        const Coefficients Before = Snapshot(L.Image);
        // Right lies left of Left, so the crop is empty.
        int32_t Left = 50, Top = 50, Right = 40, Bottom = 90;
        L.Op().Crop(Left, Top, Right, Bottom);
        EXPECT_TRUE(L.HasDHT());
        EXPECT_TRUE(Snapshot(L.Image) == Before);
    }
    {
        std::vector<uint8_t> Bytes = testsupport::readFile(testsupport::fixturePath("gray.jpg"));
        // Only the first FF C0 pair is changed to SOF3, so the file claims a lossless frame.
        for (size_t i = 0; i + 1 < Bytes.size(); ++i)
            if (Bytes[i] == 0xFF && Bytes[i + 1] == mkSOF0) {
                Bytes[i + 1] = mkSOF3;
                break;
            }
        testsupport::TempDir Dir;
        testsupport::writeFile(Dir.path() / "sof3.jpg", Bytes);
        Loaded L(Dir.path() / "sof3.jpg");
        const int32_t Width = L.Image.JpegInfo().FWidth, Height = L.Image.JpegInfo().FHeight;
        L.Op().Rotate90();
        EXPECT_TRUE(L.HasDHT());
        EXPECT_EQ(L.Image.JpegInfo().FWidth, Width);
        EXPECT_EQ(L.Image.JpegInfo().FHeight, Height);
        // The refused rotation reports that no DCT coefficients exist.
        EXPECT_NE(std::find(L.Fails.begin(), L.Fails.end(), "No DCT coefficients available (compress first)"),
                  L.Fails.end());
    }
    {
        // Coefficients of a reduced scale are decoded again at full size first.
        Loaded L(testsupport::fixturePath("420.jpg"));
        const Coefficients Full = Snapshot(L.Image);
        // Decodes at one eighth scale, so the rotations must first decode the coefficients again
        // at full size.
        L.Image.LoadJpeg(jsDiv8, false);
        L.Op().Rotate180();
        L.Op().Rotate180();
        EXPECT_TRUE(Snapshot(L.Image) == Full);
    }
}

// The luma DC values of a decoded image.
std::vector<int16_t> LumaDC(TksJpegImage& AImage) {
    const Coefficients C = Snapshot(AImage);
    std::vector<int16_t> DC;
    for (size_t b = 0; b < C.Components[0].Coef.size(); b += 64) DC.push_back(C.Components[0].Coef[b]);
    return DC;
}

TEST(KestrelLossless, BrightnessAndContrastWorkFromTheBackup) {
    testsupport::TempDir Dir;
    // At quality 50 the luma DC quantiser is 16; a DC step is 16 / 8 = 2 brightness levels, so
    // brightness 10 adds 5 to each luma DC.
    const fs::path In = Dir.path() / "q50.jpg"; // quality 50: DC quantiser 16
    Shell("cjpeg -quality 50 " + Quote(testsupport::fixturePath("420.ppm")) + " > " + Quote(In));
    Loaded L(In);
    ASSERT_EQ(L.Image.JpegInfo().FQuantizationTables[0]->FQuant[0], 16);
    const Coefficients Original = Snapshot(L.Image);
    const std::vector<int16_t> DC = LumaDC(L.Image);

    // Each call starts again from the stored coefficients, so the second call of 10 still gives
    // +5, not +10.
    for (int Repeat = 0; Repeat < 2; ++Repeat) { // a second call does not add up
        L.Op().AdjustBrightness(10);
        const std::vector<int16_t> Now = LumaDC(L.Image);
        for (size_t i = 0; i < DC.size(); ++i) ASSERT_EQ(Now[i], DC[i] + 5) << i;
    }
    const Coefficients Bright = Snapshot(L.Image);
    EXPECT_EQ(Bright.Components[1].Coef, Original.Components[1].Coef); // chroma untouched

    // Brightness 0 with contrast 1.0 gives back the original coefficients exactly.
    L.Op().AdjustBrightnessContrast(0, 1.0);
    EXPECT_TRUE(Snapshot(L.Image) == Original);

    L.Op().AdjustBrightnessContrast(0, 2.0);
    const Coefficients Contrast = Snapshot(L.Image);
    // Contrast 2.0 doubles every coefficient of the first four luma blocks, clamped to -1024 to
    // 1023.
    for (size_t k = 0; k < 64 * 4; ++k)
        EXPECT_EQ(Contrast.Components[0].Coef[k], std::clamp(Original.Components[0].Coef[k] * 2, -1024, 1023));
    // After a contrast change, brightness keeps that contrast.
    L.Op().AdjustBrightness(0);
    EXPECT_TRUE(Snapshot(L.Image) == Contrast);
}

TEST(KestrelLossless, AdjustmentsStayInRangeAndRefuseBadValues) {
    Loaded L(testsupport::fixturePath("420.jpg"));
    const Coefficients Original = Snapshot(L.Image);
    // A huge brightness saturates every luma DC at 1023.
    L.Op().AdjustBrightness(1e9);
    for (int16_t V : LumaDC(L.Image)) EXPECT_EQ(V, 1023);
    // A huge negative contrast keeps every coefficient at -1024 or above.
    L.Op().AdjustBrightnessContrast(0, -1e9);
    const Coefficients Scaled = Snapshot(L.Image);
    for (int16_t V : Scaled.Components[0].Coef) EXPECT_GE(V, -1024);

    // Not-a-number and a DC quantiser of 0 leave the coefficients (and tables) alone.
    Loaded N(testsupport::fixturePath("420.jpg"));
    // Not-a-number is refused: the Huffman tables stay and the coefficients are unchanged.
    N.Op().AdjustBrightnessContrast(0, std::nan(""));
    EXPECT_TRUE(N.HasDHT());
    EXPECT_TRUE(Snapshot(N.Image) == Original);
    // With a DC quantiser of 0, brightness leaves the luma coefficients unchanged.
    N.Image.JpegInfo().FQuantizationTables[0]->FQuant[0] = 0;
    N.Op().AdjustBrightness(10);
    EXPECT_EQ(Snapshot(N.Image).Components[0].Coef, Original.Components[0].Coef);
}

// The kestrel tool's transform command, run as a user runs it; exit status.
int Tool(const std::string& AArgs, const fs::path& ADir) {
    // Runs the tool from ADir with DISPLAY unset; stdout is discarded and stderr goes to
    // stderr.txt in that directory. KESTREL_TOOL is pasted in as a string literal.
    const std::string Command =
        "cd " + Quote(ADir) + " && env -u DISPLAY '" KESTREL_TOOL "' transform " + AArgs + " >/dev/null 2>stderr.txt";
    const int Raw = std::system(Command.c_str());
    // The exit code, or -1 when the process did not exit normally.
    return WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
}

TEST(KestrelTransformTool, MatchesJpegtranAndNeverLeavesAPartialFile) {
    testsupport::TempDir Dir;
    const fs::path In = testsupport::fixturePath("420.jpg");
    struct Case {
        const char* Ours;
        const char* Jpegtran;
    };
    // The successful runs must produce the same coefficients as jpegtran; out.jpg is removed after
    // each so that the failure checks start without it.
    for (Case C : {Case{"--crop 96x48+16+32", "-crop 96x48+16+32"}, Case{"--crop 102x70+10+10", "-crop 102x70+10+10"},
                   Case{"--rotate 270", "-rotate 270"}, Case{"--flip v", "-flip vertical"}}) {
        SCOPED_TRACE(C.Ours);
        ASSERT_EQ(Tool(Quote(In) + " out.jpg " + C.Ours, Dir.path()), 0);
        Shell(std::string("jpegtran -copy none ") + C.Jpegtran + " " + Quote(In) + " > " +
              Quote(Dir.path() / "ref.jpg"));
        Loaded Ours(Dir.path() / "out.jpg"), Theirs(Dir.path() / "ref.jpg");
        EXPECT_TRUE(Snapshot(Ours.Image) == Snapshot(Theirs.Image));
        fs::remove(Dir.path() / "out.jpg");
    }
    // A truncated file: SOI followed by a cut-off frame header.
    testsupport::writeFile(Dir.path() / "junk.jpg", {0xFF, 0xD8, 0xFF, 0xC0, 0x00});
    struct Failure {
        std::string Args;
        int Status;
    };
    // Status 2 for a missing operation, an unsupported angle, two operations at once, a zero-width
    // crop or a NaN brightness; status 1 for a crop outside the picture and for an unreadable or
    // missing input. No failure may leave out.jpg behind.
    for (const Failure& F :
         {Failure{Quote(In) + " out.jpg", 2}, Failure{Quote(In) + " out.jpg --rotate 45", 2},
          Failure{Quote(In) + " out.jpg --rotate 90 --touch", 2}, Failure{Quote(In) + " out.jpg --crop 10x10+500+0", 1},
          Failure{Quote(In) + " out.jpg --crop 0x10+0+0", 2}, Failure{Quote(In) + " out.jpg --brightness nan", 2},
          Failure{"junk.jpg out.jpg --touch", 1}, Failure{"missing.jpg out.jpg --touch", 1}}) {
        SCOPED_TRACE(F.Args);
        EXPECT_EQ(Tool(F.Args, Dir.path()), F.Status);
        EXPECT_FALSE(fs::exists(Dir.path() / "out.jpg"));
    }
    // --help exits with status 0.
    EXPECT_EQ(Tool("--help", Dir.path()), 0);
}

} // namespace
