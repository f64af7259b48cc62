// Data model, debug routing, streams, sorted lists and the map iterator.
#include "KestrelTestUtil.h"
#include "ksJpegMarkers.h"
#include "ksJpegTypes.h"
#include "ksMapIterator.h"
#include "ksSortedLists.h"
#include "ksStreams.h"

#include <gtest/gtest.h>

#include <utility>

using namespace kestrel;
using kestrel::testing::Collector;

TEST(KsTypes, ZigZagTables) {
    const uint8_t Start[] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25};
    // The inverse 8x8 table is checked at its first twelve and last two entries. Entries 64 to 79
    // must read as zero, so the table is longer than one block. For each of the 64 positions it
    // must undo the forward table.
    for (size_t k = 0; k < std::size(Start); ++k) EXPECT_EQ(cJpegInverseZigZag8x8[k], Start[k]);
    EXPECT_EQ(cJpegInverseZigZag8x8[62], 62);
    EXPECT_EQ(cJpegInverseZigZag8x8[63], 63);
    for (size_t k = 64; k < 80; ++k) EXPECT_EQ(cJpegInverseZigZag8x8[k], 0);
    for (size_t n = 0; n < 64; ++n) EXPECT_EQ(cJpegInverseZigZag8x8[cJpegForwardZigZag8x8[n]], n);
    // The reduced maps keep exactly the listed positions.
    const std::pair<int, int> Kept4[] = {{1, 1},  {2, 4},   {3, 8},   {4, 5},  {5, 2},   {6, 3},   {7, 6},  {8, 9},
                                         {9, 12}, {11, 13}, {12, 10}, {13, 7}, {17, 11}, {18, 14}, {24, 15}};
    // Every entry of the 4x4 table outside the fifteen positions in Kept4 is zero, so counting the
    // non-zero values and then checking each listed pair pins the whole table.
    int NonZero = 0;
    for (uint8_t v : cJpegInverseZigZag4x4) NonZero += v != 0;
    EXPECT_EQ(NonZero, 15);
    for (auto [Pos, Index] : Kept4) EXPECT_EQ(cJpegInverseZigZag4x4[static_cast<size_t>(Pos)], Index);
    // The 2x2 table keeps positions 1, 2 and 4 as indices 1 to 3, and position 3 falls out as
    // zero.
    EXPECT_EQ(cJpegInverseZigZag2x2[1], 1);
    EXPECT_EQ(cJpegInverseZigZag2x2[2], 2);
    EXPECT_EQ(cJpegInverseZigZag2x2[4], 3);
    EXPECT_EQ(cJpegInverseZigZag2x2[3], 0);
    // At 1x1 scale every entry is zero, so only the first coefficient survives.
    for (uint8_t v : cJpegInverseZigZag1x1) EXPECT_EQ(v, 0);
    // Entry 15 of the extend tables holds 16384 (2 to the 14th) and -32767 (1 minus 2 to the
    // 15th).
    EXPECT_EQ(cExtendTest[15], 16384);
    EXPECT_EQ(cExtendOffset[15], -32767);
    EXPECT_EQ(ksGetDivisor(jsFull), 1);
    EXPECT_EQ(ksGetDivisor(jsDiv8), 8);
}

