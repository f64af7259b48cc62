// Encoder side of ksJpegHuffman: baseline block encoders and the optimiser of code lengths.
#include "ksJpegHuffman.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace kestrel {

namespace {

// Optimal code lengths of at most MaxLength bits for the given weights, with one code of
// the longest length left unused: the package-merge algorithm over the weights plus one
// zero-weight placeholder that takes the place of the free code.
std::vector<int32_t> LimitedCodeLengths(const std::vector<int64_t>& AWeights, int32_t MaxLength) {
    struct Item {
        int64_t Weight;
        int32_t Leaf;        // index into Order, or -1 for a package
        int32_t Child0 = -1; // packages: the two items of the level below
        int32_t Child1 = -1;
    };
    const size_t N = AWeights.size() + 1;
    std::vector<int64_t> Weights = AWeights;
    Weights.push_back(0);
    std::vector<int32_t> Order(N);
    for (size_t i = 0; i < N; ++i) Order[i] = static_cast<int32_t>(i);
    std::stable_sort(Order.begin(), Order.end(), [&](int32_t a, int32_t b) { return Weights[a] < Weights[b]; });

    std::vector<Item> Leaves;
    for (size_t i = 0; i < N; ++i) Leaves.push_back({Weights[static_cast<size_t>(Order[i])], static_cast<int32_t>(i)});
    std::vector<std::vector<Item>> Levels{Leaves};
    for (int32_t Level = 1; Level < MaxLength; ++Level) {
        const std::vector<Item>& Below = Levels.back();
        std::vector<Item> Merged;
        Merged.reserve(Leaves.size() + Below.size() / 2);
        size_t l = 0, p = 0;
        const size_t Packages = Below.size() / 2;
        while (l < Leaves.size() || p < Packages) {
            const bool TakeLeaf = p == Packages || (l < Leaves.size() &&
                                                    Leaves[l].Weight <= Below[2 * p].Weight + Below[2 * p + 1].Weight);
            if (TakeLeaf) {
                Merged.push_back(Leaves[l++]);
            } else {
                Merged.push_back({Below[2 * p].Weight + Below[2 * p + 1].Weight, -1, static_cast<int32_t>(2 * p),
                                  static_cast<int32_t>(2 * p + 1)});
                ++p;
            }
        }
        Levels.push_back(std::move(Merged));
    }
    // Every appearance of a leaf among the first 2N - 2 items of the top list adds one bit.
    std::vector<int32_t> Lengths(N, 0);
    std::vector<std::pair<size_t, int32_t>> Stack; // (level, index)
    for (size_t i = 0; i < 2 * (N - 1) && i < Levels.back().size(); ++i) Stack.emplace_back(Levels.size() - 1, i);
    while (!Stack.empty()) {
        const auto [Level, Index] = Stack.back();
        Stack.pop_back();
        const Item& It = Levels[Level][static_cast<size_t>(Index)];
        if (It.Leaf >= 0) {
            ++Lengths[static_cast<size_t>(Order[static_cast<size_t>(It.Leaf)])];
        } else {
            Stack.emplace_back(Level - 1, It.Child0);
            Stack.emplace_back(Level - 1, It.Child1);
        }
    }
    Lengths.pop_back(); // the placeholder
    return Lengths;
}

} // namespace

int32_t TksHuffmanNodeList::DoCompare(const TObject* Item1, const TObject* Item2) const {
    const auto* A = static_cast<const TksHuffmanNode*>(Item1);
    const auto* B = static_cast<const TksHuffmanNode*>(Item2);
    const int32_t Result = CompareInteger(A->FBitCount, B->FBitCount);
    return Result != 0 ? Result : CompareInteger(B->FCount, A->FCount);
}

