// Huffman tables: code assignment, lookup, the per-block decoders and encoders, and the
// optimiser's code lengths against reference computations.
#include "KestrelTestUtil.h"
#include "ksJpegHuffman.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <queue>
#include <random>

using namespace kestrel;
using kestrel::testing::Collector;
using kestrel::testing::Contents;
using kestrel::testing::Fill;

namespace {

// The records of a table given as BITS and HUFFVAL.
template <class Values>
std::vector<TksHuffmanCode> MakeTable(const std::array<uint8_t, 16>& Bits, const Values& Vals) {
    // Each BITS entry at index L-1 counts the codes of length L, so records come out shortest
    // first, taking values in HUFFVAL order with the middle field left 0. Vals must hold at least
    // as many values as the BITS counts add up to.
    std::vector<TksHuffmanCode> Items;
    size_t Index = 0;
    for (int L = 1; L <= 16; ++L)
        for (int c = 0; c < Bits[static_cast<size_t>(L - 1)]; ++c) Items.push_back({L, 0, Vals[Index++]});
    return Items;
}

// Turns the optimiser's BITS/HUFFVAL output back into records, so an optimised table can feed both
// the code generators and the decoders.
std::vector<TksHuffmanCode> TableFromInfo(const TksDHTMarkerInfo& Info) {
    return MakeTable(Info.BitLengths, Info.BitValues);
}

// Bits written through a writer with a table's codes, ready to be read back.
struct BitBuilder {
    TMemoryStream S;
    // S is declared before W, so it is already constructed when W is handed its address.
    TksBitWriter W{&S};
    const std::vector<TksHuffmanCode>* Codes;
    // Only a pointer to the code vector is kept, so the vector must outlive the builder.
    explicit BitBuilder(const std::vector<TksHuffmanCode>& ACodes) : Codes(&ACodes) {}
    BitBuilder& Sym(int V) {
        // The symbol value is the index, so the code vector must be indexed by symbol value. AC
        // symbols such as 0xF0 need at least 256 entries.
        W.PutCode((*Codes)[static_cast<size_t>(V)]);
        return *this;
    }
    BitBuilder& Bits(uint32_t B, int N) {
        W.PutBits(B, N);
        return *this;
    }
    TMemoryStream& Done() {
        // The writer is restarted before rewinding, as the round-trip test does before writing a
        // marker, so that pending bits reach the stream.
        W.Restart();
        S.SetPosition(0);
        return S;
    }
};

} // namespace

TEST(KsHuffman, CanonicalCodesAndLookupOfTableK3) {
    TksHuffmanTable Table;
    Table.FItems = MakeTable(cHuffmanBitsDcLum, cHuffmanValDCLum);
    TksDCBaselineHuffmanDecoder Decoder;
    Decoder.GenerateLookupTables(Table);
    const auto& C = Decoder.FCodes;
    // The DC luminance table has 12 values, 0 to 11, each with one code.
    ASSERT_EQ(C.size(), 12u);
    EXPECT_EQ(C[0].L, 2);
    EXPECT_EQ(C[0].Code, 0);
    for (int s = 1; s <= 5; ++s) {
        EXPECT_EQ(C[static_cast<size_t>(s)].L, 3);
        EXPECT_EQ(C[static_cast<size_t>(s)].Code, s + 1); // 010 .. 110
    }
    EXPECT_EQ(C[6].L, 4);
    EXPECT_EQ(C[6].Code, 0b1110);
    for (int s = 7; s <= 11; ++s) {
        EXPECT_EQ(C[static_cast<size_t>(s)].L, s - 2);
        // For example, s = 9 has length 7: (1 << 7) - 1 = 127, and clearing the low bit gives 126
        // = 1111110.
        EXPECT_EQ(C[static_cast<size_t>(s)].Code, ((1 << (s - 2)) - 1) & ~1); // ones, then a 0
    }
    // In the first-level table, indexed by 8 bits, each index from 0 to 63 starts with 00, the
    // 2-bit code of symbol 0.
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(Decoder.FLookup[0].Len[i], 2);
        EXPECT_EQ(Decoder.FLookup[0].Value[i], 0);
    }
    // Index 254 = 11111110 is exactly the 8-bit code of symbol 10.
    EXPECT_EQ(Decoder.FLookup[0].Len[254], 8);
    EXPECT_EQ(Decoder.FLookup[0].Value[254], 10);
    // The all-ones byte is not a complete code, so Len is 0. Symbol 11's 9-bit code 111111110 goes
    // on in the second table, where every index with a top bit of 0 gives that symbol after 1 more
    // bit.
    EXPECT_EQ(Decoder.FLookup[0].Len[255], 0);
    EXPECT_EQ(Decoder.FLookup[0].Value[255], 1);
    for (size_t i = 0; i < 128; ++i) {
        EXPECT_EQ(Decoder.FLookup[1].Len[i], 1);
        EXPECT_EQ(Decoder.FLookup[1].Value[i], 11);
    }
}