// Asking for item 5 of an empty list grows it to six slots but fills only slot 5. Slots 0 to 4
// stay null until asked for. A second request returns the same object.
TEST(KsTypes, ListsGrowOnDemandAndInfoClearKeepsMcuFields) {
    TksQuantizationTableList List;
    TksQuantizationTable* Five = List.GetItems(5);
    EXPECT_EQ(List.Count(), 6);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(List[i], nullptr);
    List.GetItems(2);
    EXPECT_NE(List[2], nullptr);
    EXPECT_EQ(List[3], nullptr);
    EXPECT_EQ(List.GetItems(5), Five);
    // Items does not grow the list, so index 6 throws while Count is 6, just as a negative index
    // throws in GetItems.
    EXPECT_THROW(List.GetItems(-1), EListError);
    EXPECT_THROW(List.Items(6), EListError);

    TksJpegInfo Info;
    Info.FWidth = 100;
    Info.FEncodingMethod = emProgressiveDCT;
    Info.FHorzMcuCount = 7;
    Info.FTileWidth = 32;
    Info.FFrames.GetItems(0);
    // Clear resets the header, the coding method and the frame list, but leaves the MCU count and
    // tile width as they were.
    Info.Clear();
    EXPECT_EQ(Info.FWidth, 0);
    EXPECT_EQ(Info.FEncodingMethod, emUnspecified);
    EXPECT_EQ(Info.FFrames.Count(), 0);
    EXPECT_EQ(Info.FHorzMcuCount, 7);
    EXPECT_EQ(Info.FTileWidth, 32);
}

TEST(KsTypes, BlockMapAddressingAndReduction) {
    TksFrameComponent Frame;
    Frame.FHorzSampling = 2;
    Frame.FVertSampling = 2;
    TksJpegBlockMap Map;
    // With 3 x 2 MCUs and 2 x 2 sampling there are 6 x 4 blocks. One scan row is six blocks of 64
    // coefficients, which is 384.
    Map.SetSize(3, 2, 64, &Frame);
    EXPECT_EQ(Map.HorzBlockCount(), 6);
    EXPECT_EQ(Map.VertBlockCount(), 4);
    EXPECT_EQ(Map.ScanStride(), 6 * 64);
    // An argument of 1 gives one block, and 3 gives the four blocks of the 2 x 2 sampling.
    EXPECT_EQ(Map.McuBlockCount(1), 1);
    EXPECT_EQ(Map.McuBlockCount(3), 4);
    // Block 3 of MCU (1, 0): column 3, row 1.
    EXPECT_EQ(Map.GetCoefPointerMCU(1, 0, 3), Map.GetCoefPointer(3, 1));

    // Each coefficient gets its position in the block plus 100 times its block number, so a moved
    // value still shows its origin; for example block 23, position 9 holds 2309.
    for (size_t i = 0; i < Map.FCoef.size(); ++i) Map.FCoef[i] = static_cast<int16_t>(i % 64 + (i / 64) * 100);
    // Reducing to 4 keeps the top-left 4 x 4 of each 8 x 8 block (rows 0 to 3, columns 0 to 3) and
    // packs it at a stride of 16. That gives 24 blocks of 16 values, or 384.
    Map.ReduceBlockSize(4);
    EXPECT_EQ(Map.BlockStride(), 16);
    EXPECT_EQ(Map.ScanStride(), 6 * 16);
    EXPECT_EQ(Map.FCoef.size(), 24u * 16);
    const int Kept[] = {0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27};
    for (int b : {0, 1, 23})
        for (int i = 0; i < 16; ++i) EXPECT_EQ(Map.FCoef[static_cast<size_t>(b * 16 + i)], Kept[i] + b * 100);
    const std::vector<int16_t> Before = Map.FCoef;
    Map.ReduceBlockSize(2); // only an 8x8 map is reduced
    EXPECT_EQ(Map.FCoef, Before);

    // Sizes that 32-bit block addressing cannot reach are refused.
    Frame.FHorzSampling = 4;
    Frame.FVertSampling = 4;
    EXPECT_THROW(Map.SetSize(65535, 65535, 64, &Frame), Exception);
}

