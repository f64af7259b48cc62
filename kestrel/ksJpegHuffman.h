// Huffman side of the codec: canonical code assignment, the two-level decoding lookup, the
// per-block baseline and progressive decoders, the baseline encoders, and optimal code
// lengths limited to 16 bits. The coders own the MCU and scan loops and call these once
// per block.
#pragma once

#include "ksDebug.h"
#include "ksJpegBitstream.h"
#include "ksJpegTypes.h"
#include "ksSortedLists.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel {

// True when the 16 BITS counts fit the code space (no more codes at any length than the
// shorter ones leave room for), so that every code is assigned and lookups stay in bounds.
bool ksHuffmanCodeSpaceValid(const std::array<uint8_t, 16>& ABitLengths);

class TksEntropyCoder : public TksDebugPersistent {
  public:
    using TksDebugPersistent::TksDebugPersistent;
};

class TksHuffmanCoder : public TksEntropyCoder {
  public:
    using TksEntropyCoder::TksEntropyCoder;
    // Assigns canonical codes to ATable's records (by increasing length) and indexes them by
    // symbol in FCodes. False when the lengths are out of order, outside 1..16, or over-fill
    // the code space.
    virtual bool GenerateCodeTable(TksHuffmanTable& ATable);

    std::vector<TksHuffmanCode> FCodes; // by symbol value; L = 0 for symbols without a code
};

// Table 0 is indexed by the next 8 bits: Len > 0 is a whole code (length, symbol); Len = 0
// names the second-level table for the 8 bits after them, where Len is the length minus 8.
class TksHuffmanDecoder : public TksHuffmanCoder {
  public:
    explicit TksHuffmanDecoder(TksDebugComponent* AOwner = nullptr);
    virtual void GenerateLookupTables(TksHuffmanTable& Table);
    void AddToLookupTable(int32_t Table, int32_t Code, int32_t Value, int32_t Len);

    std::vector<TksHuffmanLookupTable> FLookup;
    uint16_t FLookupCount = 0;

    // One-lookup decoding of the codes of up to kFastBits bits. An entry holds the bits it
    // consumes (bits 0-4, 0 when the code is longer) and the symbol (bits 8-15). When the
    // code and the value bits that follow it fit the kFastBits, it has the flag kFastValue
    // and the value itself (bits 16-31, signed); else the count of value bits still to
    // read (bits 16-19).
    static constexpr int32_t kFastBits = 10;
    static constexpr uint32_t kFastValue = 0x20;
    std::array<uint32_t, 1 << kFastBits> FFast{};

  protected:
    // Value bits that follow a symbol's code (the magnitude category).
    virtual int32_t ValueBitCount(int32_t ASymbol) const { return ASymbol & 15; }
    // Fills FFast from FCodes; call once the codes are known to be valid.
    void BuildFastTable();
    // Decodes one symbol. A bit pattern that is no code yields some symbol; trouble shows
    // only through the reader's end-of-data and marker flags.
    int32_t DecodeSymbol(TksBitReader& AReader) const {
        const TksHuffmanLookupTable& First = FLookup[0];
        const uint8_t i = AReader.ThisByte();
        int32_t L = First.Len[i];
        int32_t S = First.Value[i];
        if (L == 0) {
            const TksHuffmanLookupTable& Second = FLookup[static_cast<size_t>(S)];
            const uint8_t j = AReader.NextByte();
            L = Second.Len[j] + 8;
            S = Second.Value[j];
        }
        AReader.SkipBits(L);
        return S;
    }
    // EXTEND of an S-bit raw value (S 1..15).
    static int32_t Extend(int32_t V, int32_t S) {
        return V < cExtendTest[static_cast<size_t>(S)] ? V + cExtendOffset[static_cast<size_t>(S)] : V;
    }
};

class Tks8bitHuffmanDecoder : public TksHuffmanDecoder {
  public:
    using TksHuffmanDecoder::TksHuffmanDecoder;
    void GenerateLookupTables(TksHuffmanTable& Table) override;
};

class TksDCBaselineHuffmanDecoder : public Tks8bitHuffmanDecoder {
  public:
    using Tks8bitHuffmanDecoder::Tks8bitHuffmanDecoder;
    // One DC difference, added to the predictor (16-bit) and stored in coefficient 0.
    void DecodeMcuBlock(TksMCUBlock& ABlock, TksBitReader& AReader) const;

  protected:
    // Categories above 15 are invalid at any precision and carry no bits.
    int32_t ValueBitCount(int32_t ASymbol) const override { return ASymbol <= 15 ? ASymbol : 0; }
};