// The typical tables are those libjpeg installs by default, and the motion-JPEG segment holds them.
TEST(KsHuffman, StandardTablesMatchLibjpeg) {
    jpeg_compress_struct Cinfo{};
    jpeg_error_mgr Err{};
    Cinfo.err = jpeg_std_error(&Err);
    jpeg_create_compress(&Cinfo);
    Cinfo.in_color_space = JCS_RGB;
    Cinfo.input_components = 3;
    jpeg_set_defaults(&Cinfo);
    // libjpeg maps quality 50 to a scale factor of 100.
    jpeg_set_quality(&Cinfo, 50, TRUE); // scale 100 %: the tables of Annex K as they stand
    auto Check = [](const JHUFF_TBL* T, const auto& Bits, const auto& Vals) {
        // libjpeg's bits array starts at index 1; bits[0] is unused.
        for (size_t i = 0; i < 16; ++i) EXPECT_EQ(T->bits[i + 1], Bits[i]);
        for (size_t i = 0; i < Vals.size(); ++i) EXPECT_EQ(T->huffval[i], Vals[i]);
    };
    Check(Cinfo.dc_huff_tbl_ptrs[0], cHuffmanBitsDcLum, cHuffmanValDCLum);
    Check(Cinfo.dc_huff_tbl_ptrs[1], cHuffmanBitsDCChrom, cHuffmanValDCChrom);
    Check(Cinfo.ac_huff_tbl_ptrs[0], cHuffmanBitsACLum, cHuffmanValACLum);
    Check(Cinfo.ac_huff_tbl_ptrs[1], cHuffmanBitsACChrom, cHuffmanValACChrom);
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(Cinfo.quant_tbl_ptrs[0]->quantval[i], cStdLuminanceQuantTbl[i]);
        EXPECT_EQ(Cinfo.quant_tbl_ptrs[1]->quantval[i], cStdChrominanceQuantTbl[i]);
    }
    jpeg_destroy_compress(&Cinfo);
    // Each table in the segment takes 1 class/id byte, 16 counts and its values. With 12, 12, 162
    // and 162 values, the tables start at 0, 29, 58 and 237, and the last value sits at 237 + 179
    // - 1 = 415.
    EXPECT_EQ(cMjpgDHTSeg[0], 0x00);
    EXPECT_EQ(cMjpgDHTSeg[29], 0x01);
    EXPECT_EQ(cMjpgDHTSeg[58], 0x10);
    EXPECT_EQ(cMjpgDHTSeg[237], 0x11);
    EXPECT_EQ(cMjpgDHTSeg[415], 0xFA);
}