TEST(KsTypes, QuantTransposeAndTileSearch) {
    TksQuantizationTable Table;
    for (size_t i = 0; i < 64; ++i) Table.FQuant[i] = static_cast<uint16_t>(i + 1);
    // With FQuant[i] = i + 1 stored in zig-zag order, a transpose swaps zig-zag 1 and 2, giving 3
    // and 2, while entry 0 stays 1. A second transpose restores all 64 entries.
    Table.Transpose();
    // Natural (0, 1) is zig-zag 1, natural (1, 0) is zig-zag 2.
    EXPECT_EQ(Table.FQuant[1], 3);
    EXPECT_EQ(Table.FQuant[2], 2);
    EXPECT_EQ(Table.FQuant[0], 1);
    Table.Transpose();
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(Table.FQuant[i], i + 1);

    TksJpegTileList Tiles;
    // An empty list answers 0. With tiles at MCUs 0, 4 and 8, the answer is the first tile whose
    // MCU index is not below the argument: 7 and 8 give 2, 0 gives 0, and 9 gives the count, 3.
    EXPECT_EQ(Tiles.IndexByMcuIndex(3), 0);
    for (int Mcu : {0, 4, 8}) {
        auto Tile = std::make_unique<TksJpegTile>();
        Tile->FMcuIndex = Mcu;
        Tiles.Add(std::move(Tile));
    }
    EXPECT_EQ(Tiles.IndexByMcuIndex(7), 2);
    EXPECT_EQ(Tiles.IndexByMcuIndex(8), 2);
    EXPECT_EQ(Tiles.IndexByMcuIndex(0), 0);
    EXPECT_EQ(Tiles.IndexByMcuIndex(9), 3);
}

// A message from a marker reaches the first owner up the chain that has a handler, and is
// dropped when the chain has none or is broken by a component that is not a debug component.
TEST(KsDebug, MessagesClimbTheOwnerChain) {
    Collector Top;
    TksDebugComponent Middle(&Top);
    TksDebugComponent Image(&Middle);
    TksJpegInfo Info;
    // The marker's owner is the list. The message climbs through the list, Image and Middle, none
    // of which handle it, to Top, and it names the marker as sender.
    TksJpegMarkerList List(&Image);
    List.Add(std::make_unique<TksSOIMarker>(&Info, mkSOI));
    List[0]->ReadMarker();
    ASSERT_EQ(Top.Messages.size(), 1u);
    EXPECT_EQ(Top.Messages[0].Text, "<SOI marker>");
    EXPECT_EQ(Top.Messages[0].Sender, List[0]);

    // The first handler wins.
    Collector Near(&Top);
    TksEOIMarker Eoi(&Info, mkEOI);
    Eoi.SetOwner(&Near);
    Eoi.ReadMarker();
    EXPECT_EQ(Near.Messages.size(), 1u);
    EXPECT_EQ(Top.Messages.size(), 1u);

    // No owner, no handler on the chain, or a plain component in between: dropped.
    TksEOIMarker Lonely(&Info, mkEOI);
    // Each of the three reads below is dropped: no owner, a debug owner with no handler, and a
    // chain cut by a plain TComponent even though Top above it has a handler.
    Lonely.ReadMarker();
    TksDebugComponent Silent;
    Lonely.SetOwner(&Silent);
    Lonely.ReadMarker();
    TComponent Plain(&Top);
    TksDebugComponent BelowPlain(&Plain);
    Lonely.SetOwner(&BelowPlain);
    Lonely.ReadMarker();
    EXPECT_EQ(Top.Messages.size(), 1u);
}

