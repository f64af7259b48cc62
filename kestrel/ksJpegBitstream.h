// Bit readers and writers for entropy-coded JPEG data: bits are packed most-significant
// first, every data byte $FF is followed by a stuffed $00, and a marker ($FF and a non-zero
// byte) ends the data. Readers stop in front of a marker and report it; what it means
// (restart, DNL, end of scan) is the coder's business.
#pragma once

#include "ksDebug.h"
#include "ksJpegTypes.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kestrel {

// ---- Readers ----------------------------------------------------------------------------

// The bit buffer is 64 bits wide. After every refill more than 56 bits are valid, and every
// Skip leaves more than 24 (unless the data ended or a marker was met), so a Huffman decoder
// can peek 16 bits and then take up to 16 more without a refill; refills, which are virtual,
// come only every few symbols.
class TksBitReader : public TksDebugPersistent {
  public:
    explicit TksBitReader(TStream* S) : FStream(S) {}

    virtual int64_t GetStreamPos() { return FStream->Position(); }
    virtual void SetStreamPos(int64_t Value) { FStream->SetPosition(Value); }
    // Count 1..16: the next Count bits; zero bits (and HitEndOfStream) past the valid ones.
    uint32_t GetBits(int32_t Count) {
        if (Count <= 0) return 0;
        if (Count > FBitsLeft) FHitEndOfStream = true;
        const uint32_t Result = static_cast<uint32_t>(FBits >> (64 - Count));
        SkipBits(Count);
        return Result;
    }
    // Consumes Count bits (0..16) and refills.
    virtual void RemoveBits(int32_t Count) = 0;
    // RemoveBits without the call when no refill is due (more than 24 bits stay valid).
    void SkipBits(int32_t Count) {
        if (FBitsLeft - Count > 24) {
            FBits <<= Count;
            FBitsLeft -= Count;
        } else {
            RemoveBits(Count);
        }
    }
    virtual void Reset();
    // Refills without consuming.
    virtual void Reload() { RemoveBits(0); }
    // Makes at least 32 bits valid (fewer only where the data end or a marker follows).
    // Data in memory are taken eight bytes at a time while none of them is $FF; the
    // rest goes through RemoveBits.
    void Fill() {
        if (FBitsLeft < 32 && !FillFrom(FBits, FBitsLeft)) RemoveBits(0);
    }
    // The quick part of Fill on a copy of the bit buffer (ABits, ABitsLeft, fewer than 32
    // valid) that a decoder keeps in registers: false when RemoveBits must do it.
    bool FillFrom(uint64_t& ABits, int32_t& ABitsLeft) {
        if (ABitsLeft < 0 || FLastInMem - FNextInMem < 8) return false;
        uint64_t X;
        std::memcpy(&X, FNextInMem, 8);
        if constexpr (std::endian::native == std::endian::little) X = __builtin_bswap64(X);
        // Only when no byte of the eight is $FF: no stuffing, no marker.
        if ((((~X) - 0x0101010101010101ull) & X & 0x8080808080808080ull) != 0) return false;
        const int32_t Bytes = (63 - ABitsLeft) >> 3; // 4..7
        ABits |= (X >> (64 - 8 * Bytes)) << (64 - 8 * Bytes - ABitsLeft);
        FNextInMem += Bytes;
        ABitsLeft += 8 * Bytes;
        return true;
    }
    // The next Count (1..24) bits, left in the buffer.
    uint32_t Peek(int32_t Count) const { return static_cast<uint32_t>(FBits >> (64 - Count)); }
    // Consumes Count bits that are known to be valid: no refill, no checks.
    void Drop(int32_t Count) {
        FBits <<= Count;
        FBitsLeft -= Count;
    }
    // Restores a saved state (tiles): call after SetStreamPos.
    void SetBits(uint64_t ABits, int32_t ABitsLeft) {
        FBits = ABits;
        FBitsLeft = ABitsLeft;
    }

    bool HasError() const { return FHitMarker || FHitEndOfStream; }
    bool HitMarkerNoBitsLeft() const { return FHitMarker && FBitsLeft < 1; }
    uint8_t ThisByte() const { return static_cast<uint8_t>(FBits >> 56); }
    uint8_t NextByte() const { return static_cast<uint8_t>(FBits >> 48); }

    bool HitEndOfStream() const { return FHitEndOfStream; }
    bool HitMarker() const { return FHitMarker; }
    uint8_t MarkerTag() const { return FMarkerTag; }
    uint64_t Bits() const { return FBits; }
    int32_t BitsLeft() const { return FBitsLeft; }

  protected:
    // Shifts out Count bits. The count of valid bits may go negative (bits consumed past the
    // data); it is held above a floor so that it cannot run away on endless corrupt data.
    void Consume(int32_t Count) {
        FBits <<= Count;
        FBitsLeft -= Count;
        if (FBitsLeft < kBitsLeftFloor) FBitsLeft = kBitsLeftFloor;
    }
    // Appends byte X behind the valid bits (the count may be negative after bits were
    // consumed past the data; such bytes fall off the end).
    void Append(uint8_t X) {
        const int32_t Shift = 56 - FBitsLeft;
        if (Shift < 64) FBits |= uint64_t{X} << Shift;
        FBitsLeft += 8;
    }
    // Refills while at most this many bits are valid.
    static constexpr int32_t kRefillBelow = 56;