TEST(KsHuffman, BaselineDecodeCases) {
    TksHuffmanTable DcTable;
    DcTable.FItems = MakeTable(cHuffmanBitsDcLum, cHuffmanValDCLum);
    TksDCBaselineHuffmanDecoder Dc;
    Dc.GenerateLookupTables(DcTable);
    struct DcCase {
        int Category;
        uint32_t Bits;
        int Diff;
    };
    // Extra bits that start with 0 encode a negative value: 0b010 in 3 bits is 2 - 7 = -5, and 11
    // zero bits give -(2^11 - 1) = -2047.
    for (const DcCase& Case : {DcCase{1, 0, -1}, DcCase{1, 1, 1}, DcCase{3, 0b010, -5}, DcCase{3, 0b101, 5},
                               DcCase{0, 0, 0}, DcCase{11, 0, -2047}}) {
        BitBuilder B(Dc.FCodes);
        B.Sym(Case.Category).Bits(Case.Bits, Case.Category);
        TksStreamBitReader R(&B.Done());
        TksCoefBlock Block{};
        // A nonzero predictor checks that the decoded difference is added to it and that the
        // predictor then holds the new DC value.
        int16_t Pred = 10;
        TksMCUBlock Mcu{Block.data(), &Pred};
        Dc.DecodeMcuBlock(Mcu, R);
        EXPECT_EQ(Block[0], 10 + Case.Diff) << Case.Category << "/" << Case.Bits;
        EXPECT_EQ(Pred, Block[0]);
    }

    TksHuffmanTable AcTable;
    AcTable.FItems = MakeTable(cHuffmanBitsACLum, cHuffmanValACLum);
    TksACBaselineHuffmanDecoder Ac;
    Ac.GenerateLookupTables(AcTable);
    auto DecodeAc = [&](BitBuilder& B, const TksZigZagArray& ZigZag) {
        TksMemoryBitReader R(&B.Done());
        TksCoefBlock Block{};
        int16_t Pred = 0;
        TksMCUBlock Mcu{Block.data(), &Pred};
        Ac.DecodeMcuBlock(Mcu, R, ZigZag);
        // Reading 8 more bits afterwards checks that the decoder used exactly the bits of the
        // block.
        return std::make_pair(Block, R.GetBits(8));
    };
    {
        BitBuilder B(Ac.FCodes); // EOB at once; the next byte stays unread
        B.Sym(0x00).Bits(0xA5, 8);
        auto [Block, Next] = DecodeAc(B, cJpegInverseZigZag8x8);
        EXPECT_EQ(Block, TksCoefBlock{});
        EXPECT_EQ(Next, 0xA5u);
    }
    {
        // Three ZRL reach position 49, then run 15 carries a value past 63: dropped, block ends.
        BitBuilder B(Ac.FCodes);
        // From position 1, three ZRLs of 16 zeros each reach 49. Run 15 then puts the value at 64,
        // past the block.
        B.Sym(0xF0).Sym(0xF0).Sym(0xF0).Sym(0xF1).Bits(1, 1).Bits(0x5A, 8);
        auto [Block, Next] = DecodeAc(B, cJpegInverseZigZag8x8);
        EXPECT_EQ(Block, TksCoefBlock{});
        EXPECT_EQ(Next, 0x5Au);
    }
    {
        // Values at positions 1..5 through the 2x2 map: only 1, 2 and 4 survive (as 1, 2, 3).
        BitBuilder B(Ac.FCodes);
        // Symbol 0x03 is run 0, size 3. Values 1, 2 and 3 have a leading 0 and decode as v - 7,
        // giving -6, -5 and -4, while 4 and 5 stay positive. The 2x2 map keeps zig-zag positions
        // 1, 2 and 4.
        for (int v = 1; v <= 5; ++v) B.Sym(0x03).Bits(static_cast<uint32_t>(v), 3);
        B.Sym(0x00);
        auto [Block, Next] = DecodeAc(B, cJpegInverseZigZag2x2);
        EXPECT_EQ(Block[1], -6);
        EXPECT_EQ(Block[2], -5);
        EXPECT_EQ(Block[3], 4);
        // All 64 positions except the three surviving values are zero, DC included.
        EXPECT_EQ(std::count(Block.begin(), Block.end(), 0), 61);
    }
}

