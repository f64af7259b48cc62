// Marker segments: reading whole files into marker lists and writing them back, each segment
// class's parse and rebuild, the APPn registry, ICC chunking, and bad input at the framing.
#include "FixtureTable.h"
#include "KestrelTestUtil.h"
#include "TestSupport.h"
#include "ksJpegHuffman.h"
#include "ksJpegMarkers.h"
#include "ksStreams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace kestrel;
using kestrel::testing::Collector;
using kestrel::testing::Contents;
using kestrel::testing::Fill;

namespace {

// A file read as the image does, keeping the coded data after each SOS.
struct ReadFile {
    // Declared before List, because List is constructed with Owner's address and members are
    // initialised in declaration order.
    Collector Owner;
    TksJpegInfo Info;
    TksJpegMarkerList List{&Owner};
    // Kept parallel to List, so Write can put each scan's coded bytes right after its SOS.
    std::vector<std::vector<uint8_t>> ScanData; // one entry per marker: coded data after it
    std::vector<std::string> RebuildMismatches;

    // Each ksLoadMarker call appends one marker to List and fills Info; a zero tag or the end of
    // the stream stops the loop.
    explicit ReadFile(const std::vector<uint8_t>& Bytes) {
        TMemoryStream S;
        Fill(S, Bytes);
        while (S.Position() < S.Size()) {
            const uint8_t Tag = ksLoadMarker(S, List, &Info);
            if (Tag == 0) break;
            // The marker just read is the last one in List.
            TksJpegMarker& Marker = *List[List.Count() - 1];
            // Rebuilding the payload from the coding parameters right after reading gives
            // the same bytes for every segment this library parses.
            const std::vector<uint8_t> Original = Contents(Marker.Stream());
            // WriteMarker rebuilds the payload from Info, replacing the stream that Original
            // copied beforehand.
            Marker.WriteMarker();
            if (Contents(Marker.Stream()) != Original) RebuildMismatches.push_back(Marker.MarkerName());
            std::vector<uint8_t> Coded;
            // Entropy-coded data follows an SOS; ksSkipScanData moves past it and returns its
            // length, so Start and Length index straight into Bytes, and the next ksLoadMarker
            // then finds a marker instead of coded data.
            if (Tag == mkSOS) {
                const int64_t Start = S.Position();
                const int64_t Length = ksSkipScanData(S);
                Coded.assign(Bytes.begin() + Start, Bytes.begin() + Start + Length);
            }
            ScanData.push_back(std::move(Coded));
        }
    }

    // Each marker is written with its framing, followed by any coded data kept for it, which
    // reproduces the file's order.
    std::vector<uint8_t> Write() {
        TMemoryStream Out;
        for (int i = 0; i < List.Count(); ++i) {
            ksSaveMarker(Out, *List[i]);
            const auto& Coded = ScanData[static_cast<size_t>(i)];
            if (!Coded.empty()) Out.WriteBuffer(Coded.data(), static_cast<int64_t>(Coded.size()));
        }
        return Contents(Out);
    }

    int CountTag(uint8_t Tag) const {
        int N = 0;
        // The bool comparison adds 0 or 1.
        for (const auto& M : List) N += M->MarkerTag() == Tag;
        return N;
    }
};

// Builds a marker the way reading a file would: the class is chosen from the tag and the framed
// segment, and the payload is then loaded from a separate, unframed stream.
std::unique_ptr<TksJpegMarker> Loaded(TksJpegInfo& Info, TksDebugComponent* Owner, uint8_t Tag,
                                      const std::vector<uint8_t>& Payload) {
    // The class is found from the segment as it stands in a file: length word, then payload.
    TMemoryStream Segment;
    // The big-endian length word counts its own two bytes; a 9-byte payload gives {0x00, 0x0B}.
    std::vector<uint8_t> Framed{static_cast<uint8_t>((Payload.size() + 2) >> 8),
                                static_cast<uint8_t>(Payload.size() + 2)};
    Framed.insert(Framed.end(), Payload.begin(), Payload.end());
    Fill(Segment, Framed);
    // Create receives Info, so loading the payload updates those coding parameters.
    auto Marker = ksMarkerClassByCode(Tag, Segment)->Create(&Info, Tag);
    TMemoryStream S;
    Fill(S, Payload);
    // The owner is set before loading, so messages raised while parsing reach it; the tests also
    // pass nullptr here.
    Marker->SetOwner(Owner);
    Marker->LoadFromStream(S, static_cast<int64_t>(Payload.size()));
    return Marker;
}

} // namespace