// Inline: it runs once per block, and the MCU loop is its only caller.
inline void TksDCBaselineHuffmanDecoder::DecodeMcuBlock(TksMCUBlock& ABlock, TksBitReader& AReader) const {
    int32_t Diff;
    AReader.Fill();
    const uint32_t Entry = AReader.BitsLeft() >= kFastBits ? FFast[AReader.Peek(kFastBits)] : 0;
    const int32_t Used = static_cast<int32_t>(Entry & 31);
    const int32_t S = static_cast<int32_t>((Entry >> 16) & 15);
    if (Entry & kFastValue) {
        AReader.Drop(Used);
        Diff = static_cast<int16_t>(Entry >> 16);
    } else if (Used != 0 && AReader.BitsLeft() >= Used + S) {
        AReader.Drop(Used);
        Diff = Extend(static_cast<int32_t>(AReader.Peek(S)), S);
        AReader.Drop(S);
    } else {
        const int32_t Symbol = DecodeSymbol(AReader);
        // Categories above 15 are invalid at any precision: no bits, no difference.
        Diff = Symbol >= 1 && Symbol <= 15 ? Extend(static_cast<int32_t>(AReader.GetBits(Symbol)), Symbol) : 0;
    }
    // The predictor wraps at 16 bits.
    const int16_t Value = static_cast<int16_t>(static_cast<uint16_t>(*ABlock.PPred + Diff));
    ABlock.Values[0] = Value;
    *ABlock.PPred = Value;
}

class TksACBaselineHuffmanDecoder : public Tks8bitHuffmanDecoder {
  public:
    using Tks8bitHuffmanDecoder::Tks8bitHuffmanDecoder;
    // The 63 AC coefficients of a block, stored (when non-zero) where AZigZag says; entries 0
    // of AZigZag drop the value (guards past 63, positions outside a reduced block).
    void DecodeMcuBlock(TksMCUBlock& ABlock, TksBitReader& AReader, const TksZigZagArray& AZigZag) const;
    void DecodeMcuBlockSkip(TksBitReader& AReader) const;

  private:
    template <bool Store>
    void DecodeAc(int16_t* Values, TksBitReader& AReader, const TksZigZagArray& AZigZag) const;
};

class TksDCProgressiveHuffmanDecoder : public TksDCBaselineHuffmanDecoder {
  public:
    using TksDCBaselineHuffmanDecoder::TksDCBaselineHuffmanDecoder;
    void DecodeProgFirst(TksMCUBlock& ABlock, TksBitReader& AReader, int32_t ApproxLow) const;
    void DecodeProgRefine(TksMCUBlock& ABlock, TksBitReader& AReader, int32_t ApproxLow) const;
};

// Spectral bounds are held to 0..63 here whatever the scan header says.
class TksACProgressiveHuffmanDecoder : public TksACBaselineHuffmanDecoder {
  public:
    using TksACBaselineHuffmanDecoder::TksACBaselineHuffmanDecoder;
    void DecodeProgFirst(TksMCUBlock& ABlock, TksBitReader& AReader, int32_t& EOBRun, int32_t SSStart, int32_t SSEnd,
                         int32_t ApproxLow) const;
    void DecodeProgRefine(TksMCUBlock& ABlock, TksBitReader& AReader, int32_t& EOBRun, int32_t SSStart, int32_t SSEnd,
                          int32_t ApproxLow) const;
};

// ---- Encoding ---------------------------------------------------------------------------

class TksHuffmanNode : public TObject {
  public:
    int32_t FBitCount = 0;
    int64_t FCount = 0;              // frequency (64-bit: sums of a whole picture's counts)
    TksHuffmanCode* FCode = nullptr; // the symbol's record, none for inner nodes
    TksHuffmanNode* FB0 = nullptr;   // children of an inner node
    TksHuffmanNode* FB1 = nullptr;
};

// Ordered by code length ascending, then frequency descending; not owning.
class TksHuffmanNodeList : public TCustomSortedList {
  public:
    TksHuffmanNodeList() : TCustomSortedList(false) {}
    int32_t DoCompare(const TObject* Item1, const TObject* Item2) const override;
    TksHuffmanNode* Node(int Index) const { return static_cast<TksHuffmanNode*>(Items(Index)); }
};

class Tks8bitHuffmanEncoder : public TksHuffmanCoder {
  public:
    explicit Tks8bitHuffmanEncoder(TksDebugComponent* AOwner = nullptr) : TksHuffmanCoder(AOwner) {}
    // An empty table gives 256 records that only identify their symbol (statistics pass).
    bool GenerateCodeTable(TksHuffmanTable& ATable) override;
    Tks8bitHuffmanHistogram* GetHistogram() { return &FHistogram; }
    // BITS and HUFFVAL of an optimal code of at most 16 bits for the symbols counted in
    // FHistogram, the all-ones code left free; symbols ordered by length, then falling
    // count. Tc and Th are left to the caller.
    void OptimiseHuffmanFromHistogram(TksDHTMarkerInfo& Item);

