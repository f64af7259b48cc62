// kestrel info: what a JPEG file holds (frame, components, sampling, tables, markers), as
// the codec's reading of its markers reports it, without decoding the picture.
#include "Commands.h"

#include "Kestrel.h"

#include <iostream>

using namespace kestrel;

namespace kestreltool {

namespace {

int Run(const std::vector<std::string>& AArgs) {
    // Takes no options and exactly one positional argument, the JPEG file; ParseArgs raises
    // UsageError for anything else.
    const ParsedArgs Args = ParseArgs(AArgs, {}, 1, 1);
    const std::string& In = Args.Positional[0];
    TksJpegImage Image;
    std::vector<std::string> Report;
    // The codec's messages are collected rather than printed, so its report of each marker it read
    // follows the summary instead of interleaving with it.
    Image.SetOnDebugOut([&](TObject*, TksWarnStyle Style, const std::string& Message) {
        // Indexed by the message's style, so the first style gets no prefix and the next three get
        // hint, warning and error.
        static const char* const Levels[] = {"", "hint: ", "warning: ", "error: "};
        Report.push_back(Levels[Style] + Message);
    });
    Image.LoadFromFile(In);
    TksJpegInfo& Info = Image.JpegInfo();
    // A file with no markers or with no frame components is refused before anything is printed, so
    // the loops below always have a frame to describe.
    if (Image.Markers().Count() == 0 || Info.FFrameCount == 0) throw ToolError(In + ": no JPEG frame found");

    std::cout << In << ": " << Image.DataSize() << " bytes\n";
    std::cout << "frame: " << Info.FWidth << "x" << Info.FHeight << ", " << Info.FSamplePrecision << "-bit, "
              << Info.FFrameCount << " components\n";
    // FFrameCount also bounds the component list, giving one line per component.
    for (int32_t i = 0; i < Info.FFrameCount; ++i) {
        const TksFrameComponent& C = *Info.FFrames.GetItems(i);
        std::cout << "component " << i << ": id " << C.FComponentID << ", sampling " << C.FHorzSampling << "x"
                  << C.FVertSampling << ", quantisation table " << C.FQTable << '\n';
    }
    // The colour space the codec infers from the file selects an entry of cColorSpaceNames.
    std::cout << "colour space: " << cColorSpaceNames[Image.DetectInternalColorSpace()] << '\n';
    // Zero means no restart interval, and then the line is left out.
    if (Info.FRestartInterval > 0) std::cout << "restart interval: " << Info.FRestartInterval << " MCUs\n";
    std::cout << "markers:";
    for (int i = 0; i < Image.Markers().Count(); ++i) {
        TksJpegMarker& M = *Image.Markers().Items(i);
        std::cout << ' ' << M.MarkerName();
        // Markers with an empty payload print as their bare name; the others get their payload
        // size, as in NAME(17) for a 17-byte payload.
        if (M.Stream().Size() > 0) std::cout << '(' << M.Stream().Size() << ')';
    }
    // The entropy-coded data is counted apart from the markers, and a blank line then separates
    // the summary from the collected codec messages.
    std::cout << "\ncoded data: " << Image.CoderStream().Size() << " bytes\n\n";
    for (const std::string& Line : Report) std::cout << Line << '\n';
    return 0;
}

} // namespace

const Command cInfoCommand{"info", "info IN.jpg\n      frame, components, tables and markers of a JPEG file",
                           "usage: kestrel info IN.jpg\n"
                           "\n"
                           "Prints the frame, its components and sampling, the colour space, the markers\n"
                           "(with their payload sizes) and the codec's report of every marker it read:\n"
                           "quantisation tables, Huffman tables, scan headers.\n",
                           Run};

} // namespace kestreltool