// Every fixture: the marker list written back reproduces the file byte for byte, and every
// structural segment rebuilt from the coding parameters equals the stored one.
TEST(KsMarkers, FixturesRoundTripByteForByte) {
    for (const fixtures::Fixture& F : fixtures::kFixtures) {
        const std::vector<uint8_t> Bytes = testsupport::readFile(testsupport::fixturePath(F.name));
        ReadFile File(Bytes);
        EXPECT_EQ(File.Write(), Bytes) << F.name;
        // The streamed message is built only when the check fails, so front() is reached only on a
        // non-empty list.
        EXPECT_TRUE(File.RebuildMismatches.empty()) << F.name << ": " << File.RebuildMismatches.front();
        EXPECT_EQ(File.List[0]->MarkerTag(), mkSOI) << F.name;
        EXPECT_EQ(File.List[File.List.Count() - 1]->MarkerTag(), mkEOI) << F.name;
        EXPECT_EQ(File.Info.FWidth, F.width) << F.name;
        EXPECT_EQ(File.Info.FHeight, F.height) << F.name;
        EXPECT_EQ(File.Info.FEncodingMethod, F.progressive ? emProgressiveDCT : emBaselineDCT) << F.name;
        // Grey is one component, YCbCr three, and any other kind four.
        const int Components = F.kind == fixtures::Kind::Grey ? 1 : F.kind == fixtures::Kind::YCbCr ? 3 : 4;
        EXPECT_EQ(File.Info.FFrameCount, Components) << F.name;
        // A single-component frame reads as 1x1 whatever its sampling byte (see FrameHeader), so
        // only colour fixtures are compared with the table.
        if (Components > 1) {
            EXPECT_EQ(File.Info.FFrames[0]->FHorzSampling, F.h0) << F.name;
            EXPECT_EQ(File.Info.FFrames[0]->FVertSampling, F.v0) << F.name;
        }
        // A DRI segment must be present exactly when the fixture was made with a restart interval
        // in rows or in MCUs.
        EXPECT_EQ(File.CountTag(mkDRI) > 0, F.restartRows > 0 || F.restartMcus > 0) << F.name;
        if (F.progressive) {
            EXPECT_GT(File.CountTag(mkSOS), 1) << F.name;
        }
        // Well-formed fixtures may give info, hints or warnings, but never a failure.
        for (const auto& M : File.Owner.Messages) EXPECT_NE(M.Style, wsFail) << F.name << ": " << M.Text;
    }
}

TEST(KsMarkers, MetadataFixture) {
    const auto Bytes = testsupport::readFile(testsupport::fixturePath("markers.jpg"));
    ReadFile File(Bytes);
    // Camera-style "Exif\0\0" does not match the byte-exact EXIF signature.
    TksJpegMarker* App1 = File.List.ByTag(mkAPP1);
    ASSERT_NE(App1, nullptr);
    EXPECT_EQ(App1->MarkerName(), "APP1");
    EXPECT_EQ(File.List.ByClass<TksEXIFMarker>(), nullptr);
    ASSERT_NE(File.List.ByClass<TksJFIFMarker>(), nullptr);
    // 0x0101 is major version 1, minor version 1.
    EXPECT_EQ(File.List.ByClass<TksJFIFMarker>()->Version(), 0x0101);

    int Chunks = 0;
    // Each marker that is an ICC chunk adds 1.
    for (const auto& M : File.List) Chunks += dynamic_cast<TksICCProfileMarker*>(M.get()) != nullptr;
    EXPECT_EQ(Chunks, 3);
    TksJpegICCProfile Profile;
    Profile.ReadFromMarkerList(File.List);
    ASSERT_EQ(Profile.DataLength(), 150000);
    // Each byte follows the formula the fixture was made with; for example i = 251 gives (1757 +
    // 1) & 0xFF = 222.
    for (int i = 0; i < Profile.DataLength(); ++i)
        ASSERT_EQ(Profile.Data()[i], static_cast<uint8_t>((i * 7 + i / 251) & 0xFF)) << i;

    auto* Comment = File.List.ByClass<TksCOMMarker>();
    ASSERT_NE(Comment, nullptr);
    EXPECT_EQ(Comment->Comment(), "jpegbench fixture: EXIF, ICC in three chunks, comment");
    // Loading a COM segment logs its text as an info message.
    EXPECT_TRUE(File.Owner.Has(wsInfo, Comment->Comment()));
}