    Tks8bitHuffmanHistogram FHistogram{};
    std::unique_ptr<TksHuffmanNodeList> FNodes;
    // FCodes packed for the encoding loops: code << 8 | length, by symbol (0 without a code).
    std::array<uint32_t, 256> FPacked{};

  protected:
    // Writes the code of ASymbol followed by ABitCount value bits (already in one's
    // complement form), as one write when the symbol has a code; a symbol without a code
    // warns through PutCode and writes the value bits alone.
    void PutSymbol(TksBitWriter& AWriter, int32_t ASymbol, uint32_t AValueBits, int32_t ABitCount) const {
        const uint32_t Packed = FPacked[static_cast<size_t>(ASymbol & 255)];
        const int32_t Length = static_cast<int32_t>(Packed & 255);
        if (Length != 0 && ASymbol < 256) {
            AWriter.AddBits((Packed >> 8) << ABitCount | AValueBits, Length + ABitCount);
        } else {
            AWriter.PutCode(CodeFor(ASymbol));
            AWriter.AddBits(AValueBits, ABitCount);
        }
    }
    // The ABitCount low bits that code AValue (T.81 F.1.2.1: negative values minus one).
    static uint32_t ValueBits(int32_t AValue, int32_t ABitCount) {
        const int32_t Bits = AValue < 0 ? AValue - 1 : AValue;
        return static_cast<uint32_t>(Bits) & static_cast<uint32_t>((uint64_t{1} << ABitCount) - 1);
    }

    // The record for a symbol; a symbol the table cannot hold gets an empty one (no bits,
    // and the writer's warning) instead of a read outside FCodes.
    TksHuffmanCode CodeFor(int32_t ASymbol) const {
        if (ASymbol >= 0 && static_cast<size_t>(ASymbol) < FCodes.size()) return FCodes[static_cast<size_t>(ASymbol)];
        return TksHuffmanCode{0, 0, ASymbol};
    }
};

// The per-block routines come twice: EncodeMcuBlock through the writer's virtual
// operations (a dry-run writer counts), and the coder's loop pair EncodeBlock (a real writer,
// no virtual calls) and CountBlock (adds to FHistogram), which give the same result.
class TksDCBaselineHuffmanEncoder : public Tks8bitHuffmanEncoder {
  public:
    using Tks8bitHuffmanEncoder::Tks8bitHuffmanEncoder;
    void EncodeMcuBlock(TksMCUBlock& ABlock, TksBitWriter& AWriter);
    void EncodeBlock(const int16_t* AValues, int16_t& APredictor, TksBitWriter& AWriter) const {
        const int32_t Diff = Difference(AValues, APredictor);
        const int32_t N = TksBitWriter::CountBits(Diff);
        PutSymbol(AWriter, N, ValueBits(Diff, N), N);
    }
    void CountBlock(const int16_t* AValues, int16_t& APredictor) {
        ++FHistogram[static_cast<size_t>(TksBitWriter::CountBits(Difference(AValues, APredictor)))];
    }

  private:
    // Coefficient 0 minus the predictor (16-bit arithmetic); the predictor follows.
    static int32_t Difference(const int16_t* AValues, int16_t& APredictor) {
        const int32_t Diff = static_cast<int16_t>(static_cast<uint16_t>(AValues[0] - APredictor));
        APredictor = AValues[0];
        return Diff;
    }
};

class TksACBaselineHuffmanEncoder : public Tks8bitHuffmanEncoder {
  public:
    using Tks8bitHuffmanEncoder::Tks8bitHuffmanEncoder;
    void EncodeMcuBlock(TksMCUBlock& ABlock, TksBitWriter& AWriter);
    void EncodeBlock(const int16_t* AValues, TksBitWriter& AWriter) const;
    void CountBlock(const int16_t* AValues);
};

// Entropy coders by table number. GetItems lengthens the list but creates nothing: an
// entry may be empty.
class TksEntropyCoderList : public TksObjectList<TksEntropyCoder> {
  public:
    TksEntropyCoder* GetItems(int Index) {
        if (Index < 0) ksListIndexError(Index);
        if (Index >= Count()) SetCount(Index + 1);
        return Items(Index);
    }
    void SetItems(int Index, std::unique_ptr<TksEntropyCoder> Value) {
        GetItems(Index);
        TksObjectList::SetItems(Index, std::move(Value));
    }
};

} // namespace kestrel
