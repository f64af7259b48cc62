/*
 * Implements the stream and persistence behaviour the codec relies on. TStream builds its checked
 * reads and writes, Size and CopyFrom on the three virtuals Read, Write and Seek. TMemoryStream
 * serves those virtuals from a growable byte vector and a separate position, and TFileStream from
 * a C stdio file with a cached position. Assign hands the copy to the source's AssignTo, whose
 * default raises EConvertError, and stream failures surface as the fixed-message exceptions.
 */
#include "ksClasses.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

namespace kestrel {

void ksListIndexError(int64_t AIndex) {
    throw EListError("List index out of bounds (" + std::to_string(AIndex) + ")");
}

// A subclass that can copy overrides either Assign or AssignTo; when neither side does, the base
// AssignTo throws.
void TPersistent::Assign(const TPersistent& Source) {
    Source.AssignTo(*this);
}

void TPersistent::AssignTo(TPersistent& Dest) const {
    throw EConvertError(std::string("Cannot assign a ") + typeid(*this).name() + " to a " + typeid(Dest).name());
}

// ---- TStream ----------------------------------------------------------------------------

int64_t TStream::Size() {
    // Measures the size by seeking to the end and back. For example, at position 10 in a 100-byte
    // stream it returns 100 and leaves the position at 10.
    const int64_t Pos = Seek(0, TSeekOrigin::soCurrent);
    const int64_t Result = Seek(0, TSeekOrigin::soEnd);
    Seek(Pos, TSeekOrigin::soBeginning);
    return Result;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
    // A Count of 0 skips the Read call, so an empty request never raises.
    if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError();
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
    if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError();
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
    // Count 0 rewinds Source and takes its whole size; any other Count copies from Source's
    // current position.
    if (Count == 0) {
        Source.SetPosition(0);
        Count = Source.Size();
    }
    const int64_t Result = Count;
    // Copies through an 8 KiB stack buffer, so 20000 bytes move as 8192, 8192 and 3616. A short
    // read or write throws partway, and the chunks already written stay written.
    uint8_t Chunk[8 * 1024];
    while (Count > 0) {
        const int64_t N = std::min<int64_t>(Count, sizeof Chunk);
        Source.ReadBuffer(Chunk, N);
        WriteBuffer(Chunk, N);
        Count -= N;
    }
    return Result;
}

// ---- TMemoryStream ----------------------------------------------------------------------

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
    // Available is negative once a seek has gone past the end; that case, a negative position and
    // a non-positive Count all return 0 without copying.
    const int64_t Available = Size() - FPosition;
    if (FPosition < 0 || Count <= 0 || Available <= 0) return 0;
    const int64_t N = std::min(Count, Available);
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(N));
    FPosition += N;
    return N;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
    // A write at a position past the end grows the vector to End first, so memcpy always lands
    // inside it.
    if (FPosition < 0 || Count <= 0) return 0;
    const int64_t End = FPosition + Count;
    // resize() zero-fills a gap left by a seek past the end.
    if (End > Size()) FData.resize(static_cast<size_t>(End));
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition = End;
    return Count;
}

// Accepts any offset, negative or past the end, without checks; Read and Write are where such
// positions are refused or handled.
int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    switch (Origin) {
    case TSeekOrigin::soBeginning:
        FPosition = Offset;
        break;
    case TSeekOrigin::soCurrent:
        FPosition += Offset;
        break;
    case TSeekOrigin::soEnd:
        FPosition = Size() + Offset;
        break;
    }
    return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
    const int64_t OldPosition = FPosition;
    // Negative sizes clamp to 0. Shrinking below the position pulls the position back to the new
    // end, while growing leaves it and zero-fills the new bytes.
    FData.resize(static_cast<size_t>(std::max<int64_t>(NewSize, 0)));
    if (OldPosition > Size()) FPosition = Size();
}

void TMemoryStream::Clear() {
    FData.clear();
    FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& Stream) {
    // Rewinds Stream and reads all of it; ReadBuffer throws if fewer than Count bytes arrive.
    Stream.SetPosition(0);
    const int64_t Count = Stream.Size();
    SetSize(Count);
    if (Count != 0) Stream.ReadBuffer(FData.data(), Count);
}

void TMemoryStream::SaveToStream(TStream& Stream) {
    // Writes at Stream's current position, and writes nothing when the buffer is empty.
    if (!FData.empty()) Stream.WriteBuffer(FData.data(), Size());
}

void TMemoryStream::LoadFromFile(const std::string& AFileName) {
    // The file closes when File leaves scope, also when the load throws.
    TFileStream File(AFileName, TFileMode::fmOpenRead);
    LoadFromStream(File);
}

void TMemoryStream::SaveToFile(const std::string& AFileName) {
    TFileStream File(AFileName, TFileMode::fmCreate);
    SaveToStream(File);
}

// ---- TFileStream ------------------------------------------------------------------------

TFileStream::TFileStream(const std::string& AFileName, TFileMode AMode) {
    // fmCreate opens with "w+b", which creates or truncates the file; both read modes,
    // fmOpenReadShared included, open with "rb".
    FFile.reset(std::fopen(AFileName.c_str(), AMode == TFileMode::fmCreate ? "w+b" : "rb"));
    if (!FFile) {
        if (AMode == TFileMode::fmCreate) throw EFCreateError(AFileName);
        throw EFOpenError(AFileName);
    }
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    const size_t N = std::fread(Buffer, 1, static_cast<size_t>(Count), FFile.get());
    // FPosition advances by the bytes fread actually moved, so Position() can answer without
    // asking the file.
    FPosition += static_cast<int64_t>(N);
    return static_cast<int64_t>(N);
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    const size_t N = std::fwrite(Buffer, 1, static_cast<size_t>(Count), FFile.get());
    FPosition += static_cast<int64_t>(N);
    return static_cast<int64_t>(N);
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    // Position() queries end here with the cached value and never touch the file.
    if (Origin == TSeekOrigin::soCurrent && Offset == 0) return FPosition;
    const int Whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : Origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END;
    // When fseek fails, the cached position is kept and returned.
    if (std::fseek(FFile.get(), static_cast<long>(Offset), Whence) == 0) FPosition = std::ftell(FFile.get());
    return FPosition;
}

void TFileStream::SetSize(int64_t) {
    // The codec only ever creates files by writing them from the start.
    throw EWriteError();
}

} // namespace kestrel