bool Tks8bitHuffmanEncoder::GenerateCodeTable(TksHuffmanTable& ATable) {
    FPacked.fill(0);
    if (ATable.Count() > 0) {
        const bool Result = TksHuffmanCoder::GenerateCodeTable(ATable);
        for (const TksHuffmanCode& Code : FCodes)
            if (Code.L > 0 && Code.L <= 16 && Code.V >= 0 && Code.V < 256)
                FPacked[static_cast<size_t>(Code.V)] =
                    static_cast<uint32_t>(Code.Code) << 8 | static_cast<uint32_t>(Code.L);
        return Result;
    }
    FCodes.assign(256, TksHuffmanCode{});
    for (size_t v = 0; v < FCodes.size(); ++v) FCodes[v].V = static_cast<int32_t>(v);
    return true;
}

void Tks8bitHuffmanEncoder::OptimiseHuffmanFromHistogram(TksDHTMarkerInfo& Item) {
    if (!FNodes) FNodes = std::make_unique<TksHuffmanNodeList>();
    FNodes->Clear();
    // Every node of this call lives here until the call ends; FB0/FB1 only link them.
    std::vector<std::unique_ptr<TksHuffmanNode>> Arena;
    auto NewNode = [&Arena]() {
        Arena.push_back(std::make_unique<TksHuffmanNode>());
        return Arena.back().get();
    };

    for (size_t i = 0; i < FCodes.size() && i < FHistogram.size(); ++i)
        if (FHistogram[i] != 0) {
            TksHuffmanNode* Leaf = NewNode();
            Leaf->FCode = &FCodes[i];
            Leaf->FCount = FHistogram[i];
            FNodes->Add(Leaf);
        }
    Item.BitValues.assign(static_cast<size_t>(FNodes->Count()), 0);
    Item.BitLengths.fill(0);
    if (FNodes->Count() == 0) return;

    // Huffman's construction: merge the two rarest nodes until one is left.
    while (FNodes->Count() > 1) {
        TksHuffmanNode* A = static_cast<TksHuffmanNode*>(FNodes->Extract(FNodes->Count() - 1));
        TksHuffmanNode* B = static_cast<TksHuffmanNode*>(FNodes->Extract(FNodes->Count() - 1));
        TksHuffmanNode* Inner = NewNode();
        Inner->FB0 = A;
        Inner->FB1 = B;
        Inner->FCount = A->FCount + B->FCount;
        FNodes->Add(Inner);
    }
    TksHuffmanNode* Root = FNodes->Node(0);
    FNodes->Clear();
    if (Root->FCode != nullptr) {
        Root->FBitCount = 1;
        FNodes->Add(Root);
    } else {
        std::function<void(TksHuffmanNode*, int32_t)> Walk = [&](TksHuffmanNode* Node, int32_t Depth) {
            for (TksHuffmanNode* Child : {Node->FB0, Node->FB1}) {
                if (Child->FCode != nullptr) {
                    Child->FBitCount = Depth;
                    FNodes->Add(Child);
                } else {
                    Walk(Child, Depth + 1);
                }
            }
        };
        Walk(Root, 1);
    }

    // Keep the all-ones code free (T.81 K.2): one longest code gets a bit longer.
    FNodes->Node(FNodes->Count() - 1)->FBitCount += 1;

    // With two symbols or more the lengths are recomputed as the optimum with the all-ones
    // code free and at most 16 bits: lengthening one code costs more than reserving the
    // code inside the construction does, and the pairwise shortening of T.81 Figure K.3
    // for codes longer than 16 bits can miss the optimum by a fraction of a percent.
    if (FNodes->Count() > 1) {
        std::vector<TksHuffmanNode*> Leaves;
        for (int i = 0; i < FNodes->Count(); ++i) Leaves.push_back(FNodes->Node(i));
        FNodes->Clear();
        std::vector<int64_t> Weights;
        for (const TksHuffmanNode* Leaf : Leaves) Weights.push_back(Leaf->FCount);
        const std::vector<int32_t> Lengths = LimitedCodeLengths(Weights, 16);
        for (size_t i = 0; i < Leaves.size(); ++i) {
            Leaves[i]->FBitCount = Lengths[i];
            FNodes->Add(Leaves[i]);
        }
    }

    for (int i = 0; i < FNodes->Count(); ++i) {
        const TksHuffmanNode* Node = FNodes->Node(i);
        const int32_t Length = std::min(Node->FBitCount, 16);
        ++Item.BitLengths[static_cast<size_t>(Length - 1)];
        Item.BitValues[static_cast<size_t>(i)] = static_cast<uint8_t>(Node->FCode->V);
    }
    FNodes->Clear();
}