TEST(KsMarkers, FrameHeader) {
    Collector Owner;
    TksJpegInfo Info;
    // Grey with sampling byte $22: H = V = 1. Height 0 waits for DNL.
    auto Sof = Loaded(Info, &Owner, mkSOF0, {8, 0, 0, 0, 32, 1, 7, 0x22, 0});
    EXPECT_EQ(Info.FFrames[0]->FHorzSampling, 1);
    EXPECT_EQ(Info.FFrames[0]->FVertSampling, 1);
    EXPECT_TRUE(Info.FWaitForDNL);
    EXPECT_TRUE(Owner.Has(wsInfo, "SOFn marker: C0"));
    EXPECT_TRUE(Owner.Has(wsInfo, "Frame 0: 1x1 sampling ID=07 QTable=0"));
    // The DNL payload 0x01E0 = 480 supplies the height the frame left at 0.
    auto Dnl = Loaded(Info, &Owner, mkDNL, {0x01, 0xE0});
    EXPECT_EQ(Info.FHeight, 480);
    // The rebuilt payload is taken from Info.FHeight, which is 480.
    Dnl->WriteMarker();
    EXPECT_EQ(Contents(Dnl->Stream()), (std::vector<uint8_t>{0x01, 0xE0}));

    // SOF3: unsupported, nothing else read.
    TksJpegInfo Other;
    Loaded(Other, &Owner, mkSOF3, {8, 0, 16, 0, 16, 1, 1, 0x11, 0});
    EXPECT_TRUE(Owner.Has(wsWarn, "Unsupported encoding: SOF3"));
    EXPECT_EQ(Other.FWidth, 0);
    EXPECT_EQ(Other.FEncodingMethod, emUnspecified);

    // Zero sampling factors or no components: refused, no coding method.
    for (const std::vector<uint8_t>& Bad :
         {std::vector<uint8_t>{8, 0, 16, 0, 16, 2, 1, 0x11, 0, 2, 0x00, 1},
          std::vector<uint8_t>{8, 0, 16, 0, 16, 3, 1, 0x51, 0, 2, 0x11, 1, 3, 0x11, 1},
          std::vector<uint8_t>{8, 0, 16, 0, 16, 0}, std::vector<uint8_t>{8, 0, 16, 0, 16, 3, 1, 0x22}}) {
        // A fresh Info and Log for each case, so Has sees only this case's messages.
        TksJpegInfo Info3;
        Collector Log;
        Loaded(Info3, &Log, mkSOF2, Bad);
        EXPECT_EQ(Info3.FEncodingMethod, emUnspecified);
        EXPECT_TRUE(Log.Has(wsFail, "Invalid frame header: no components, or sampling factors outside 1..4"));
    }
}

// Arithmetic-coding conditioning: values land per table, the segment is rebuilt byte for
// byte, bad values stop it with the earlier ones in force, and SOF9/SOF10 name their methods.
TEST(KsMarkers, ArithmeticConditioning) {
    Collector Owner;
    TksJpegInfo Info;
    // The defaults before any DAC: DC upper bound 1 and AC limit 5.
    EXPECT_EQ(Info.FArithDCUpper[2], 1);
    EXPECT_EQ(Info.FArithACLimit[2], 5);
    // Pairs of class/table byte and value: DC table 0 gets lower 2 and upper 5 from the nibbles of
    // 0x52, AC table 1 gets limit 0x20 = 32, and DC table 3 gets 0 for both bounds.
    const std::vector<uint8_t> Payload{0x00, 0x52, 0x11, 0x20, 0x03, 0x00};
    auto Dac = Loaded(Info, &Owner, mkDAC, Payload);
    EXPECT_EQ(Dac->GetMarkerName(), "DAC");
    EXPECT_EQ(Info.FArithDCLower[0], 2);
    EXPECT_EQ(Info.FArithDCUpper[0], 5);
    EXPECT_EQ(Info.FArithACLimit[1], 32);
    EXPECT_EQ(Info.FArithDCUpper[3], 0);
    Dac->WriteMarker();
    EXPECT_EQ(Contents(Dac->Stream()), Payload);
    // Clear restores the defaults for every table.
    Info.Clear();
    EXPECT_EQ(Info.FArithDCLower[0], 0);
    EXPECT_EQ(Info.FArithACLimit[1], 5);

    // Each segment starts with a valid pair setting AC table 0 to 9, then a refused pair: AC limit
    // 0, AC limit 64, table number 4, or DC lower 3 above upper 2.
    for (const std::vector<uint8_t>& Bad :
         {std::vector<uint8_t>{0x10, 0x09, 0x11, 0x00}, std::vector<uint8_t>{0x10, 0x09, 0x11, 0x40},
          std::vector<uint8_t>{0x10, 0x09, 0x04, 0x11}, std::vector<uint8_t>{0x10, 0x09, 0x00, 0x23}}) {
        TksJpegInfo Other;
        Collector Log;
        Loaded(Other, &Log, mkDAC, Bad);
        EXPECT_EQ(Other.FArithACLimit[0], 9);
        EXPECT_TRUE(Log.Has(wsFail, "Invalid conditioning in DAC marker"));
    }

    for (const auto& [Tag, Method] :
         {std::pair{mkSOF9, emArithmeticDCT}, std::pair{mkSOF10, emArithmeticProgressiveDCT}}) {
        TksJpegInfo Frame;
        // The same frame payload under SOF9 and SOF10 sets the method and still reads the width of
        // 24.
        Loaded(Frame, &Owner, Tag, {8, 0, 16, 0, 24, 1, 1, 0x11, 0});
        EXPECT_EQ(Frame.FEncodingMethod, Method);
        EXPECT_EQ(Frame.FWidth, 24);
    }
}

