// The caller's pixel map as the codec sees it: an address, a size in cells and two strides,
// walked in one of eight orders. The iterator never owns the pixels.
#pragma once

#include "ksDebug.h"

#include <cstdint>

namespace kestrel {

enum TksPixelFormat : uint8_t {
    spf1bit,
    spf2bit,
    spf4bit,
    spf8bit,
    spf10bit,
    spf12bit,
    spf15bit,
    spf16bit,
    spf24bit,
    spf30bit,
    spf32bit,
    spf36bit,
    spf48bit,
    spf64bit
};

enum TksIteratorMethod : uint8_t {
    imReaderX,
    imReaderXInv,
    imReaderXBtm,
    imReaderY,
    imReaderYInv,
    imZigZag,
    imLineByLine,
    imColByCol
};

// Bytes per pixel (0 for unknown formats).
int32_t ksPixelFormatToByteCount(TksPixelFormat AFormat);
// The format for a bit count; unknown counts (30 included) give spf8bit.
TksPixelFormat ksBitCountToPixelFormat(int32_t ABitCount);

class TksMapIterator : public TksDebugPersistent {
  public:
    using TksDebugPersistent::TksDebugPersistent;

    uint8_t* At(int32_t X, int32_t Y) const { return FMap + int64_t{X} * FCellStride + int64_t{Y} * FScanStride; }
    int32_t* IntAt(int32_t X, int32_t Y) const { return reinterpret_cast<int32_t*>(At(X, Y)); }
    float* SingleAt(int32_t X, int32_t Y) const { return reinterpret_cast<float*>(At(X, Y)); }
    // None outside the map.
    uint8_t* SafeAt(int32_t X, int32_t Y) const {
        return X < 0 || X >= FWidth || Y < 0 || Y >= FHeight ? nullptr : At(X, Y);
    }
    // Rows follow each other without gaps, top-down.
    bool IsDirect() const { return FCellStride * FWidth == FScanStride; }
    int32_t Direction() const { return FDelta <= 0 ? -1 : 1; }
    // Moves the map to another channel of the same cells.
    void IncrementMap(int32_t AChannel) { FMap += AChannel; }
    void Assign(const TPersistent& Source) override;

    // The first cell of a walk in FMethod's order, or none; then each next cell, or none.
    uint8_t* First();
    uint8_t* Next();

    int32_t ScanStride() const { return FScanStride; }
    void SetScanStride(int32_t Value) { FScanStride = Value; }
    int32_t CellStride() const { return FCellStride; }
    void SetCellStride(int32_t Value) { FCellStride = Value; }
    int32_t BitCount() const { return FBitCount; }
    void SetBitCount(int32_t Value) { FBitCount = Value; }
    uint8_t* Map() const { return FMap; }
    void SetMap(uint8_t* Value) { FMap = Value; }
    int32_t Width() const { return FWidth; }
    void SetWidth(int32_t Value) { FWidth = Value; }
    int32_t Height() const { return FHeight; }
    void SetHeight(int32_t Value) { FHeight = Value; }
    TksIteratorMethod Method() const { return FMethod; }
    void SetMethod(TksIteratorMethod Value) { FMethod = Value; }
    int32_t Line() const { return FLine; }

  private:
    int32_t FCount = 0;
    int32_t FDelta = 0;
    int32_t FLine = 0;
    uint8_t* FLineFirst = nullptr;
    uint8_t* FThis = nullptr;
    uint8_t* FMap = nullptr;
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    int32_t FScanStride = 0;
    int32_t FCellStride = 0;
    int32_t FBitCount = 0;
    TksIteratorMethod FMethod = imReaderX;
};

} // namespace kestrel