void TksDCBaselineHuffmanEncoder::EncodeMcuBlock(TksMCUBlock& ABlock, TksBitWriter& AWriter) {
    const int16_t Coef = ABlock.Values[0];
    const int32_t Diff = static_cast<int16_t>(static_cast<uint16_t>(Coef - *ABlock.PPred));
    *ABlock.PPred = Coef;
    const int32_t N = TksBitWriter::CountBits(Diff);
    AWriter.PutCodeExtend(CodeFor(N), Diff, N);
}

void TksACBaselineHuffmanEncoder::EncodeMcuBlock(TksMCUBlock& ABlock, TksBitWriter& AWriter) {
    int32_t Run = 0;
    for (size_t k = 1; k < 64; ++k) {
        int32_t Coef = ABlock.Values[cJpegInverseZigZag8x8[k]];
        if (Coef == 0) {
            ++Run;
            continue;
        }
        while (Run > 15) {
            AWriter.PutCode(CodeFor(0xF0));
            Run -= 16;
        }
        // -32768 would need category 16, which no AC symbol has: code it as -32767.
        if (Coef < -32767) Coef = -32767;
        const int32_t N = TksBitWriter::CountBits(Coef);
        AWriter.PutCodeExtend(CodeFor(Run * 16 + N), Coef, N);
        Run = 0;
    }
    if (Run > 0) AWriter.PutCode(CodeFor(0));
}

namespace {

// The 63 AC coefficients in zig-zag order (Z[1..63]) and a mask with bit k set when Z[k] is
// not zero; -32768, which no AC category holds, becomes -32767.
uint64_t ZigZagNonZero(const int16_t* AValues, int16_t* Z) {
    uint64_t Mask = 0;
    for (size_t k = 1; k < 64; ++k) {
        int16_t Coef = AValues[cJpegInverseZigZag8x8[k]];
        if (Coef == -32768) Coef = -32767;
        Z[k] = Coef;
        Mask |= static_cast<uint64_t>(Coef != 0) << k;
    }
    return Mask;
}

} // namespace

namespace {

// Calls AOnSymbol(symbol, value, magnitude category) for the run/size symbols of a block's
// AC coefficients in order: ZRL for runs past 15, EOB after the last non-zero coefficient.
template <class TOnSymbol>
void ForEachAcSymbol(const int16_t* AValues, TOnSymbol&& AOnSymbol) {
    int16_t Z[64];
    uint64_t Mask = ZigZagNonZero(AValues, Z);
    int32_t Last = 0;
    while (Mask != 0) {
        const int32_t k = std::countr_zero(Mask);
        Mask &= Mask - 1;
        int32_t Run = k - Last - 1;
        Last = k;
        for (; Run > 15; Run -= 16) AOnSymbol(0xF0, 0, 0);
        const int32_t N = TksBitWriter::CountBits(Z[k]);
        AOnSymbol(Run * 16 + N, Z[k], N);
    }
    if (Last < 63) AOnSymbol(0, 0, 0);
}

} // namespace

void TksACBaselineHuffmanEncoder::EncodeBlock(const int16_t* AValues, TksBitWriter& AWriter) const {
    ForEachAcSymbol(
        AValues, [&](int32_t Symbol, int32_t Value, int32_t N) { PutSymbol(AWriter, Symbol, ValueBits(Value, N), N); });
}

void TksACBaselineHuffmanEncoder::CountBlock(const int16_t* AValues) {
    ForEachAcSymbol(AValues, [this](int32_t Symbol, int32_t, int32_t) { ++FHistogram[static_cast<size_t>(Symbol)]; });
}

} // namespace kestrel