TEST(KsMarkers, HuffmanSegments) {
    Collector Owner;
    TksJpegInfo Info;
    // 0x00 selects DC table 0; the 16 code counts and the symbols follow, and 0x11 then selects AC
    // table 1.
    std::vector<uint8_t> Payload{0x00};
    Payload.insert(Payload.end(), cHuffmanBitsDcLum.begin(), cHuffmanBitsDcLum.end());
    Payload.insert(Payload.end(), cHuffmanValDCLum.begin(), cHuffmanValDCLum.end());
    Payload.push_back(0x11);
    Payload.insert(Payload.end(), cHuffmanBitsACChrom.begin(), cHuffmanBitsACChrom.end());
    Payload.insert(Payload.end(), cHuffmanValACChrom.begin(), cHuffmanValACChrom.end());
    {
        auto Dht = Loaded(Info, &Owner, mkDHT, Payload);
        // FMarkerInfo holds one entry per table defined in the segment.
        auto& Markers = static_cast<TksDHTMarker&>(*Dht).FMarkerInfo;
        EXPECT_EQ(Markers.size(), 2u);
        EXPECT_EQ(Info.FDCHuffmanTables[0]->Count(), 12);
        EXPECT_EQ(Info.FACHuffmanTables[1]->Count(), 162);
        // The last symbol of the standard AC chrominance table has a 16-bit code.
        EXPECT_EQ(Info.FACHuffmanTables[1]->Items(161)->L, 16);
        EXPECT_TRUE(Owner.Has(wsInfo, "AC Huffman table=1, length=162"));
        // Rebuilding installs the same tables and the same bytes.
        Info.FDCHuffmanTables.Clear();
        Dht->WriteMarker();
        EXPECT_EQ(Contents(Dht->Stream()), Payload);
        EXPECT_EQ(Info.FDCHuffmanTables[0]->Items(11)->V, 11);
    }
    {
        // The motion-JPEG segment defines DC and AC tables 0 and 1.
        TksJpegInfo Mjpg;
        Collector Log;
        auto Dht = Loaded(Mjpg, &Log, mkDHT, std::vector<uint8_t>(cMjpgDHTSeg.begin(), cMjpgDHTSeg.end()));
        EXPECT_EQ(static_cast<TksDHTMarker&>(*Dht).FMarkerInfo.size(), 4u);
        EXPECT_EQ(Mjpg.FDCHuffmanTables[1]->Count(), 12);
        EXPECT_EQ(Mjpg.FACHuffmanTables[0]->Count(), 162);
        for (const auto& M : Log.Messages) EXPECT_NE(M.Style, wsFail) << M.Text;
    }
    // A bad table after two good ones ends the segment; the good ones stay.
    struct BadCase {
        std::vector<uint8_t> Table;
        const char* Message;
    };
    // Byte 0 is the class/number byte (DC table 0) and bytes 1 to 16 are the code counts per
    // length; only two one-bit codes exist, so three are too many.
    std::vector<uint8_t> Overfull(17, 0);
    Overfull[1] = 3; // three codes of length 1
    Overfull.insert(Overfull.end(), {1, 2, 3});
    std::vector<uint8_t> Short(17, 0);
    // The symbol list would run past the end of the segment.
    Short[16] = 200; // 200 symbols claimed, 2 present
    Short.insert(Short.end(), {1, 2});
    // Class nibble 2 here, and table number 4 in NumberFour; each bad table is appended after the
    // two good ones.
    std::vector<uint8_t> ClassTwo(17, 0);
    ClassTwo[0] = 0x20;
    std::vector<uint8_t> NumberFour(17, 0);
    NumberFour[0] = 0x04;
    for (const BadCase& Case :
         {BadCase{ClassTwo, "Invalid table class in DHT marker"},
          BadCase{Overfull, "Invalid code lengths in DHT marker"}, BadCase{Short, "Invalid table length in DHT marker"},
          BadCase{NumberFour, "Invalid table number in DHT marker"}}) {
        TksJpegInfo Fresh;
        Collector Log;
        std::vector<uint8_t> Segment = Payload;
        Segment.insert(Segment.end(), Case.Table.begin(), Case.Table.end());
        auto Dht = Loaded(Fresh, &Log, mkDHT, Segment);
        EXPECT_TRUE(Log.Has(wsFail, Case.Message)) << Case.Message;
        EXPECT_EQ(Fresh.FDCHuffmanTables[0]->Count(), 12);
        EXPECT_EQ(Fresh.FACHuffmanTables[1]->Count(), 162);
        // The bad table adds no slot beyond the four table numbers.
        EXPECT_LE(Fresh.FDCHuffmanTables.Count(), 4);
        EXPECT_LE(Fresh.FACHuffmanTables.Count(), 4);
    }
}