TEST(KsHuffman, ProgressiveDecodeCases) {
    // Three 2-bit codes: EOB (00), EOB run of 2^2 + extra bits (01), run 0 / size 1 (10).
    std::array<uint8_t, 16> Bits{};
    Bits[1] = 3;
    TksHuffmanTable Table;
    // Bits[1] = 3 gives three codes of length 2, assigned in this value order.
    Table.FItems = MakeTable(Bits, std::array<uint8_t, 3>{0x00, 0x20, 0x01});
    TksACProgressiveHuffmanDecoder Ac;
    Ac.GenerateLookupTables(Table);
    {
        BitBuilder B(Ac.FCodes);
        // Extra bits 01 make a run of 4 + 1 = 5 blocks. The current block uses one of them, so 4
        // are left.
        B.Sym(0x20).Bits(0b01, 2);
        TksStreamBitReader R(&B.Done());
        TksCoefBlock Block{};
        int16_t Pred = 0;
        TksMCUBlock Mcu{Block.data(), &Pred};
        int32_t EOBRun = 0;
        Ac.DecodeProgFirst(Mcu, R, EOBRun, 1, 63, 0);
        EXPECT_EQ(EOBRun, 4);
        // Each of the next four blocks uses up one of the remaining run without reading bits, so
        // the run ends at 0.
        for (int i = 0; i < 4; ++i) Ac.DecodeProgFirst(Mcu, R, EOBRun, 1, 63, 0);
        EXPECT_EQ(EOBRun, 0);
        EXPECT_EQ(Block, TksCoefBlock{});
    }
    {
        // Refinement with Al = 1: new coefficient (sign bit 0) after correcting 6 and -6.
        BitBuilder B(Ac.FCodes);
        // Sign bit 0 makes the new coefficient -(1 << 1) = -2. Before it lands on the first zero
        // position (zig-zag 3), each nonzero coefficient passed over takes a correction bit. Bit 1
        // moves 6 and -6 away from zero by 2, giving 8 and -8. The final EOB ends the block.
        B.Sym(0x01).Bits(0, 1).Bits(1, 1).Bits(1, 1).Sym(0x00);
        TksStreamBitReader R(&B.Done());
        TksCoefBlock Block{};
        Block[cJpegInverseZigZag8x8[1]] = 6;
        Block[cJpegInverseZigZag8x8[2]] = -6;
        int16_t Pred = 0;
        TksMCUBlock Mcu{Block.data(), &Pred};
        int32_t EOBRun = 0;
        Ac.DecodeProgRefine(Mcu, R, EOBRun, 1, 63, 1);
        EXPECT_EQ(Block[cJpegInverseZigZag8x8[1]], 8);
        EXPECT_EQ(Block[cJpegInverseZigZag8x8[2]], -8);
        EXPECT_EQ(Block[cJpegInverseZigZag8x8[3]], -2);
        EXPECT_EQ(EOBRun, 0);
    }
    {
        // A spectral end beyond 63 from a corrupt header stays inside the block.
        BitBuilder B(Ac.FCodes);
        // Each code is run 0, size 1 with bit 1, giving +1. At most 63 of them fit in positions 1
        // to 63.
        for (int i = 0; i < 100; ++i) B.Sym(0x01).Bits(1, 1);
        TksStreamBitReader R(&B.Done());
        TksCoefBlock Block{};
        int16_t Pred = 0;
        TksMCUBlock Mcu{Block.data(), &Pred};
        int32_t EOBRun = 0;
        Ac.DecodeProgFirst(Mcu, R, EOBRun, 1, 255, 0);
        EXPECT_EQ(std::count(Block.begin(), Block.end(), 1), 63);
        Ac.DecodeProgRefine(Mcu, R, EOBRun, 1, 255, 0);
        // Refinement with the same corrupt end leaves the DC position untouched.
        EXPECT_EQ(Block[0], 0);
    }

    TksDCProgressiveHuffmanDecoder Dc;
    struct RefineCase {
        int16_t Before;
        uint32_t Bit;
        int16_t After;
    };
    // Refinement ORs the bit into the value at bit Al = 0. In two's complement, -4 is ...11100,
    // and OR 1 gives ...11101 = -3, so a negative value moves toward zero.
    for (const RefineCase& C : {RefineCase{-4, 1, -3}, RefineCase{6, 1, 7}, RefineCase{0, 1, 1}, RefineCase{6, 0, 6}}) {
        TMemoryStream S;
        // The bit goes in the top bit of the byte, which the reader takes first.
        Fill(S, {static_cast<uint8_t>(C.Bit << 7)});
        TksStreamBitReader R(&S);
        TksCoefBlock Block{};
        Block[0] = C.Before;
        int16_t Pred = 0;
        TksMCUBlock Mcu{Block.data(), &Pred};
        Dc.DecodeProgRefine(Mcu, R, 0);
        EXPECT_EQ(Block[0], C.After);
    }
}