    static constexpr int32_t kBitsLeftFloor = -64;
    // The unread data, when they are in memory (the memory reader); null otherwise.
    const uint8_t* FNextInMem = nullptr;
    const uint8_t* FLastInMem = nullptr;
    uint64_t FBits = 0;
    int32_t FBitsLeft = 0;
    TStream* FStream;
    bool FHitMarker = false;
    bool FHitEndOfStream = false;
    uint8_t FMarkerTag = 0;
};

// Fetches one byte at a time through the stream's Read.
class TksStreamBitReader : public TksBitReader {
  public:
    explicit TksStreamBitReader(TStream* S) : TksBitReader(S) { TksStreamBitReader::RemoveBits(0); }
    void RemoveBits(int32_t Count) override;
};

// Reads straight from the block of a TMemoryStream or a TksFastMemStream.
class TksMemoryBitReader : public TksBitReader {
  public:
    explicit TksMemoryBitReader(TStream* S);
    int64_t GetStreamPos() override;
    void SetStreamPos(int64_t Value) override;
    void RemoveBits(int32_t Count) override;
    void Reset() override;
    void Reload() override;

  private:
    TStream* FMemory = nullptr; // the stream, when it is one of the two kinds
    const uint8_t* FFirstInMem = nullptr;
};

// ---- Writers ----------------------------------------------------------------------------

class TksBitWriter : public TksDebugPersistent {
  public:
    explicit TksBitWriter(TStream* S) : FStream(S) {}

    // Writes a Huffman code; a code of length 0 (no code for the symbol) writes nothing and
    // warns "invalid Huffman code".
    virtual void PutCode(const TksHuffmanCode& ACode);
    // The code, then AValue in ABitCount bits (one's complement for negative values).
    virtual void PutCodeExtend(const TksHuffmanCode& ACode, int32_t AValue, int32_t ABitCount);
    // Count 0..16 bits of Bits.
    virtual void PutBits(uint32_t Bits, int32_t Count);
    // Ends an entropy-coded segment: pads the last byte with 1-bits and flushes.
    virtual void Restart();

    // PutBits without the virtual call, for the encoders' inner loops: Count 0..32, Bits
    // already holding no bits above Count.
    void AddBits(uint32_t Bits, int32_t Count) {
        FStored = (FStored << Count) | Bits;
        FBitsStored += Count;
        if (FBitsStored >= 32) {
            FBitsStored -= 32;
            EmitWord(static_cast<uint32_t>(FStored >> FBitsStored));
        }
    }
    void Emit(uint8_t B) {
        FBuffer[static_cast<size_t>(FBufferPos++)] = B;
        if (B == 0xFF) FBuffer[static_cast<size_t>(FBufferPos++)] = 0x00;
    }
    void FlushBuffer();
    // The magnitude category SSSS: significant bits of |AValue|.
    static int32_t CountBits(int32_t AValue) {
        const uint32_t Magnitude = AValue < 0 ? 0u - static_cast<uint32_t>(AValue) : static_cast<uint32_t>(AValue);
        return static_cast<int32_t>(std::bit_width(Magnitude));
    }

  protected:
    // Four complete bytes, most significant first; stuffing only when one of them is $FF.
    void EmitWord(uint32_t W) {
        if (HasFFByte(W)) {
            Emit(static_cast<uint8_t>(W >> 24));
            Emit(static_cast<uint8_t>(W >> 16));
            Emit(static_cast<uint8_t>(W >> 8));
            Emit(static_cast<uint8_t>(W));
        } else {
            const uint32_t BigEndian = std::endian::native == std::endian::little ? __builtin_bswap32(W) : W;
            std::memcpy(FBuffer.data() + FBufferPos, &BigEndian, 4);
            FBufferPos += 4;
        }
        if (FBufferPos >= kFlushAt) FlushBuffer();
    }
    static bool HasFFByte(uint32_t W) {
        const uint32_t Inverted = ~W; // a $FF byte is a zero byte here
        return ((Inverted - 0x01010101u) & ~Inverted & 0x80808080u) != 0;
    }

    // Pending bits, right-aligned: the FBitsStored low bits of FStored (fewer than 32
    // between calls).
    uint64_t FStored = 0;
    int32_t FBitsStored = 0;
    TStream* FStream;
    // Flushed once this full; one word adds at most eight bytes (four stuffed $FF).
    static constexpr int32_t kFlushAt = 16384;
    std::array<uint8_t, kFlushAt + 8> FBuffer{};
    int32_t FBufferPos = 0;
};

// Counts symbols for table optimisation and writes nothing.
class TksDryRunBitWriter : public TksBitWriter {
  public:
    TksDryRunBitWriter() : TksBitWriter(nullptr) {}
    void PutCode(const TksHuffmanCode& ACode) override;
    void PutCodeExtend(const TksHuffmanCode& ACode, int32_t AValue, int32_t ABitCount) override;
    void PutBits(uint32_t, int32_t) override {}
    void Restart() override {}

    Tks8bitHuffmanHistogram* Histogram() const { return FHistogram; }
    void SetHistogram(Tks8bitHuffmanHistogram* Value) { FHistogram = Value; }

  private:
    Tks8bitHuffmanHistogram* FHistogram = nullptr;
};

} // namespace kestrel
