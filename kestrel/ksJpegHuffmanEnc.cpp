// Encoder side of ksJpegHuffman: baseline block encoders and the optimiser of code lengths.
#include "ksJpegHuffman.h"

#include <algorithm>
#include <functional>

namespace kestrel {

int32_t TksHuffmanNodeList::DoCompare(const TObject* Item1, const TObject* Item2) const {
    const auto* A = static_cast<const TksHuffmanNode*>(Item1);
    const auto* B = static_cast<const TksHuffmanNode*>(Item2);
    const int32_t Result = CompareInteger(A->FBitCount, B->FBitCount);
    return Result != 0 ? Result : CompareInteger(B->FCount, A->FCount);
}

bool Tks8bitHuffmanEncoder::GenerateCodeTable(TksHuffmanTable& ATable) {
    if (ATable.Count() > 0) return TksHuffmanCoder::GenerateCodeTable(ATable);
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

    // T.81 Figure K.3 on single symbols: replace a pair of longest codes by one code a bit
    // shorter, and split a code at least two bits shorter into two.
    while (FNodes->Count() >= 2 && FNodes->Node(FNodes->Count() - 1)->FBitCount > 16) {
        auto* A = static_cast<TksHuffmanNode*>(FNodes->Extract(FNodes->Count() - 1));
        auto* B = static_cast<TksHuffmanNode*>(FNodes->Extract(FNodes->Count() - 1));
        int NIndex = FNodes->Count() - 1;
        while (NIndex >= 0 && FNodes->Node(NIndex)->FBitCount > A->FBitCount - 2) --NIndex;
        if (NIndex < 0) { // cannot happen for 256 symbols or fewer; keeps a bad list finite
            FNodes->Add(A);
            FNodes->Add(B);
            break;
        }
        auto* N = static_cast<TksHuffmanNode*>(FNodes->Extract(NIndex));
        N->FBitCount += 1;
        A->FBitCount -= 1;
        B->FBitCount = N->FBitCount;
        FNodes->Add(N);
        FNodes->Add(A);
        FNodes->Add(B);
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

} // namespace kestrel