TEST(KsHuffman, InvalidTablesNeverReachOutsideTheLookup) {
    // Three codes of length 1 over-fill the code space.
    std::array<uint8_t, 16> Bits{};
    // Three codes of length 1 would need 3/2 of the code space.
    Bits[0] = 3;
    Bits[15] = 200;
    std::array<uint8_t, 203> Values{};
    for (size_t i = 0; i < Values.size(); ++i) Values[i] = static_cast<uint8_t>(i);
    TksHuffmanTable Table;
    Table.FItems = MakeTable(Bits, Values);
    Collector Owner;
    // The owner collects the failure message that the table generator reports.
    TksACBaselineHuffmanDecoder Decoder(&Owner);
    Decoder.GenerateLookupTables(Table);
    EXPECT_TRUE(Owner.Has(wsFail, "Invalid Huffman table"));
    TMemoryStream S;
    // Bytes of 0xA7 make the decoder look up bit patterns that the over-full table leaves
    // undefined.
    Fill(S, std::vector<uint8_t>(64, 0xA7));
    TksMemoryBitReader R(&S);
    TksCoefBlock Block{};
    int16_t Pred = 0;
    TksMCUBlock Mcu{Block.data(), &Pred};
    for (int i = 0; i < 10; ++i) Decoder.DecodeMcuBlock(Mcu, R, cJpegInverseZigZag8x8);
    EXPECT_FALSE(ksHuffmanCodeSpaceValid(Bits));
    EXPECT_TRUE(ksHuffmanCodeSpaceValid(cHuffmanBitsACLum));
}

// ---- Optimal code lengths ---------------------------------------------------------------

namespace {

using Counts = std::vector<int64_t>; // by symbol, 0 = unused

// The optimiser's lengths by symbol.
std::map<int, int> Optimise(const Counts& C, TksDHTMarkerInfo* Out = nullptr) {
    // As in the encoder tests, the code table is generated from an empty table before the
    // histogram is filled or used. The counts are narrowed to int32.
    Tks8bitHuffmanEncoder Encoder;
    TksHuffmanTable Empty;
    Encoder.GenerateCodeTable(Empty);
    for (size_t i = 0; i < C.size(); ++i) (*Encoder.GetHistogram())[i] = static_cast<int32_t>(C[i]);
    TksDHTMarkerInfo Info;
    Encoder.OptimiseHuffmanFromHistogram(Info);
    std::map<int, int> Lengths;
    size_t Index = 0;
    for (int L = 1; L <= 16; ++L)
        for (int c = 0; c < Info.BitLengths[static_cast<size_t>(L - 1)]; ++c) Lengths[Info.BitValues[Index++]] = L;
    // The BITS counts must add up to exactly the number of HUFFVAL values.
    EXPECT_EQ(Index, Info.BitValues.size());
    if (Out) *Out = Info;
    return Lengths;
}

int64_t Cost(const Counts& C, const std::map<int, int>& Lengths) {
    int64_t Total = 0;
    // Only symbols that were given a code are counted, each weighted by its length.
    for (auto [Symbol, Length] : Lengths) Total += C[static_cast<size_t>(Symbol)] * Length;
    return Total;
}

double Kraft(const std::map<int, int>& Lengths) {
    double Sum = 0;
    // A sum below 1 shows that some code, here the all-ones code, is left unassigned.
    for (auto [Symbol, Length] : Lengths) Sum += std::ldexp(1.0, -Length);
    return Sum;
}

// Optimal lengths with at most MaxLength bits and the all-ones code kept free, by the
// package-merge algorithm over the used symbols plus one zero-weight placeholder (the free code).
int64_t ReferenceCost(const Counts& C, int MaxLength) {
    std::vector<int64_t> W;
    for (int64_t c : C)
        if (c != 0) W.push_back(c);
    // The zero-weight placeholder takes the free all-ones code without adding cost.
    W.push_back(0);
    const size_t N = W.size();
    // With one used symbol, the symbol and the placeholder take one bit each, so the cost is that
    // symbol's count.
    if (N == 2) return W[0];
    std::vector<size_t> Order(N);
    std::iota(Order.begin(), Order.end(), 0);
    std::sort(Order.begin(), Order.end(), [&](size_t a, size_t b) { return W[a] < W[b]; });
    struct Item {
        int64_t Weight;
        std::vector<int> Uses;
    };
    std::vector<Item> Leaves;
    for (size_t i : Order) {
        Item Leaf{W[i], std::vector<int>(N, 0)};
        Leaf.Uses[i] = 1;
        Leaves.push_back(Leaf);
    }
    std::vector<Item> List = Leaves;
    // Each of the MaxLength - 1 rounds pairs neighbours in the sorted list into packages and
    // merges them with the leaves. Ties keep leaves first, because std::merge takes from its first
    // range first.
    for (int Level = 1; Level < MaxLength; ++Level) {
        std::vector<Item> Packages;
        // An odd item left at the end of the list is dropped.
        for (size_t i = 0; i + 1 < List.size(); i += 2) {
            Item P{List[i].Weight + List[i + 1].Weight, List[i].Uses};
            for (size_t k = 0; k < N; ++k) P.Uses[k] += List[i + 1].Uses[k];
            Packages.push_back(std::move(P));
        }
        std::vector<Item> Merged;
        std::merge(Leaves.begin(), Leaves.end(), Packages.begin(), Packages.end(), std::back_inserter(Merged),
                   [](const Item& a, const Item& b) { return a.Weight < b.Weight; });
        List = std::move(Merged);
    }
    std::vector<int> Lengths(N, 0);
    // The first 2(N - 1) items are selected, and a symbol's length is the number of selected items
    // it occurs in. For example, weights {0, 5, 10} with limit 2 give [0, 5, pkg 5, 10]. All four
    // are taken, so the lengths are 2, 2 and 1, and the cost is 5×2 + 10×1 = 20.
    for (size_t i = 0; i < 2 * (N - 1); ++i)
        for (size_t k = 0; k < N; ++k) Lengths[k] += List[i].Uses[k];
    int64_t Total = 0;
    for (size_t k = 0; k < N; ++k) Total += W[k] * Lengths[k];
    return Total;
}

// Depth of a plain Huffman tree over the used symbols (no length limit).
int HuffmanDepth(const Counts& C) {
    using Node = std::pair<int64_t, int>; // weight, depth of its deepest leaf
    // A min-heap ordered by weight, then by depth. Each merge records one more level than the
    // deeper of its two parts.
    std::priority_queue<Node, std::vector<Node>, std::greater<>> Queue;
    for (int64_t c : C)
        if (c != 0) Queue.push({c, 0});
    while (Queue.size() > 1) {
        const Node A = Queue.top();
        Queue.pop();
        const Node B = Queue.top();
        Queue.pop();
        Queue.push({A.first + B.first, std::max(A.second, B.second) + 1});
    }
    // No used symbols gives depth 0.
    return Queue.empty() ? 0 : Queue.top().second;
}

} // namespace

