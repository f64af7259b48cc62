// Bit readers (both kinds run the same cases) and the bit writers.
#include "KestrelTestUtil.h"
#include "ksJpegBitstream.h"
#include "ksStreams.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

using namespace kestrel;
using kestrel::testing::Collector;
using kestrel::testing::Contents;
using kestrel::testing::Fill;

namespace {

// Selects which of the two bit readers a parameterised case builds.
enum class ReaderKind { Stream, Memory };

// Both kinds read from the same TMemoryStream pointer, so S must outlive the returned reader.
std::unique_ptr<TksBitReader> MakeReader(ReaderKind Kind, TMemoryStream& S) {
    if (Kind == ReaderKind::Stream) return std::make_unique<TksStreamBitReader>(&S);
    return std::make_unique<TksMemoryBitReader>(&S);
}

class BitReaderTest : public ::testing::TestWithParam<ReaderKind> {};

} // namespace

// $FF $00 is a stuffed byte that reads as a single $FF data byte, so the four bytes yield 24 bits.
TEST_P(BitReaderTest, StuffedByteIsData) {
    TMemoryStream S;
    Fill(S, {0x12, 0xFF, 0x00, 0x34});
    auto R = MakeReader(GetParam(), S);
    EXPECT_EQ(R->BitsLeft(), 24);
    EXPECT_EQ(R->GetBits(8), 0x12u);
    EXPECT_EQ(R->GetBits(8), 0xFFu);
    EXPECT_EQ(R->GetBits(8), 0x34u);
    EXPECT_FALSE(R->HasError());
}

// $FF $D3 is a marker, so the reader loads only $AB (8 bits) and records $D3 as the tag;
// HitMarkerNoBitsLeft turns true only once all 8 of those bits are removed.
TEST_P(BitReaderTest, StopsInFrontOfAMarker) {
    TMemoryStream S;
    Fill(S, {0xAB, 0xFF, 0xD3, 0x55, 0x66});
    auto R = MakeReader(GetParam(), S);
    EXPECT_TRUE(R->HitMarker());
    EXPECT_EQ(R->MarkerTag(), 0xD3);
    EXPECT_EQ(R->BitsLeft(), 8);
    EXPECT_FALSE(R->HitMarkerNoBitsLeft());
    EXPECT_EQ(R->ThisByte(), 0xAB);
    R->RemoveBits(4);
    EXPECT_FALSE(R->HitMarkerNoBitsLeft());
    R->RemoveBits(4);
    EXPECT_TRUE(R->HitMarkerNoBitsLeft());
    // Nothing after the marker is ever appended; reading on gives zero bits.
    EXPECT_EQ(R->GetBits(8), 0u);
    EXPECT_TRUE(R->HitEndOfStream());
    // Reset leaves the stream on the marker's $FF; the test skips the two marker bytes itself, and
    // Reload then refills from $55.
    R->Reset();
    EXPECT_EQ(S.Position(), 1); // on the marker's $FF
    uint8_t Marker[2];
    S.ReadBuffer(Marker, 2);
    R->Reload();
    EXPECT_FALSE(R->HitMarker());
    EXPECT_EQ(R->GetBits(16), 0x5566u);
}

// A lone final $FF counts neither as a marker nor as data, so 8 bits remain; GetBits(12) returns
// $A5 shifted left by 4, giving $A50.
TEST_P(BitReaderTest, EndOfDataAndTrailingFF) {
    TMemoryStream S;
    Fill(S, {0xA5, 0xFF});
    auto R = MakeReader(GetParam(), S);
    EXPECT_FALSE(R->HitMarker()); // a final lone $FF is no marker
    EXPECT_EQ(R->BitsLeft(), 8);
    // 12 bits from 8 valid ones: the 8 bits, then zeros.
    EXPECT_EQ(R->GetBits(12), 0xA50u);
    EXPECT_TRUE(R->HitEndOfStream());
    // Consuming far past the end keeps the state sane.
    for (int i = 0; i < 1000; ++i) R->RemoveBits(16);
    EXPECT_EQ(R->GetBits(16), 0u);
}

