/*
 * Holds stream content in one malloc block. Read, Write and Seek move FPosition over FSize bytes,
 * and FSize stays within FCapacity. SetCapacity grows the block by adding the last two capacities,
 * like Fibonacci numbers, up to the 32-bit limit. Bytes that become content through SetSize or a
 * gapped Write are zeroed. The load and save methods copy the whole content from or to another
 * stream or a file.
 */
#include "ksStreams.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace kestrel {

namespace {
// The 2^31-1 cap keeps every size and position within int32_t.
constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();
} // namespace

TksFastMemStream::TksFastMemStream(int32_t InitialCapacity)
    : FFib1(std::max(InitialCapacity / 2, 4)), FCapacity(std::max(InitialCapacity, 4)) {
    FMemory.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(FCapacity))));
    // A failed allocation throws std::bad_alloc.
    if (!FMemory) throw std::bad_alloc();
}

void TksFastMemStream::SetCapacity(int64_t Value) {
    if (Value <= FCapacity) return;
    // Sizes are 32-bit: refuse anything larger instead of letting the sequence overflow.
    if (Value > kMaxSize) throw std::bad_alloc();
    int64_t Fib1 = FFib1, Capacity = FCapacity;
    // Starting from 4096 and 2048, the capacity becomes 6144, then 10240, then 16384. The cap at
    // kMaxSize makes the loop end, because Value is at most kMaxSize.
    while (Capacity < Value) {
        const int64_t Next = std::min(Fib1 + Capacity, kMaxSize);
        Fib1 = Capacity;
        Capacity = Next;
    }
    auto* Block = static_cast<uint8_t*>(std::realloc(FMemory.get(), static_cast<size_t>(Capacity)));
    // On failure the old block is still owned by FMemory.
    if (Block == nullptr) throw std::bad_alloc();
    (void)FMemory.release();
    FMemory.reset(Block);
    FFib1 = static_cast<int32_t>(Fib1);
    FCapacity = static_cast<int32_t>(Capacity);
}

void TksFastMemStream::SetSize(int64_t NewSize) {
    // Negative sizes become 0. Shrinking keeps the capacity and pulls the position back to the new
    // size.
    NewSize = std::max<int64_t>(NewSize, 0);
    const int32_t OldPosition = FPosition;
    SetCapacity(NewSize);
    // Bytes that become content are zeroed, so no stale memory ever reaches a file.
    if (NewSize > FSize) std::memset(FMemory.get() + FSize, 0, static_cast<size_t>(NewSize - FSize));
    FSize = static_cast<int32_t>(NewSize);
    if (OldPosition > FSize) FPosition = FSize;
}

int64_t TksFastMemStream::Read(void* Buffer, int64_t Count) {
    // A position of -1 after Seek, or one at or past the end, reads nothing.
    if (FPosition < 0 || Count < 0 || FPosition >= FSize) return 0;
    const int64_t N = std::min<int64_t>(Count, FSize - FPosition);
    std::memcpy(Buffer, FMemory.get() + FPosition, static_cast<size_t>(N));
    FPosition += static_cast<int32_t>(N);
    return N;
}

int64_t TksFastMemStream::Write(const void* Buffer, int64_t Count) {
    if (FPosition < 0 || Count < 0) return 0;
    // End is computed in 64 bits, so a large Count cannot wrap.
    const int64_t End = int64_t{FPosition} + Count;
    if (End <= 0 || End > kMaxSize) return 0;
    if (End > FSize) {
        SetCapacity(End);
        // A seek past the end leaves a gap: zero it rather than expose old bytes.
        if (FPosition > FSize) std::memset(FMemory.get() + FSize, 0, static_cast<size_t>(FPosition - FSize));
        FSize = static_cast<int32_t>(End);
    }
    std::memcpy(FMemory.get() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition = static_cast<int32_t>(End);
    return Count;
}

int64_t TksFastMemStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t Target = Offset;
    if (Origin == TSeekOrigin::soCurrent) Target += FPosition;
    if (Origin == TSeekOrigin::soEnd) Target += FSize;
    // The position is 32-bit; Read and Write refuse a negative one.
    FPosition = static_cast<int32_t>(std::clamp<int64_t>(Target, -1, kMaxSize));
    return FPosition;
}

void TksFastMemStream::Clear() {
    // The block and its capacity are kept for reuse.
    FSize = 0;
    FPosition = 0;
}

void TksFastMemStream::LoadFromStream(TStream& Stream) {
    // The source is rewound and read in full. This stream's own position is only clamped to the
    // new size by SetSize.
    Stream.SetPosition(0);
    const int64_t Count = Stream.Size();
    if (Count > kMaxSize) throw std::bad_alloc();
    SetSize(Count);
    if (Count > 0) Stream.ReadBuffer(FMemory.get(), Count);
}

void TksFastMemStream::SaveToStream(TStream& Stream) {
    // Writes the whole content from the start, whatever the position is, and leaves the position
    // unchanged.
    if (FSize != 0) Stream.WriteBuffer(FMemory.get(), FSize);
}

void TksFastMemStream::LoadFromFile(const std::string& AName) {
    // The file stream lives only for this call.
    TFileStream File(AName, TFileMode::fmOpenRead);
    LoadFromStream(File);
}

void TksFastMemStream::SaveToFile(const std::string& AName) {
    TFileStream File(AName, TFileMode::fmCreate);
    SaveToStream(File);
}

} // namespace kestrel
