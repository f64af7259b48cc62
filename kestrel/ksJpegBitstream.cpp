// The bit readers.
#include "ksJpegBitstream.h"

#include "ksStreams.h"

#include <algorithm>

namespace kestrel {

void TksBitReader::Reset() {
    FBits = 0;
    FBitsLeft = 0;
    FMarkerTag = 0;
    FHitMarker = false;
    FHitEndOfStream = false;
}

// Shifts out Count bits, then reads byte by byte while at most 56 bits are valid; a failed Read
// stops the refill and leaves fewer bits valid.
void TksStreamBitReader::RemoveBits(int32_t Count) {
    Consume(Count);
    while (FBitsLeft <= kRefillBelow) {
        uint8_t B;
        if (FStream->Read(&B, 1) != 1) return;
        if (B != 0xFF) {
            Append(B);
            continue;
        }
        uint8_t B2;
        // A lone $FF as the very last byte: treated as the end of the data.
        if (FStream->Read(&B2, 1) != 1) return;
        // $FF $00 is a stuffed data $FF, so only the $FF is appended.
        if (B2 == 0x00) {
            Append(0xFF);
            continue;
        }
        FHitMarker = true;
        FMarkerTag = B2;
        // Steps back over both bytes so that the stream stands on the marker's $FF for the caller
        // to read.
        FStream->Seek(-2, TSeekOrigin::soCurrent);
        return;
    }
}

// FMemory stays null for any other stream kind, so GetStreamPos then returns 0 and SetStreamPos
// does nothing.
TksMemoryBitReader::TksMemoryBitReader(TStream* S) : TksBitReader(S) {
    if (auto* Memory = dynamic_cast<TMemoryStream*>(S))
        FFirstInMem = Memory->Memory();
    else if (auto* Fast = dynamic_cast<TksFastMemStream*>(S))
        FFirstInMem = Fast->Memory();
    else {
        DebugOut(wsFail, "Internal error");
        return;
    }
    FMemory = S;
    const int64_t Size = FMemory->Size();
    // The start is clamped into 0..Size.
    FNextInMem = FFirstInMem + std::clamp<int64_t>(FMemory->Position(), 0, Size);
    FLastInMem = FFirstInMem + Size;
    TksMemoryBitReader::RemoveBits(0);
}

int64_t TksMemoryBitReader::GetStreamPos() {
    return FMemory ? FNextInMem - FFirstInMem : 0;
}

void TksMemoryBitReader::SetStreamPos(int64_t Value) {
    if (FMemory == nullptr) return;
    FNextInMem = FFirstInMem + std::clamp<int64_t>(Value, 0, FLastInMem - FFirstInMem);
}

void TksMemoryBitReader::RemoveBits(int32_t Count) {
    Consume(Count);
    while (FBitsLeft <= kRefillBelow) {
        if (FNextInMem == FLastInMem) return;
        if (*FNextInMem != 0xFF) {
            Append(*FNextInMem++);
            continue;
        }
        // Once a marker was met, the refill halts at its $FF without moving.
        if (FHitMarker) return;
        if (++FNextInMem == FLastInMem) return; // a final lone $FF is dropped
        if (*FNextInMem != 0x00) {
            FHitMarker = true;
            FMarkerTag = *FNextInMem;
            // Steps back so FNextInMem rests on the marker's $FF.
            --FNextInMem;
            return;
        }
        Append(0xFF);
        ++FNextInMem;
    }
}

void TksMemoryBitReader::Reset() {
    TksBitReader::Reset();
    // Bits still in the buffer are dropped, so the stream position counts them as read.
    if (FMemory != nullptr) FMemory->SetPosition(FNextInMem - FFirstInMem);
}

void TksMemoryBitReader::Reload() {
    if (FMemory != nullptr) SetStreamPos(FMemory->Position());
    RemoveBits(0);
}

} // namespace kestrel