// After 12 bits the next 16 are $1223 (bits of $11 $22 $33 after the first nibble of $11);
// restoring position, bit buffer and count replays them, and reading on gives $3445.
TEST_P(BitReaderTest, SavedStateResumes) {
    TMemoryStream S;
    Fill(S, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
    auto R = MakeReader(GetParam(), S);
    R->GetBits(12);
    const int64_t Pos = R->GetStreamPos();
    const uint64_t Bits = R->Bits();
    const int32_t Left = R->BitsLeft();
    const uint32_t Next = R->GetBits(16);
    R->SetStreamPos(Pos);
    R->SetBits(Bits, Left);
    EXPECT_EQ(R->GetBits(16), Next);
    EXPECT_EQ(R->GetBits(16), 0x3445u);
}

INSTANTIATE_TEST_SUITE_P(Both, BitReaderTest, ::testing::Values(ReaderKind::Stream, ReaderKind::Memory));

// The image keeps its coded data in a TksFastMemStream: the memory reader reads it in place.
TEST(KsBitReader, MemoryReaderReadsAFastMemStream) {
    // The byte is written first and the stream rewound to 0 before the reader is built; $80 has
    // its top bit set.
    TksFastMemStream S;
    const uint8_t Byte = 0x80;
    S.Write(&Byte, 1);
    S.SetPosition(0);
    TksMemoryBitReader R(&S);
    EXPECT_EQ(R.GetBits(1), 1u);
    EXPECT_FALSE(R.HitEndOfStream());
}

namespace {
// Contents is taken while W is still alive, so the cases call Restart to get pending bits into the
// result.
std::vector<uint8_t> Written(const std::function<void(TksBitWriter&)>& Write) {
    TMemoryStream S;
    TksBitWriter W(&S);
    Write(W);
    return Contents(S);
}
} // namespace

// $FF is followed by a stuffed $00; the single 1-bit is padded with 1-bits to $FF, which is
// stuffed too.
TEST(KsBitWriter, StuffingPaddingAndExtend) {
    EXPECT_EQ(Written([](TksBitWriter& W) {
                  W.PutBits(0xFF, 8);
                  W.PutBits(1, 1);
                  W.Restart();
              }),
              (std::vector<uint8_t>{0xFF, 0x00, 0xFF, 0x00}));
    EXPECT_TRUE(Written([](TksBitWriter& W) { W.Restart(); }).empty());
    // Count 0 writes nothing (and must not shift by 32).
    EXPECT_EQ(Written([](TksBitWriter& W) {
                  W.PutBits(0, 0);
                  W.PutBits(0x5, 3);
                  W.PutBits(0, 0);
                  W.Restart();
              }),
              (std::vector<uint8_t>{0xBF}));
    // A 2-bit code 00, then the value in one's complement form: -3 in 2 bits is 00, -1 in
    // 1 bit 0, +1 in 1 bit 1, 5 in 3 bits 101; then padding 1-bits.
    const TksHuffmanCode NoCodeBits{0, 0, 0};
    struct Case {
        int32_t Value, Bits;
        uint8_t Byte;
    };
    // Each byte is code 00, then the value bits, then 1-padding: -3 gives 00 00 1111 = $0F, -1
    // gives 00 0 11111 = $1F, 1 gives 00 1 11111 = $3F, 5 gives 00 101 111 = $2F.
    for (const Case& C : {Case{-3, 2, 0x0F}, Case{-1, 1, 0x1F}, Case{1, 1, 0x3F}, Case{5, 3, 0x2F}}) {
        Collector Owner;
        EXPECT_EQ(Written([&](TksBitWriter& W) {
                      W.SetOwner(&Owner);
                      W.PutCodeExtend(TksHuffmanCode{2, 0, 0}, C.Value, C.Bits);
                      W.Restart();
                  }),
                  (std::vector<uint8_t>{C.Byte}))
            << C.Value;
    }
    // A code of length 0 is reported to the owner as a warning.
    Collector Owner;
    Written([&](TksBitWriter& W) {
        W.SetOwner(&Owner);
        W.PutCode(NoCodeBits);
    });
    EXPECT_TRUE(Owner.Has(wsWarn, "invalid Huffman code"));

    // CountBits is the bit count of the magnitude: 256 needs 9 bits, 32768 needs 16.
    EXPECT_EQ(TksBitWriter::CountBits(0), 0);
    EXPECT_EQ(TksBitWriter::CountBits(-1), 1);
    EXPECT_EQ(TksBitWriter::CountBits(255), 8);
    EXPECT_EQ(TksBitWriter::CountBits(-256), 9);
    EXPECT_EQ(TksBitWriter::CountBits(-32768), 16);
}

// 5000 × 16 one-bits make 10000 $FF bytes, each stuffed with $00, so 20000 bytes in all; at least
// 1024 are already out before Restart.
TEST(KsBitWriter, LongOutputIsFlushedInBlocks) {
    TMemoryStream S;
    TksBitWriter W(&S);
    for (int i = 0; i < 5000; ++i) W.PutBits(0xFFFF, 16);
    EXPECT_GE(S.Size(), 1024);
    W.Restart();
    EXPECT_EQ(S.Size(), 5000 * 4);
}

// The dry run counts the symbol in the code's third field: $F0 once, 3 twice. PutBits adds no
// count.
TEST(KsBitWriter, DryRunCountsSymbolsAndWritesNothing) {
    Tks8bitHuffmanHistogram Histogram{};
    TksDryRunBitWriter W;
    W.SetHistogram(&Histogram);
    W.PutCode(TksHuffmanCode{0, 0, 0xF0});
    W.PutCodeExtend(TksHuffmanCode{0, 0, 3}, 5, 3);
    W.PutCodeExtend(TksHuffmanCode{0, 0, 3}, -5, 3);
    W.PutBits(0xFF, 8);
    W.Restart();
    EXPECT_EQ(Histogram[0xF0], 1);
    EXPECT_EQ(Histogram[3], 2);
}

// The two readers deliver the same bits, flags and positions on the same bytes, stuffed
// bytes, markers and a trailing $FF included.
TEST(KsBitReader, StreamAndMemoryReadersAgree) {
    // Seed 5 makes the trials repeatable; bytes are biased toward $FF (3 in 8), $00 (1 in 8) and
    // $D0–$D7 (1 in 8) so that stuffing and markers occur often.
    std::mt19937 Rng(5);
    for (int Trial = 0; Trial < 300; ++Trial) {
        std::vector<uint8_t> Bytes(1 + Rng() % 40);
        for (uint8_t& B : Bytes) {
            const uint32_t Pick = Rng() % 8;
            B = Pick < 3    ? 0xFF
                : Pick == 3 ? 0x00
                : Pick == 4 ? static_cast<uint8_t>(0xD0 + Rng() % 8)
                            : static_cast<uint8_t>(Rng());
        }
        TMemoryStream A, B;
        Fill(A, Bytes);
        Fill(B, Bytes);
        TksStreamBitReader Stream(&A);
        TksMemoryBitReader Memory(&B);
        // The state is compared before each read, so a mismatch is caught at the step that causes
        // it.
        for (int Step = 0; Step < 60; ++Step) {
            ASSERT_EQ(Stream.Bits(), Memory.Bits()) << Trial << "/" << Step;
            ASSERT_EQ(Stream.BitsLeft(), Memory.BitsLeft()) << Trial << "/" << Step;
            ASSERT_EQ(Stream.HitMarker(), Memory.HitMarker()) << Trial << "/" << Step;
            ASSERT_EQ(Stream.MarkerTag(), Memory.MarkerTag()) << Trial << "/" << Step;
            ASSERT_EQ(Stream.HitEndOfStream(), Memory.HitEndOfStream()) << Trial << "/" << Step;
            const int Count = 1 + static_cast<int>(Rng() % 16);
            ASSERT_EQ(Stream.GetBits(Count), Memory.GetBits(Count)) << Trial << "/" << Step;
            // Resynchronising only on even steps leaves both paths exercised: skipping the marker,
            // or reading on into zeros.
            if (Stream.HitMarkerNoBitsLeft() && Step % 2 == 0) {
                // Resynchronise past the marker, as a coder does at a restart.
                Stream.Reset();
                Memory.Reset();
                ASSERT_EQ(A.Position(), B.Position()) << Trial << "/" << Step;
                uint8_t Marker[2];
                // Skips the two marker bytes in both streams before Reload.
                A.Read(Marker, 2);
                B.Read(Marker, 2);
                Stream.Reload();
                Memory.Reload();
            }
        }
    }
}