TEST(KsMarkers, QuantisationSegments) {
    Collector Owner;
    TksJpegInfo Info;
    // 0x01 is 8-bit precision, table 1, followed by 64 values from 1 to 64, so entry 63 is 64.
    std::vector<uint8_t> Eight{0x01};
    for (int i = 0; i < 64; ++i) Eight.push_back(static_cast<uint8_t>(i + 1));
    auto Dqt = Loaded(Info, &Owner, mkDQT, Eight);
    EXPECT_EQ(Info.FQuantizationTables[1]->FPrecision, qp8bit);
    EXPECT_EQ(Info.FQuantizationTables[1]->FQuant[63], 64);
    // 0x10 is 16-bit precision, table 0; each big-endian word is i * 256 + 0x80, so entry 2 is
    // 0x0280.
    std::vector<uint8_t> Sixteen{0x10};
    for (int i = 0; i < 64; ++i) Sixteen.insert(Sixteen.end(), {static_cast<uint8_t>(i), 0x80});
    auto Dqt16 = Loaded(Info, &Owner, mkDQT, Sixteen);
    EXPECT_EQ(Info.FQuantizationTables[0]->FPrecision, qp16bit);
    EXPECT_EQ(Info.FQuantizationTables[0]->FQuant[2], 0x0280);
    Dqt16->WriteMarker();
    EXPECT_EQ(Contents(Dqt16->Stream()), Sixteen);

    // The debug dump shows natural rows: the standard luminance table's first row.
    std::vector<uint8_t> Std{0x00};
    for (size_t k = 0; k < 64; ++k)
        Std.push_back(static_cast<uint8_t>(cStdLuminanceQuantTbl[cJpegInverseZigZag8x8[k]]));
    Loaded(Info, &Owner, mkDQT, Std);
    EXPECT_TRUE(Owner.Has(wsInfo, " 16  11  10  16  24  40  51  61"));

    Collector Log;
    // An 8-bit table with only three values.
    Loaded(Info, &Log, mkDQT, {0x00, 1, 2, 3});
    EXPECT_TRUE(Log.Has(wsFail, "Invalid table length in DQT marker"));
    // A first byte of 0x05 names table 5; tables 0 and 1 stay the only ones.
    Loaded(Info, &Log, mkDQT, std::vector<uint8_t>(65, 0x05));
    EXPECT_TRUE(Log.Has(wsFail, "Invalid table number in DQT marker"));
    EXPECT_EQ(Info.FQuantizationTables.Count(), 2);
}