TEST(KsHuffmanOptimiser, SmallCases) {
    Counts One(256, 0);
    One[42] = 7;
    TksDHTMarkerInfo Info;
    // A single symbol gets a 2-bit code, so BITS holds one code of length 2.
    EXPECT_EQ(Optimise(One, &Info), (std::map<int, int>{{42, 2}}));
    EXPECT_EQ(Info.BitLengths[1], 1);
    Counts Two(256, 0);
    Two[1] = 10;
    Two[2] = 5;
    // Counts 10 and 5 give lengths 1 and 2, whose codes are 0 and 10, leaving 11 free.
    EXPECT_EQ(Optimise(Two, &Info), (std::map<int, int>{{1, 1}, {2, 2}}));
    TksHuffmanTable Table;
    Table.FItems = TableFromInfo(Info);
    TksHuffmanCoder Coder;
    Coder.GenerateCodeTable(Table);
    EXPECT_EQ(Coder.FCodes[1].Code, 0);
    EXPECT_EQ(Coder.FCodes[2].Code, 0b10);
    // An all-zero histogram gives no codes and no values.
    EXPECT_TRUE(Optimise(Counts(256, 0), &Info).empty());
    EXPECT_TRUE(Info.BitValues.empty());
}

// Total coded size equals the optimum under the 16-bit limit with the all-ones code free.
TEST(KsHuffmanOptimiser, OptimalOnRandomAndSkewedCounts) {
    std::mt19937 Rng(1234);
    int Limited = 0;
    for (int Trial = 0; Trial < 30; ++Trial) {
        Counts C(256, 0);
        // Symbols are drawn at random and may repeat, so fewer distinct symbols than Used can end
        // up set.
        const int Used = 2 + static_cast<int>(Rng() % 255);
        for (int i = 0; i < Used; ++i) {
            const size_t Symbol = Rng() % 256;
            // Trials cycle through three count shapes: flat, geometric decay by 0.8, and mostly
            // tiny counts with one in four drawn up to a million.
            switch (Trial % 3) {
            case 0:
                C[Symbol] = 1 + Rng() % 1000;
                break; // flat
            case 1:
                C[Symbol] = 1 + static_cast<int64_t>(1e6 * std::pow(0.8, i));
                break; // geometric
            default:
                C[Symbol] = 1 + static_cast<int64_t>(Rng() % 4 == 0 ? Rng() % 1000000 : Rng() % 10);
                break;
            }
        }
        const auto Lengths = Optimise(C);
        for (auto [Symbol, Length] : Lengths) EXPECT_LE(Length, 16);
        EXPECT_LT(Kraft(Lengths), 1.0);
        const int64_t Got = Cost(C, Lengths), Best = ReferenceCost(C, 16);
        // This counts trials whose unlimited tree is 16 or more deep, so the length limit is
        // actually exercised.
        Limited += HuffmanDepth(C) >= 16;
        EXPECT_EQ(Got, Best) << "trial " << Trial;
    }
    std::printf("trials whose unlimited Huffman code would exceed 16 bits: %d of 30\n", Limited);
    EXPECT_GT(Limited, 5);
}

