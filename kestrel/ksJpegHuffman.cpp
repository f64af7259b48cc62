// Code assignment, lookup tables and the per-block decoders.
#include "ksJpegHuffman.h"

#include <algorithm>

namespace kestrel {

bool ksHuffmanCodeSpaceValid(const std::array<uint8_t, 16>& ABitLengths) {
    // Code counts the codes available up to the current length: after adding the count at length L
    // it may be at most 2^L, and the shift doubles the room for L + 1. For BITS = {2, 1, ...}: L =
    // 1 gives 2 ≤ 2, then 4; L = 2 gives 5 > 4, so the table is rejected. An all-zero BITS passes.
    uint32_t Code = 0;
    for (int Length = 1; Length <= 16; ++Length) {
        Code += ABitLengths[static_cast<size_t>(Length - 1)];
        if (Code > (uint32_t{1} << Length)) return false;
        Code <<= 1;
    }
    return true;
}

// This expects FItems sorted by increasing length. Each valid record gets the previous code + 1,
// shifted left once per length step (canonical assignment). An invalid record gets Code 0, takes
// no code and does not move Length.
bool TksHuffmanCoder::GenerateCodeTable(TksHuffmanTable& ATable) {
    FCodes.clear();
    if (ATable.Count() == 0) return true;
    bool Valid = true;
    // Length starts at the first record's L, so any record shorter than it, or shorter than a
    // valid record before it, counts as out of order.
    int32_t Length = ATable.Items(0)->L;
    uint32_t Code = 0;
    int32_t MaxV = 0;
    for (TksHuffmanCode& Item : ATable.FItems) {
        if (Item.L < 1 || Item.L > 16 || Item.L < Length || Item.V < 0 || Item.V > 255) {
            Valid = false;
            Item.Code = 0;
            continue;
        }
        while (Length < Item.L) {
            ++Length;
            Code <<= 1;
        }
        // A code that no longer fits its length (for example a third code of length 1) still gets
        // assigned, but the table is reported invalid.
        if (Code >= (uint32_t{1} << Length)) Valid = false;
        Item.Code = static_cast<int32_t>(Code++);
        MaxV = std::max(MaxV, Item.V);
    }
    // FCodes covers symbols 0..MaxV; each slot names its symbol, and slots that no record fills
    // keep their default length. Where two records share a symbol, the later one wins.
    FCodes.resize(static_cast<size_t>(MaxV) + 1);
    for (size_t v = 0; v < FCodes.size(); ++v) FCodes[v].V = static_cast<int32_t>(v);
    for (const TksHuffmanCode& Item : ATable.FItems)
        if (Item.V >= 0 && Item.V <= MaxV) FCodes[static_cast<size_t>(Item.V)] = Item;
    return Valid;
}

TksHuffmanDecoder::TksHuffmanDecoder(TksDebugComponent* AOwner) : TksHuffmanCoder(AOwner), FLookup(4) {
    for (auto& Table : FLookup) {
        Table.Len.fill(0);
        Table.Value.fill(0);
    }
}

// This drops every second-level table and clears the fast table before any new entries are added.
// FLookupCount counts the second-level tables, which are numbered from 1, because table 0 is the
// first level.
void TksHuffmanDecoder::GenerateLookupTables(TksHuffmanTable& Table) {
    GenerateCodeTable(Table);
    FLookup.assign(4, TksHuffmanLookupTable{});
    FLookupCount = 0;
    FFast.fill(0);
}

// A symbol whose code has L ≤ kFastBits bits fills every index whose top L bits are the code: for
// L = 3 and code 101, First = 101 << 7 = 640, so entries 640..767 are filled. Codes longer than
// kFastBits leave their entries 0, which tells the decoders to take the slow path.
void TksHuffmanDecoder::BuildFastTable() {
    FFast.fill(0);
    for (size_t v = 0; v < FCodes.size(); ++v) {
        const int32_t L = FCodes[v].L;
        if (L < 1 || L > kFastBits) continue;
        const int32_t Symbol = static_cast<int32_t>(v);
        const int32_t S = ValueBitCount(Symbol);
        // The symbol's high nibble lands in entry bits 12-15, where DecodeAc reads the run.
        const uint32_t First = static_cast<uint32_t>(FCodes[v].Code) << (kFastBits - L);
        for (uint32_t k = 0; k < (1u << (kFastBits - L)); ++k) {
            uint32_t Entry =
                static_cast<uint32_t>(L) | static_cast<uint32_t>(Symbol) << 8 | static_cast<uint32_t>(S) << 16;
            // Example: L = 3 and S = 2 fit in 10 bits, so Raw = (k >> 5) & 3 and the entry
            // consumes 5 bits. The consumed count of at most 10 fits in bits 0-4, below the
            // kFastValue bit.
            if (L + S <= kFastBits) {
                // The value bits are the S bits that follow the code in the index.
                const int32_t Raw = S > 0 ? static_cast<int32_t>((k >> (kFastBits - L - S)) & ((1u << S) - 1)) : 0;
                const int32_t Value = S > 0 ? Extend(Raw, S) : 0;
                Entry = static_cast<uint32_t>(L + S) | kFastValue | static_cast<uint32_t>(Symbol) << 8 |
                        static_cast<uint32_t>(static_cast<uint16_t>(Value)) << 16;
            }
            FFast[First + k] = Entry;
        }
    }
}

// A code of up to 8 bits fills the 2^(8 - Len) entries that start at Code << (8 - Len): Len 5 with
// code 10110 fills 176..183. A longer code uses its top 8 bits to pick a second-level table,
// allocated on first use, and recurses once with the remaining Len - 8 (at most 8) bits.
void TksHuffmanDecoder::AddToLookupTable(int32_t Table, int32_t Code, int32_t Value, int32_t Len) {
    if (Len < 1 || Len > 16 || Code < 0 || Code >= (1 << Len)) return;
    TksHuffmanLookupTable* T = &FLookup[static_cast<size_t>(Table)];
    if (Len <= 8) {
        const int32_t First = Code << (8 - Len), Count = 1 << (8 - Len);
        for (int32_t k = 0; k < Count; ++k) {
            T->Len[static_cast<size_t>(First + k)] = static_cast<uint8_t>(Len);
            T->Value[static_cast<size_t>(First + k)] = static_cast<int16_t>(Value);
        }
        return;
    }
    const size_t P = static_cast<size_t>(Code >> (Len - 8));
    // A prefix already taken by a short code cannot also lead to a second-level table; the
    // code-space check keeps valid tables from ever getting here.
    if (T->Len[P] != 0 || Table != 0) return;
    // A Value of 0 at a free prefix means no second-level table yet, since table 0 is never a
    // second level. The Table != 0 test leaves only table 0 able to allocate one, so there are at
    // most 256, which fits FLookupCount.
    if (T->Value[P] == 0) {
        ++FLookupCount;
        // The doubling keeps index FLookupCount valid (count 4 in 4 tables grows them to 8). It
        // may move the vector, so T is taken again before use.
        if (FLookupCount >= FLookup.size()) FLookup.resize(FLookup.size() * 2, TksHuffmanLookupTable{});
        T = &FLookup[static_cast<size_t>(Table)];
        T->Value[P] = static_cast<int16_t>(FLookupCount);
    }
    AddToLookupTable(T->Value[P], Code & ((1 << (Len - 8)) - 1), Value, Len - 8);
}

// The base call leaves all lookup and fast entries zero, so returning early leaves the decoder
// with empty tables.
void Tks8bitHuffmanDecoder::GenerateLookupTables(TksHuffmanTable& Table) {
    TksHuffmanDecoder::GenerateLookupTables(Table);
    // FCodes was just rebuilt from Table; an invalid table fills no lookup entries.
    bool Valid = true;
    std::array<uint8_t, 16> Counts{};
    for (const TksHuffmanCode& Item : Table.FItems)
        if (Item.L >= 1 && Item.L <= 16)
            ++Counts[static_cast<size_t>(Item.L - 1)];
        else
            Valid = false;
    // FCodes is empty only for an empty table, which returns quietly without the warning.
    if (!Valid || !ksHuffmanCodeSpaceValid(Counts) || FCodes.empty()) {
        if (Table.Count() > 0) DebugOut(wsFail, "Invalid Huffman table");
        return;
    }
    for (size_t v = 0; v < FCodes.size(); ++v)
        if (FCodes[v].L > 0) AddToLookupTable(0, FCodes[v].Code, static_cast<int32_t>(v), FCodes[v].L);
    BuildFastTable();
}

template <bool Store>
void TksACBaselineHuffmanDecoder::DecodeAc(int16_t* Values, TksBitReader& AReader,
                                           const TksZigZagArray& AZigZag) const {
    // The bit buffer lives in registers here and goes back to the reader around every call
    // that uses it.
    uint64_t Bits = AReader.Bits();
    int32_t Left = AReader.BitsLeft();
    // k is the zig-zag index of the next AC coefficient. The loop ends at EOB (a zero category
    // other than ZRL 0xF0) or when k passes 63.
    for (int32_t k = 1; k < 64;) {
        // When the quick refill from the local copy cannot happen, the state goes back to the
        // reader for its own Fill and is read back afterwards.
        if (Left < 32 && !AReader.FillFrom(Bits, Left)) {
            AReader.SetBits(Bits, Left);
            AReader.Fill();
            Bits = AReader.Bits();
            Left = AReader.BitsLeft();
        }
        // Codes that come with their value in one lookup: the common case.
        const uint32_t Entry = Left >= kFastBits ? FFast[static_cast<size_t>(Bits >> (64 - kFastBits))] : 0;
        const int32_t Used = static_cast<int32_t>(Entry & 31);
        if (Entry & kFastValue) {
            Bits <<= Used;
            Left -= Used;
            const int32_t RS = static_cast<int32_t>((Entry >> 8) & 0xFF);
            if ((RS & 15) == 0) {
                // EOB leaves the loop through the final SetBits; ZRL skips 16 zero coefficients.
                if (RS != 0xF0) break;
                k += 16;
                continue;
            }
            k += RS >> 4; // at most 78: the guards of AZigZag cover it
            if constexpr (Store) {
                const uint8_t c = AZigZag[static_cast<size_t>(k)];
                // The value was stored as 16 bits in bits 16-31, so the signed shift restores its
                // sign.
                if (c != 0) Values[c] = static_cast<int16_t>(static_cast<int32_t>(Entry) >> 16);
            }
            ++k;
            continue;
        }
        // A short code whose value bits reach past the lookup (S >= 1): read them here.
        const int32_t ValueBits = static_cast<int32_t>((Entry >> 16) & 15);
        if (Used != 0 && Left >= Used + ValueBits) {
            Bits <<= Used;
            k += static_cast<int32_t>((Entry >> 12) & 15); // the run
            if constexpr (Store) {
                const uint8_t c = AZigZag[static_cast<size_t>(k)];
                if (c != 0)
                    Values[c] = static_cast<int16_t>(Extend(static_cast<int32_t>(Bits >> (64 - ValueBits)), ValueBits));
            }
            Bits <<= ValueBits;
            Left -= Used + ValueBits;
            ++k;
            continue;
        }
        // This slow path handles codes longer than kFastBits and the end of data: the reader
        // decodes with the two-level lookup, and the local copy is reloaded at the bottom.
        AReader.SetBits(Bits, Left);
        const int32_t RS = DecodeSymbol(AReader);
        const int32_t S = RS & 15, R = (RS >> 4) & 15;
        if (S == 0) {
            // Returning here is safe because the reader already holds the current bit state.
            if (RS != 0xF0) return;
            k += 16;
        } else if constexpr (Store) {
            const int32_t V = static_cast<int32_t>(AReader.GetBits(S));
            k += R; // at most 78: the guards of AZigZag cover it
            const uint8_t c = AZigZag[static_cast<size_t>(k)];
            if (c != 0) Values[c] = static_cast<int16_t>(Extend(V, S));
            ++k;
        } else {
            AReader.SkipBits(S);
            k += R + 1;
        }
        Bits = AReader.Bits();
        Left = AReader.BitsLeft();
    }
    AReader.SetBits(Bits, Left);
}

void TksACBaselineHuffmanDecoder::DecodeMcuBlock(TksMCUBlock& ABlock, TksBitReader& AReader,
                                                 const TksZigZagArray& AZigZag) const {
    DecodeAc<true>(ABlock.Values, AReader, AZigZag);
}

void TksACBaselineHuffmanDecoder::DecodeMcuBlockSkip(TksBitReader& AReader) const {
    // With Store false the zig-zag table and Values are never read, so the 1x1 table and the null
    // pointer only fill the arguments.
    DecodeAc<false>(nullptr, AReader, cJpegInverseZigZag1x1);
}

void TksDCProgressiveHuffmanDecoder::DecodeProgFirst(TksMCUBlock& ABlock, TksBitReader& AReader,
                                                     int32_t ApproxLow) const {
    const int32_t S = DecodeSymbol(AReader);
    // Category 0, and any category above 15, reads no bits and adds nothing.
    const int32_t Diff = S >= 1 && S <= 15 ? Extend(static_cast<int32_t>(AReader.GetBits(S)), S) : 0;
    *ABlock.PPred = Wrap16(*ABlock.PPred + Diff);
    // The point transform shifts left by ApproxLow: a predictor of 3 with ApproxLow 2 stores 12.
    ABlock.Values[0] = Wrap16(static_cast<int32_t>(static_cast<uint32_t>(*ABlock.PPred) << (ApproxLow & 15)));
}

void TksDCProgressiveHuffmanDecoder::DecodeProgRefine(TksMCUBlock& ABlock, TksBitReader& AReader,
                                                      int32_t ApproxLow) const {
    // One bit per block sets bit ApproxLow of the DC value.
    if (AReader.GetBits(1) != 0) ABlock.Values[0] = Wrap16(ABlock.Values[0] | (1 << (ApproxLow & 15)));
}

void TksACProgressiveHuffmanDecoder::DecodeProgFirst(TksMCUBlock& ABlock, TksBitReader& AReader, int32_t& EOBRun,
                                                     int32_t SSStart, int32_t SSEnd, int32_t ApproxLow) const {
    // Every block inside an end-of-band run has no bits in this scan; it only counts the run down.
    if (EOBRun > 0) {
        --EOBRun;
        return;
    }
    const int32_t End = std::min(SSEnd, 63);
    for (int32_t k = std::max(SSStart, 0); k <= End;) {
        const int32_t RS = DecodeSymbol(AReader);
        const int32_t S = RS & 15, R = (RS >> 4) & 15;
        if (S > 0) {
            const int32_t V = Extend(static_cast<int32_t>(AReader.GetBits(S)), S);
            k += R;
            const uint8_t c = cJpegInverseZigZag8x8[static_cast<size_t>(k)];
            if (c != 0) ABlock.Values[c] = Wrap16(static_cast<int32_t>(static_cast<uint32_t>(V) << (ApproxLow & 15)));
            ++k;
        } else if (R == 15) {
            k += 16;
        } else {
            // EOBn covers 2^R blocks plus R extra bits, this block included, hence the -1. For R =
            // 2 and bits 01 the run is 5, so four more blocks are skipped.
            EOBRun = 1 << R;
            if (R > 0) EOBRun += static_cast<int32_t>(AReader.GetBits(R));
            --EOBRun;
            return;
        }
    }
}

void TksACProgressiveHuffmanDecoder::DecodeProgRefine(TksMCUBlock& ABlock, TksBitReader& AReader, int32_t& EOBRun,
                                                      int32_t SSStart, int32_t SSEnd, int32_t ApproxLow) const {
    // P is the bit being refined, for example 4 when ApproxLow is 2.
    const int32_t P = 1 << (ApproxLow & 15);
    const int32_t End = std::min(SSEnd, 63);
    int16_t* Values = ABlock.Values;
    auto Correct = [&](int16_t& Coef) {
        // A correction bit moves a coefficient that is already non-zero by P away from zero.
        if (AReader.GetBits(1) != 0) Coef = Wrap16(Coef > 0 ? Coef + P : Coef - P);
    };
    int32_t k = std::max(SSStart, 0);
    if (EOBRun == 0) {
        while (k <= End) {
            const int32_t RS = DecodeSymbol(AReader);
            const int32_t S = RS & 15;
            int32_t R = (RS >> 4) & 15;
            // EOBn: the run length includes this block, whose remaining coefficients the tail loop
            // below corrects.
            if (S == 0 && R < 15) {
                EOBRun = 1 << R;
                if (R > 0) EOBRun += static_cast<int32_t>(AReader.GetBits(R));
                break;
            }
            const bool HasNew = S > 0;
            // The sign bit of a new coefficient comes right after its symbol, before the
            // correction bits of the coefficients it passes over.
            const int32_t NewValue = HasNew ? (AReader.GetBits(1) != 0 ? P : -P) : 0;
            // Non-zero coefficients take a correction bit and do not count toward the run. The
            // loop stops at the (R + 1)th zero coefficient, so for ZRL (R = 15) the ++k below
            // steps past 16 zeros.
            while (k <= End) {
                int16_t& Coef = Values[cJpegInverseZigZag8x8[static_cast<size_t>(k)]];
                if (Coef != 0) {
                    Correct(Coef);
                } else if (--R < 0) {
                    break;
                }
                ++k;
            }
            // If the band ran out before the zero was found, the new value is dropped.
            if (k <= End && HasNew) {
                const uint8_t c = cJpegInverseZigZag8x8[static_cast<size_t>(k)];
                if (c != 0) Values[c] = Wrap16(NewValue);
            }
            ++k;
        }
    }
    // This runs for a block inside an earlier run and for one that just read its EOB. For example,
    // EOB0 sets EOBRun to 1, this block's remaining corrections are read, and the run ends at 0.
    if (EOBRun > 0) {
        for (; k <= End; ++k) {
            int16_t& Coef = Values[cJpegInverseZigZag8x8[static_cast<size_t>(k)]];
            if (Coef != 0) Correct(Coef);
        }
        --EOBRun;
    }
}

} // namespace kestrel