TEST(KsMarkers, ScanHeaderResolvesComponents) {
    Collector Owner;
    TksJpegInfo Info;
    // Three components with IDs 1, 2 and 3; the first has sampling 0x22.
    Loaded(Info, &Owner, mkSOF2, {8, 0, 16, 0, 16, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    // Two scan components: ID 4, which the frame lacks (so -1), and ID 2 with tables byte 0x10 (DC
    // 1, AC 0); then Ss = 1, Se = 5 and 0x21, which gives Ah = 2 and Al = 1.
    auto Sos = Loaded(Info, &Owner, mkSOS, {2, 4, 0x01, 2, 0x10, 1, 5, 0x21});
    EXPECT_EQ(Info.FScanCount, 2);
    EXPECT_EQ(Info.FScans[0]->FComponent, -1);
    EXPECT_EQ(Info.FScans[1]->FComponent, 1);
    EXPECT_EQ(Info.FScans[1]->FDCTable, 1);
    EXPECT_TRUE(Owner.Has(wsFail, "Invalid frame reference in scan component"));
    EXPECT_TRUE(Owner.Has(wsInfo, "Progressive params: Ss=1, Se=5, Ah=2, Al=1"));
    // The rebuilt segment keeps the unresolved ID 4 as it was read.
    Sos->WriteMarker();
    EXPECT_EQ(Contents(Sos->Stream()), (std::vector<uint8_t>{2, 4, 0x01, 2, 0x10, 1, 5, 0x21}));

    // Two frame components with the same identifier: the later one wins.
    TksJpegInfo Twin;
    Loaded(Twin, &Owner, mkSOF0, {8, 0, 16, 0, 16, 2, 1, 0x11, 0, 1, 0x11, 0});
    Loaded(Twin, &Owner, mkSOS, {1, 1, 0x00, 0, 63, 0});
    EXPECT_EQ(Twin.FScans[0]->FComponent, 1);
}

TEST(KsMarkers, MarkerListOperations) {
    TksJpegInfo Info;
    Collector Owner;
    TksJpegMarkerList List(&Owner);
    List.Add(std::make_unique<TksSOIMarker>(&Info, mkSOI));
    List.Add(std::make_unique<TksAPPnMarker>(&Info, mkAPP0));
    List.Add(std::make_unique<TksDQTMarker>(&Info, mkDQT));
    List.Add(std::make_unique<TksDQTMarker>(&Info, mkDQT));
    // Add gives each marker the list's owner.
    EXPECT_EQ(List[1]->Owner(), &Owner);
    // ByTag returns the first match, the DQT at index 2 rather than the one at 3.
    EXPECT_EQ(List.ByTag(mkDQT), List[2]);
    EXPECT_EQ(List.ByClass(ksMarkerClass<TksAPPnMarker>()), List[1]);
    EXPECT_TRUE(List.HasMarker({mkDQT, mkEOI}));
    EXPECT_FALSE(List.HasMarker({mkEOI}));
    auto Com = std::make_unique<TksCOMMarker>(&Info, mkCOM);
    TksCOMMarker* ComPtr = Com.get();
    // The COM lands right after the APP0 at index 1.
    List.InsertAfter({mkSOI, mkAPP0}, std::move(Com));
    EXPECT_EQ(List[2], ComPtr);
    // Removes both DQT markers and the COM, leaving SOI and APP0.
    List.RemoveMarkers({mkDQT, mkCOM});
    EXPECT_EQ(List.Count(), 2);
    TksJpegMarkerList Empty;
    // Even when no listed tag is present, the marker is still added.
    Empty.InsertAfter({mkSOI}, std::make_unique<TksEOIMarker>(&Info, mkEOI));
    EXPECT_EQ(Empty.Count(), 1);
    try {
        List.AddObject(std::unique_ptr<TObject>(new TksJpegInfo));
        FAIL();
    } catch (const EListError& E) {
        EXPECT_STREQ(E.what(), "not a TksJpegMarker");
    }
    // The SOFn name uses the low nibble in hex (0xCA gives "SOFA"), a plain marker shows its code
    // in hex, and APPn counts in decimal (0xED gives APP13).
    EXPECT_EQ(TksSOFnMarker(&Info, 0xCA).MarkerName(), "SOFA");
    EXPECT_EQ(TksJpegMarker(&Info, 0xC8).MarkerName(), "C8");
    EXPECT_EQ(TksAPPnMarker(&Info, 0xED).MarkerName(), "APP13");
}

TEST(KsMarkers, RegistryPicksApplicationClasses) {
    std::vector<std::string> Order;
    // Signatures that contain a NUL are built with an explicit length, since a plain literal would
    // stop at the NUL.
    for (TksJpegMarkerClass C : glJpegMarkerClassList()) Order.emplace_back(C->GetSignature());
    EXPECT_EQ(Order,
              (std::vector<std::string>{"AVI1", "Adobe", {"EXIF\0", 5}, "G3FAX", {"ICC_PROFILE\0", 12}, "JFIF"}));

    struct Case {
        uint8_t Tag;
        std::vector<uint8_t> Segment; // length word and payload start
        TksJpegMarkerClass Class;
    };
    // A signature that matches picks its class only under its own APPn tag; a wrong signature, a
    // right signature under another tag, or a stream ending inside the identifier falls back to
    // the generic TksAPPnMarker.
    const Case Cases[] = {
        {mkAPP0, {0, 16, 'J', 'F', 'I', 'F', 0}, ksMarkerClass<TksJFIFMarker>()},
        {mkAPP0, {0, 16, 'J', 'F', 'X', 'X', 0}, ksMarkerClass<TksAPPnMarker>()},
        {mkAPP0, {0, 16, 'A', 'V', 'I', '1'}, ksMarkerClass<TksAVI1Marker>()},
        {mkAPP1, {0, 16, 'E', 'X', 'I', 'F', 0}, ksMarkerClass<TksEXIFMarker>()},
        {mkAPP1, {0, 16, 0x45, 0x78, 0x69, 0x66, 0, 0}, ksMarkerClass<TksAPPnMarker>()},
        {mkAPP1, {0, 16, 'G', '3', 'F', 'A', 'X'}, ksMarkerClass<TksG3FAXMarker>()},
        {mkAPP14, {0, 14, 'A', 'd', 'o', 'b', 'e'}, ksMarkerClass<TksAdobeApp14Marker>()},
        {mkAPP2,
         {0, 16, 'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0},
         ksMarkerClass<TksICCProfileMarker>()},
        {mkAPP2, {0, 3, 'I', 'C'}, ksMarkerClass<TksAPPnMarker>()}, // stream ends inside the identifier
        {mkAPP3, {0, 16, 'J', 'F', 'I', 'F', 0}, ksMarkerClass<TksAPPnMarker>()},
        {mkCOM, {0, 4, 'h', 'i'}, ksMarkerClass<TksCOMMarker>()},
    };
    for (const Case& C : Cases) {
        TMemoryStream S;
        Fill(S, C.Segment);
        EXPECT_EQ(ksMarkerClassByCode(C.Tag, S), C.Class) << C.Class->Name;
        // The lookup must leave the position at 0, so the segment can then be read from its length
        // word.
        EXPECT_EQ(S.Position(), 0);
    }
    TksJpegInfo Info;
    EXPECT_EQ(TksAPPnMarker(&Info, mkAPP0).MarkerName(), "APP0");
}

TEST(KsMarkers, JfifAdobeAndComment) {
    TksJpegInfo Info;
    TksJFIFMarker Jfif(&Info, mkAPP0);
    // A new JFIF marker carries a default payload; its X density is 0x02 * 256 + 0x58 = 600.
    EXPECT_EQ(Contents(Jfif.Stream()), (std::vector<uint8_t>{0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x02, 0x01, 0x02, 0x58,
                                                             0x02, 0x58, 0x00, 0x00}));
    EXPECT_EQ(Jfif.XDensity(), 600);
    TksAdobeApp14Marker Adobe(&Info, mkAPP14);
    EXPECT_EQ(Contents(Adobe.Stream()),
              (std::vector<uint8_t>{0x41, 0x64, 0x6F, 0x62, 0x65, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // The transform is the payload's last byte.
    Adobe.SetTransform(2);
    EXPECT_EQ(Contents(Adobe.Stream()).back(), 2);

    // Twelve bytes is a valid Adobe payload; one byte more makes it invalid, and the transform
    // then reads as 0.
    std::vector<uint8_t> Stored{'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2};
    auto Loaded12 = Loaded(Info, nullptr, mkAPP14, Stored);
    EXPECT_EQ(static_cast<TksAdobeApp14Marker&>(*Loaded12).Transform(), 2);
    Stored.push_back(0);
    auto Loaded13 = Loaded(Info, nullptr, mkAPP14, Stored);
    EXPECT_FALSE(static_cast<TksAdobeApp14Marker&>(*Loaded13).IsValid());
    EXPECT_EQ(static_cast<TksAdobeApp14Marker&>(*Loaded13).Transform(), 0);

    TksCOMMarker Com(&Info, mkCOM);
    // An empty comment leaves an empty payload.
    Com.SetComment("");
    EXPECT_EQ(Com.Stream().Size(), 0);
    Com.SetComment("abc");
    EXPECT_EQ(Contents(Com.Stream()), (std::vector<uint8_t>{0x61, 0x62, 0x63}));
    EXPECT_EQ(Com.Comment(), "abc");
    Collector Owner;
    // The single byte 0xE9 appears in the logged text as the two UTF-8 bytes C3 A9.
    Loaded(Info, &Owner, mkCOM, {'c', 0xE9});
    EXPECT_TRUE(Owner.Has(wsInfo, "c\xC3\xA9"));
}

TEST(KsMarkers, IccProfileSplitAndJoin) {
    TksJpegInfo Info;
    TksJpegMarkerList List;
    List.Add(std::make_unique<TksSOIMarker>(&Info, mkSOI));
    List.Add(std::make_unique<TksJFIFMarker>(&Info, mkAPP0));
    List.Add(std::make_unique<TksDQTMarker>(&Info, mkDQT));
    TksJpegICCProfile Profile;
    // 130000 bytes split into chunks of 60000, 60000 and 10000, all inserted after the JFIF and
    // before the DQT, so the list grows from 3 markers to 6.
    Profile.FData.resize(130000);
    for (size_t i = 0; i < Profile.FData.size(); ++i) Profile.FData[i] = static_cast<uint8_t>(i * 31 + i / 977);
    Profile.WriteToMarkerList(List);
    ASSERT_EQ(List.Count(), 6);
    const int32_t Sizes[] = {60000, 60000, 10000};
    for (int i = 0; i < 3; ++i) {
        auto* Chunk = dynamic_cast<TksICCProfileMarker*>(List[2 + i]);
        ASSERT_NE(Chunk, nullptr);
        EXPECT_EQ(Chunk->DataLength(), Sizes[i]);
        EXPECT_EQ(Chunk->CurrentMarker(), i + 1);
        EXPECT_EQ(Chunk->MarkerCount(), 3);
    }
    // Joined again, also from the order 3, 1, 2.
    List.Insert(2, List.Extract(4));
    TksJpegICCProfile Joined;
    Joined.ReadFromMarkerList(List);
    EXPECT_EQ(Joined.FData, Profile.FData);

    // A chunk with a wrong identifier contributes nothing; with no valid chunk the old bytes stay.
    auto Wrong = std::make_unique<TksICCProfileMarker>(&Info, mkAPP2);
    TMemoryStream Payload;
    Fill(Payload, {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'X', 0, 1, 1, 9, 9});
    Wrong->StoreData(Payload, Payload.Size());
    TksJpegICCProfile Old;
    Old.FData = {1, 2, 3};
    TksJpegMarkerList Single;
    Single.Add(std::move(Wrong));
    Old.ReadFromMarkerList(Single);
    EXPECT_EQ(Old.FData, (std::vector<uint8_t>{1, 2, 3}));

    // Short chunks (12 or 13 bytes) are not valid; a set with a gap is refused.
    auto Short = Loaded(Info, nullptr, mkAPP2, {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1});
    EXPECT_FALSE(static_cast<TksICCProfileMarker&>(*Short).IsValid());
    EXPECT_EQ(static_cast<TksICCProfileMarker&>(*Short).DataLength(), 0);
    Collector Owner;
    TksJpegMarkerList Gappy(&Owner);
    // Chunk 1 is absent and the short chunk is invalid, so only chunks 2 and 3 of 3 remain.
    Gappy.Add(List.Extract(2)); // chunk 3 of 3
    Gappy.Add(List.Extract(3)); // chunk 2 of 3
    Gappy.Add(std::move(Short));
    Old.ReadFromMarkerList(Gappy);
    EXPECT_EQ(Old.FData, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(Owner.Has(wsWarn, "ICC profile chunks incomplete or out of sequence"));
}

// Bad framing: lengths below 2, lengths past the end, bytes where a marker is due, no marker at all.
TEST(KsMarkers, FramingOfBadInput) {
    struct Case {
        std::vector<uint8_t> Bytes;
        uint8_t LastTag;
        int Markers;
        const char* Message;
    };
    // Each case gives the input, the tag finally returned, the number of markers listed, and one
    // expected message; offsets count from the stream start, so the length word after FF D8 FF FE
    // sits at 000004.
    const Case Cases[] = {
        // Length 1: a warning, an empty payload, and the next marker is found again.
        {{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x01, 0xFF, 0xD9}, 0, 3, "Error: invalid segment length 1 at 000004"},
        // Length past the end of the stream: reading ends quietly with what was read.
        {{0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00, 'E', 'x'},
         0,
         1,
         "Exception during decode: Input stream prematurely chopped"},
        {{0xFF, 0xD8, 0xFF, 0xC4, 0x00}, 0, 1, "Exception during decode: Input stream prematurely chopped"},
        // A stray byte ends the header at the next $FF.
        {{0xFF, 0xD8, 0x12, 0x34, 0xFF, 0xD9}, 0, 2, "Resuming at 000004"},
        {{0xFF, 0xD8, 0xFF, 0xFF, 0xDA, 0x00, 0x02, 0x77}, mkSOS, 2, "Error: duplicate $FF encountered at 000003"},
        {{}, 0, 0, "Jpeg Marker expected"},
    };
    for (const Case& C : Cases) {
        Collector Owner;
        TksJpegInfo Info;
        TksJpegMarkerList List(&Owner);
        TMemoryStream S;
        Fill(S, C.Bytes);
        // After a resynchronisation ("Resuming at") the image would read on.
        uint8_t Tag = ksLoadHeaderMarkers(S, List, &Info);
        while (Tag == 0 && Owner.Messages.back().Style == wsHint) Tag = ksLoadHeaderMarkers(S, List, &Info);
        EXPECT_EQ(Tag, C.LastTag) << C.Message;
        EXPECT_EQ(List.Count(), C.Markers) << C.Message;
        EXPECT_TRUE(std::any_of(Owner.Messages.begin(), Owner.Messages.end(), [&](const auto& M) {
            return M.Text == C.Message;
        })) << C.Message;
    }
    // No $FF anywhere after a stray byte: an invalid-image error.
    TMemoryStream S;
    // Nothing after the stray bytes is 0xFF, so no marker can be found and an exception is thrown.
    Fill(S, {0xFF, 0xD8, 0x00, 0x01, 0x02});
    TksJpegInfo Info;
    TksJpegMarkerList List;
    try {
        ksLoadHeaderMarkers(S, List, &Info);
        FAIL();
    } catch (const EInvalidImage& E) {
        EXPECT_STREQ(E.what(), "Jpeg Marker expected");
    }
    // A segment written back with its framing; codes without a length get none.
    TMemoryStream Out;
    TksJpegMarker Tem(&Info, mkTEM);
    // TEM is written as its two marker bytes only, with no length word.
    ksSaveMarker(Out, Tem);
    TksDRIMarker Dri(&Info, mkDRI);
    // Set before WriteMarker, which builds the DRI payload from Info; the length word 4 counts
    // itself and the two interval bytes.
    Info.FRestartInterval = 0x0102;
    Dri.WriteMarker();
    ksSaveMarker(Out, Dri);
    EXPECT_EQ(Contents(Out), (std::vector<uint8_t>{0xFF, 0x01, 0xFF, 0xDD, 0x00, 0x04, 0x01, 0x02}));
}
