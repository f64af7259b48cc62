// The kestrel tool as a user runs it: round trips through its sub-commands, and failures
// that print one line, exit non-zero and leave no output file.
#include "SyntheticPicture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The tool's exit status and everything it wrote to standard error.
struct ToolRun {
    int Status;
    std::string Err;
};

// The shell first changes into ADir, so relative file names in AArgs resolve there; standard
// output is discarded and standard error goes to stderr.txt in ADir, which is then read back; the
// status is -1 when the process did not exit normally.
ToolRun Tool(const std::string& AArgs, const std::filesystem::path& ADir) {
    const auto Err = ADir / "stderr.txt";
    const std::string Command = "cd '" + ADir.string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY '" KESTREL_TOOL "' " +
                                AArgs + " >/dev/null 2>'" + Err.string() + "'";
    const int Raw = std::system(Command.c_str());
    std::ifstream File(Err);
    std::stringstream Text;
    Text << File.rdbuf();
    return {WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1, Text.str()};
}

} // namespace

TEST(KestrelTool, EncodeDecodeInfoRoundTrip) {
    testsupport::TempDir Dir;
    const int W = 77, H = 45;
    synthetic::writePnm(Dir.path() / "in.ppm", W, H, 3, synthetic::picture(W, H, 3, 3));
    // Mode is appended to the encode command; under "--gray" one channel is expected and the
    // reference decode's last option follows the same choice.
    for (const std::string Mode : {"", "--strips --restart 2", "--gray"}) {
        SCOPED_TRACE(Mode);
        EXPECT_EQ(Tool("encode in.ppm out.jpg --quality 90 " + Mode, Dir.path()).Status, 0);
        EXPECT_EQ(Tool("decode out.jpg out.pnm", Dir.path()).Status, 0);
        const testsupport::Picture Ours = testsupport::readPnm(Dir.path() / "out.pnm");
        const testsupport::Picture Ref =
            testsupport::referenceDecode(Dir.path() / "out.jpg", {true, false, 1, Mode == "--gray"});
        EXPECT_EQ(Ours.channels, Mode == "--gray" ? 1 : 3);
        // The tool's decode must stay within 40 dB PSNR of the reference decoder's reading of the
        // same file.
        EXPECT_GE(testsupport::psnr(Ours, Ref), 40);
        EXPECT_EQ(Tool("info out.jpg", Dir.path()).Status, 0);
    }
}

TEST(KestrelTool, FailuresAreOneLineAndLeaveNoFile) {
    testsupport::TempDir Dir;
    synthetic::writePnm(Dir.path() / "in.ppm", 16, 16, 3, synthetic::picture(16, 16, 3, 1));
    // The header claims a 99x99 picture but only three pixel bytes follow.
    testsupport::writeFile(Dir.path() / "cut.ppm",
                           {'P', '6', ' ', '9', '9', ' ', '9', '9', ' ', '2', '5', '5', '\n', 1, 2, 3});
    // SOI followed by a SOF0 marker that is cut off inside its length word.
    testsupport::writeFile(Dir.path() / "junk.jpg", {0xFF, 0xD8, 0xFF, 0xC0, 0x00});
    struct Case {
        std::string Args;
        int Status;
    };
    // Status 1 is expected for inputs or outputs that are missing, cut short or unwritable, and 2
    // for bad options, missing arguments or an unknown sub-command.
    const Case Cases[] = {
        {"encode missing.ppm out.jpg", 1},
        {"encode cut.ppm out.jpg", 1},
        {"encode cut.ppm out.jpg --strips", 1},
        {"encode in.ppm out.jpg --quality 101", 2},
        {"encode in.ppm out.jpg --bogus", 2},
        {"encode in.ppm", 2},
        {"decode junk.jpg out.jpg", 1},
        {"info junk.jpg", 1},
        {"frobnicate", 2},
        {"encode in.ppm nodir/out.jpg", 1},
    };
    for (const Case& C : Cases) {
        const ToolRun R = Tool(C.Args, Dir.path());
        EXPECT_EQ(R.Status, C.Status) << C.Args;
        // The message must be exactly one line: one newline in the whole of standard error.
        EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << C.Args << ": " << R.Err;
        EXPECT_FALSE(std::filesystem::exists(Dir.path() / "out.jpg")) << C.Args;
    }
    // Nothing but the inputs and the captured message is left behind.
    int Files = 0;
    for ([[maybe_unused]] const auto& Entry : std::filesystem::directory_iterator(Dir.path())) ++Files;
    // Four entries: in.ppm, cut.ppm, junk.jpg and the stderr.txt that Tool itself writes.
    EXPECT_EQ(Files, 4);
    EXPECT_EQ(Tool("--help", Dir.path()).Status, 0);
    EXPECT_EQ(Tool("encode --help", Dir.path()).Status, 0);
}