TEST(KsHuffmanOptimiser, FibonacciCountsStayWithin16Bits) {
    Counts C(256, 0);
    int64_t A = 1, B = 1;
    // The 40 Fibonacci counts merge one at a time in plain Huffman coding, giving a tree 39 deep,
    // so every length must be pulled under 16.
    for (size_t i = 0; i < 40; ++i) {
        C[i] = A;
        const int64_t Next = A + B;
        A = B;
        B = Next;
    }
    TksDHTMarkerInfo Info;
    const auto Lengths = Optimise(C, &Info);
    // Every one of the 40 used symbols keeps a code after limiting.
    EXPECT_EQ(Lengths.size(), 40u);
    for (auto [Symbol, Length] : Lengths) EXPECT_LE(Length, 16);
    EXPECT_LT(Kraft(Lengths), 1.0);
    EXPECT_TRUE(ksHuffmanCodeSpaceValid(Info.BitLengths));
    const int64_t Got = Cost(C, Lengths), Best = ReferenceCost(C, 16);
    EXPECT_EQ(Got, Best);
}

// ---- Encoding ---------------------------------------------------------------------------

TEST(KsHuffmanEncoder, RunsOfZerosUseZrl) {
    Tks8bitHuffmanHistogram Histogram{};
    TksDryRunBitWriter Counter;
    Counter.SetHistogram(&Histogram);
    TksACBaselineHuffmanEncoder Encoder;
    TksHuffmanTable Empty;
    Encoder.GenerateCodeTable(Empty);
    TksCoefBlock Block{};
    // From position 1, the value at zig-zag 40 follows 39 zeros. That is two ZRLs (32), then run 7
    // with size 2 for magnitude 3 (0x72), then EOB for positions 41 to 63.
    Block[cJpegInverseZigZag8x8[40]] = -3;
    int16_t Pred = 0;
    TksMCUBlock Mcu{Block.data(), &Pred};
    Encoder.EncodeMcuBlock(Mcu, Counter);
    EXPECT_EQ(Histogram[0xF0], 2);
    EXPECT_EQ(Histogram[0x72], 1);
    EXPECT_EQ(Histogram[0x00], 1);
    EXPECT_EQ(std::accumulate(Histogram.begin(), Histogram.end(), 0), 4);
}

