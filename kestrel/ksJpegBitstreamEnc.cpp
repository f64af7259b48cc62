// The bit writers (encoder side of ksJpegBitstream).
#include "ksJpegBitstream.h"

namespace kestrel {

void TksBitWriter::FlushBuffer() {
    if (FBufferPos > 0 && FStream != nullptr) FStream->WriteBuffer(FBuffer.data(), FBufferPos);
    FBufferPos = 0;
}

void TksBitWriter::PutBits(uint32_t Bits, int32_t Count) {
    if (Count <= 0) return;
    // Counts above 16 are cut to 16, and the mask keeps only the low Count bits: Bits 0x1F with
    // Count 3 writes 0x7.
    if (Count > 16) Count = 16;
    AddBits(Bits & ((uint32_t{1} << Count) - 1), Count);
}

void TksBitWriter::PutCode(const TksHuffmanCode& ACode) {
    // A length of zero only warns; the following PutBits then writes nothing.
    if (ACode.L == 0) DebugOut(wsWarn, "invalid Huffman code");
    PutBits(static_cast<uint32_t>(ACode.Code), ACode.L);
}

void TksBitWriter::PutCodeExtend(const TksHuffmanCode& ACode, int32_t AValue, int32_t ABitCount) {
    PutCode(ACode);
    if (ABitCount <= 0) return;
    if (ABitCount == 1) {
        // With one extra bit, positive values write 1 and anything else 0, so -1 becomes 0.
        PutBits(AValue > 0 ? 1 : 0, 1);
        return;
    }
    // Negative values are written as AValue + 2^n - 1 (AValue - cExtendOffset[n]).
    const int64_t Bits = AValue > 0 ? AValue : int64_t{AValue} + (int64_t{1} << ABitCount) - 1;
    PutBits(static_cast<uint32_t>(Bits), ABitCount);
}

void TksBitWriter::Restart() {
    // Pad with 1-bits to a whole byte, then emit what is pending.
    if (FBitsStored % 8 != 0) {
        const int32_t Pad = 8 - FBitsStored % 8;
        // Example: 13 bits stored need a pad of 3, so 111 is appended below them.
        FStored = (FStored << Pad) | ((uint64_t{1} << Pad) - 1);
        FBitsStored += Pad;
    }
    while (FBitsStored >= 8) {
        FBitsStored -= 8;
        // Bytes leave from the oldest, highest bits first.
        Emit(static_cast<uint8_t>(FStored >> FBitsStored));
    }
    FStored = 0;
    FBitsStored = 0;
    FlushBuffer();
}

void TksDryRunBitWriter::PutCode(const TksHuffmanCode& ACode) {
    // Writes no bits; it only counts symbol V, skipping values outside 0 to 255.
    if (FHistogram != nullptr && ACode.V >= 0 && ACode.V < 256) ++(*FHistogram)[static_cast<size_t>(ACode.V)];
}

void TksDryRunBitWriter::PutCodeExtend(const TksHuffmanCode& ACode, int32_t, int32_t) {
    PutCode(ACode);
}

} // namespace kestrel