TEST(KsStreams, FastMemStreamGrowthSeekAndSize) {
    TksFastMemStream S(4096);
    // Ten bytes written at 4091 need 4101 bytes, more than the 4096 reserved. The capacity ends at
    // 6144 and the size at 4101.
    S.Seek(4091, TSeekOrigin::soBeginning);
    const uint8_t Ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(S.Write(Ten, 10), 10);
    EXPECT_EQ(S.Capacity(), 6144);
    EXPECT_EQ(S.Size(), 4101);
    // The gap left by the seek reads as zeros.
    S.SetPosition(0);
    uint8_t Head[4] = {9, 9, 9, 9};
    EXPECT_EQ(S.Read(Head, 4), 4);
    EXPECT_EQ(Head[0] | Head[1] | Head[2] | Head[3], 0);

    // Clear empties the stream but keeps the capacity.
    S.Clear();
    EXPECT_EQ(S.Capacity(), 6144);
    S.Write(Ten, 10);
    // Ten bytes from the start put the end at 10, so seeking 3 back from the end gives 7.
    EXPECT_EQ(S.Seek(-3, TSeekOrigin::soEnd), 7);
    // Shrinking to 2 pulls the position back to 2. Reading at the end, writing a negative count,
    // and reading at a negative position each move 0 bytes.
    S.SetSize(2);
    EXPECT_EQ(S.Position(), 2);
    EXPECT_EQ(S.Read(Head, 4), 0);
    EXPECT_EQ(S.Write(Ten, -1), 0);
    S.SetPosition(-1);
    EXPECT_EQ(S.Read(Head, 1), 0);
    S.SetCapacity(10000);
    // A requested capacity of 10000 reads back as 10240.
    EXPECT_EQ(S.Capacity(), 10240);

    TMemoryStream Copy;
    // Only the 2 bytes of the size are copied, not the capacity.
    S.SaveToStream(Copy);
    EXPECT_EQ(Copy.Size(), 2);
}

TEST(KsSortedLists, SortedAddFindAndErrors) {
    struct Num : TObject {
        explicit Num(int v) : V(v) {}
        int V;
    };
    // The list orders Num objects by V through DoCompare, which every sorted insert and search
    // below relies on.
    struct NumList : TCustomSortedList {
        int32_t DoCompare(const TObject* A, const TObject* B) const override {
            return CompareInteger(static_cast<const Num*>(A)->V, static_cast<const Num*>(B)->V);
        }
    };
    NumList List;
    // Add inserts in order and keeps duplicates, giving three 3s.
    for (int v : {5, 1, 3, 3, 9, 3}) List.Add(new Num(v));
    std::vector<int> Order;
    for (int i = 0; i < List.Count(); ++i) Order.push_back(static_cast<Num*>(List.Items(i))->V);
    EXPECT_EQ(Order, (std::vector<int>{1, 3, 3, 3, 5, 9}));
    Num Three(3);
    int Index = -1, Count = -1;
    // FindMultiple reports the first index of the run of equal items and its length: the 3s sit at
    // indices 1 to 3.
    List.FindMultiple(&Three, Index, Count);
    EXPECT_EQ(Index, 1);
    EXPECT_EQ(Count, 3);
    Num Four(4);
    // A missing value gives false, and Index gets the slot where it would go: 4, after the 3s and
    // before the 5.
    EXPECT_FALSE(List.Find(&Four, Index));
    EXPECT_EQ(Index, 4);
    auto Duplicate = std::make_unique<Num>(5); // stays ours when the list refuses it
    try {
        // With true, an equal item makes AddUnique throw without taking the object, so the
        // unique_ptr still frees it.
        List.AddUnique(Duplicate.get(), true);
        FAIL();
    } catch (const EListError& E) {
        EXPECT_STREQ(E.what(), "Adding non-unique object to list is not allowed");
    }
    // With false, the equal 5 is replaced rather than added, so the count stays 6.
    List.AddUnique(new Num(5), false); // replaces (and frees) the equal one
    EXPECT_EQ(List.Count(), 6);
    // Once the list is marked unsorted, searches refuse to run.
    List.SetSorted(false);
    try {
        List.FindMultiple(&Three, Index, Count);
        FAIL();
    } catch (const EListError& E) {
        EXPECT_STREQ(E.what(), "List must be sorted");
    }
}

namespace {
// One walking method and the (column, row) cells it must visit, in order.
struct WalkCase {
    TksIteratorMethod Method;
    std::vector<std::pair<int, int>> Cells;
};
} // namespace