// Random blocks: a counting pass, optimised tables, encoding with a restart marker in the
// middle, and decoding back through both readers.
TEST(KsHuffmanEncoder, RoundTripThroughWriterAndReaders) {
    std::mt19937 Rng(99);
    const int BlockCount = 400;
    std::vector<TksCoefBlock> Blocks(BlockCount);
    for (TksCoefBlock& B : Blocks) {
        B.fill(0);
        // DC values span -2047 to 2047, within category 11.
        B[0] = static_cast<int16_t>(static_cast<int>(Rng() % 4095) - 2047);
        const int NonZero = static_cast<int>(Rng() % 40);
        for (int i = 0; i < NonZero; ++i) {
            // AC values are mostly within ±7, with one in eight up to ±1023. Positions are random,
            // so a later value can overwrite an earlier one.
            const int Magnitude = Rng() % 8 == 0 ? 1023 : 7;
            B[1 + Rng() % 63] = static_cast<int16_t>(static_cast<int>(Rng() % (2 * Magnitude + 1)) - Magnitude);
        }
    }
    TksDCBaselineHuffmanEncoder DcEnc;
    TksACBaselineHuffmanEncoder AcEnc;
    TksHuffmanTable Empty;
    DcEnc.GenerateCodeTable(Empty);
    AcEnc.GenerateCodeTable(Empty);
    TksDryRunBitWriter Counter;
    int16_t Pred = 0;
    // The dry-run writer's histogram is switched before each encoder call, so DC and AC symbols
    // are counted separately. The shared predictor turns DC values into differences as in the real
    // pass.
    for (TksCoefBlock& B : Blocks) {
        TksMCUBlock Mcu{B.data(), &Pred};
        Counter.SetHistogram(DcEnc.GetHistogram());
        DcEnc.EncodeMcuBlock(Mcu, Counter);
        Counter.SetHistogram(AcEnc.GetHistogram());
        AcEnc.EncodeMcuBlock(Mcu, Counter);
    }
    TksDHTMarkerInfo DcInfo, AcInfo;
    DcEnc.OptimiseHuffmanFromHistogram(DcInfo);
    AcEnc.OptimiseHuffmanFromHistogram(AcInfo);
    TksHuffmanTable DcTable, AcTable;
    DcTable.FItems = TableFromInfo(DcInfo);
    AcTable.FItems = TableFromInfo(AcInfo);

    TMemoryStream Coded;
    {
        TksDCBaselineHuffmanEncoder Dc;
        TksACBaselineHuffmanEncoder Ac;
        Collector Owner;
        Dc.SetOwner(&Owner);
        Ac.SetOwner(&Owner);
        ASSERT_TRUE(Dc.GenerateCodeTable(DcTable));
        ASSERT_TRUE(Ac.GenerateCodeTable(AcTable));
        TksBitWriter W(&Coded);
        W.SetOwner(&Owner);
        // The predictor starts again at 0 at the start and after the restart marker, and the
        // decoder below does the same.
        Pred = 0;
        for (int i = 0; i < BlockCount; ++i) {
            if (i == BlockCount / 2) {
                // The writer is restarted before the marker bytes go straight to the stream, so
                // the bits already coded come first.
                W.Restart();
                const uint8_t Rst[2] = {0xFF, mkRST0};
                Coded.WriteBuffer(Rst, 2);
                Pred = 0;
            }
            TksMCUBlock Mcu{Blocks[static_cast<size_t>(i)].data(), &Pred};
            Dc.EncodeMcuBlock(Mcu, W);
            Ac.EncodeMcuBlock(Mcu, W);
        }
        W.Restart();
        EXPECT_TRUE(Owner.Messages.empty());
    }
    const std::vector<uint8_t> Bytes = Contents(Coded);
    int Stuffed = 0;
    // This counts 0xFF 0x00 pairs, the stuffed bytes that the readers must remove.
    for (size_t i = 0; i + 1 < Bytes.size(); ++i) Stuffed += Bytes[i] == 0xFF && Bytes[i + 1] == 0x00;
    EXPECT_GT(Stuffed, 0);

    for (bool Memory : {false, true}) {
        Coded.SetPosition(0);
        std::unique_ptr<TksBitReader> R;
        if (Memory)
            R = std::make_unique<TksMemoryBitReader>(&Coded);
        else
            R = std::make_unique<TksStreamBitReader>(&Coded);
        TksDCBaselineHuffmanDecoder Dc;
        TksACBaselineHuffmanDecoder Ac;
        Dc.GenerateLookupTables(DcTable);
        Ac.GenerateLookupTables(AcTable);
        Pred = 0;
        for (int i = 0; i < BlockCount; ++i) {
            if (i == BlockCount / 2) {
                // The reader stops at the marker. Between Reset and Reload, the test reads the two
                // marker bytes from the stream itself before decoding resumes.
                ASSERT_TRUE(R->HitMarker());
                EXPECT_EQ(R->MarkerTag(), mkRST0);
                R->Reset();
                uint8_t Marker[2];
                Coded.ReadBuffer(Marker, 2);
                R->Reload();
                Pred = 0;
            }
            TksCoefBlock Out{};
            TksMCUBlock Mcu{Out.data(), &Pred};
            Dc.DecodeMcuBlock(Mcu, *R);
            Ac.DecodeMcuBlock(Mcu, *R, cJpegInverseZigZag8x8);
            ASSERT_EQ(Out, Blocks[static_cast<size_t>(i)]) << "block " << i << (Memory ? " memory" : " stream");
        }
        // After the last block, the reader has not reported running past the end of the coded
        // data.
        EXPECT_FALSE(R->HitEndOfStream());
    }
}