// Every walking order over a 3 x 2 map with 3-byte cells and padded rows.
TEST(KsMapIterator, WalksAllOrders) {
    // Line-by-line walks only the first row, and column-by-column only the first column.
    const WalkCase Cases[] = {
        {imReaderX, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
        {imReaderXInv, {{2, 0}, {1, 0}, {0, 0}, {2, 1}, {1, 1}, {0, 1}}},
        {imReaderXBtm, {{0, 1}, {1, 1}, {2, 1}, {0, 0}, {1, 0}, {2, 0}}},
        {imReaderY, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}},
        {imReaderYInv, {{0, 1}, {0, 0}, {1, 1}, {1, 0}, {2, 1}, {2, 0}}},
        {imZigZag, {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 1}, {0, 1}}},
        {imLineByLine, {{0, 0}, {1, 0}, {2, 0}}},
        {imColByCol, {{0, 0}, {0, 1}}},
    };
    // At stride 11, each row holds 9 bytes of cells and 2 bytes of padding. At 9, rows follow each
    // other directly.
    for (int32_t Stride : {11, 9}) { // padded, then direct
        std::vector<uint8_t> Pixels(static_cast<size_t>(Stride) * 2);
        TksMapIterator It;
        It.SetMap(Pixels.data());
        It.SetWidth(3);
        It.SetHeight(2);
        It.SetCellStride(3);
        It.SetScanStride(Stride);
        for (const WalkCase& Case : Cases) {
            It.SetMethod(Case.Method);
            std::vector<std::pair<int, int>> Seen;
            // The cap of 20 ends the loop for a method that never returns null.
            for (uint8_t* P = It.First(); P != nullptr && Seen.size() < 20; P = It.Next()) {
                const auto Offset = P - Pixels.data();
                // Each pointer is turned back into a cell: with stride 11, offset 17 is row 1 and
                // column 6 / 3 = 2.
                Seen.emplace_back(static_cast<int>(Offset % Stride / 3), static_cast<int>(Offset / Stride));
            }
            EXPECT_EQ(Seen, Case.Cells) << "method " << int(Case.Method) << " stride " << Stride;
        }
    }
}

TEST(KsMapIterator, BottomUpSafeAtAndFormats) {
    // Bottom-up storage: the visible top row is the last in memory.
    std::vector<uint8_t> Pixels(8);
    TksMapIterator It;
    // With a scan stride of -4, row 0 starts at byte 4 and row 1 at byte 0, so imReaderX visits
    // bytes 4 to 7 and then 0 to 3.
    It.SetMap(Pixels.data() + 4);
    It.SetWidth(4);
    It.SetHeight(2);
    It.SetCellStride(1);
    It.SetScanStride(-4);
    It.SetMethod(imReaderX);
    std::vector<uint8_t*> Seen;
    for (uint8_t* P = It.First(); P != nullptr && Seen.size() < 10; P = It.Next()) Seen.push_back(P);
    const std::vector<uint8_t*> Expected{Pixels.data() + 4, Pixels.data() + 5, Pixels.data() + 6, Pixels.data() + 7,
                                         Pixels.data() + 0, Pixels.data() + 1, Pixels.data() + 2, Pixels.data() + 3};
    EXPECT_EQ(Seen, Expected);
    // SafeAt gives null for a column outside 0 to 3. Cell (3, 1) lies at 4 + 3 - 4 = byte 3.
    EXPECT_EQ(It.SafeAt(-1, 0), nullptr);
    EXPECT_EQ(It.SafeAt(4, 0), nullptr);
    EXPECT_EQ(It.SafeAt(3, 1), Pixels.data() + 3);
    EXPECT_EQ(It.Direction(), 1);

    // A 30-bit count maps to spf8bit, even though spf30bit itself takes four bytes. An unknown
    // format value such as 20 takes 0 bytes.
    EXPECT_EQ(ksBitCountToPixelFormat(30), spf8bit);
    EXPECT_EQ(ksPixelFormatToByteCount(spf30bit), 4);
    EXPECT_EQ(ksBitCountToPixelFormat(24), spf24bit);
    EXPECT_EQ(ksPixelFormatToByteCount(spf64bit), 8);
    EXPECT_EQ(ksPixelFormatToByteCount(static_cast<TksPixelFormat>(20)), 0);
}
