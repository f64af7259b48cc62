/*
 * Bridges pixel formats and bit or byte counts, and walks a pixel map cell by cell. First sets up
 * a walk for FMethod: the start cell FThis, the step FDelta, the cells left in the run FCount and
 * the run's first cell FLineFirst. Next steps by FDelta inside a run; when the run ends it moves
 * FLineFirst one row or column on, or returns null. Next relies on the state First sets, so First
 * must come first. Assign copies that state too.
 */
#include "ksMapIterator.h"

namespace kestrel {

// Partial bytes round up: 1 to 8 bits give 1 byte, 10 to 16 give 2, 30 gives 4 and 36 gives 5. The
// final return covers values outside the enum.
int32_t ksPixelFormatToByteCount(TksPixelFormat AFormat) {
    switch (AFormat) {
    case spf1bit:
    case spf2bit:
    case spf4bit:
    case spf8bit:
        return 1;
    case spf10bit:
    case spf12bit:
    case spf15bit:
    case spf16bit:
        return 2;
    case spf24bit:
        return 3;
    case spf30bit:
    case spf32bit:
        return 4;
    case spf36bit:
        return 5;
    case spf48bit:
        return 6;
    case spf64bit:
        return 8;
    }
    return 0;
}

TksPixelFormat ksBitCountToPixelFormat(int32_t ABitCount) {
    switch (ABitCount) {
    case 1:
        return spf1bit;
    case 2:
        return spf2bit;
    case 4:
        return spf4bit;
    case 10:
        return spf10bit;
    case 12:
        return spf12bit;
    case 15:
        return spf15bit;
    case 16:
        return spf16bit;
    case 24:
        return spf24bit;
    case 32:
        return spf32bit;
    case 36:
        return spf36bit;
    case 48:
        return spf48bit;
    case 64:
        return spf64bit;
    default:
        return spf8bit;
    }
}

void TksMapIterator::Assign(const TPersistent& Source) {
    // Any other source type goes to the base Assign. The walk state is copied along with the
    // geometry, so the copy resumes at the same cell.
    const auto* Other = dynamic_cast<const TksMapIterator*>(&Source);
    if (Other == nullptr) {
        TksDebugPersistent::Assign(Source);
        return;
    }
    FCount = Other->FCount;
    FDelta = Other->FDelta;
    FLine = Other->FLine;
    FLineFirst = Other->FLineFirst;
    FThis = Other->FThis;
    FMap = Other->FMap;
    FWidth = Other->FWidth;
    FHeight = Other->FHeight;
    FScanStride = Other->FScanStride;
    FCellStride = Other->FCellStride;
    FBitCount = Other->FBitCount;
    FMethod = Other->FMethod;
}

uint8_t* TksMapIterator::First() {
    FThis = FMap;
    FLine = 0;
    switch (FMethod) {
    case imReaderX:
        // A direct map is walked as one run of every cell: a 4x3 map gives a count of 12.
        FCount = IsDirect() ? FWidth * FHeight : FWidth;
        FDelta = FCellStride;
        break;
    case imReaderXInv:
        FCount = FWidth;
        FDelta = -FCellStride;
        // Starts at the right end of the top row and steps left.
        FThis = At(FWidth - 1, 0);
        break;
    case imReaderXBtm:
        FCount = FWidth;
        FDelta = FCellStride;
        // Starts at the left end of the bottom row and steps right; Next moves up a row each time.
        FThis = At(0, FHeight - 1);
        break;
    case imReaderY:
    case imColByCol:
        FCount = FHeight;
        FDelta = FScanStride;
        break;
    case imReaderYInv:
        FCount = FHeight;
        FDelta = -FScanStride;
        FThis = At(0, FHeight - 1);
        break;
    case imZigZag:
    case imLineByLine:
        FCount = FWidth;
        FDelta = FCellStride;
        break;
    // For an unknown method FLineFirst and FThis are left as set above.
    default:
        return nullptr;
    }
    FLineFirst = FThis;
    return FThis;
}

uint8_t* TksMapIterator::Next() {
    // FCount includes the current cell. With a width of 3, First returns cell 0 with a count of 3;
    // Next returns cell 1 at 2, cell 2 at 1, and at 0 the run ends.
    if (--FCount > 0) {
        FThis += FDelta;
        return FThis;
    }
    switch (FMethod) {
    case imReaderX:
    case imReaderXInv:
        // A direct map is walked by imReaderX in one run; a reversed walk still goes row by row.
        if (++FLine == FHeight || (FMethod == imReaderX && IsDirect())) return nullptr;
        // For imReaderXInv, FLineFirst sits at the right end of a row, and the step stays
        // negative.
        FLineFirst += FScanStride;
        FThis = FLineFirst;
        FCount = FWidth;
        return FThis;
    case imReaderXBtm:
        if (++FLine == FHeight) return nullptr;
        FLineFirst -= FScanStride;
        FThis = FLineFirst;
        FCount = FWidth;
        return FThis;
    case imReaderY:
    case imReaderYInv:
        // FLine counts columns here. For imReaderYInv, FLineFirst stays on the bottom row, so each
        // column is walked upward.
        if (++FLine == FWidth) return nullptr;
        FLineFirst += FCellStride;
        FThis = FLineFirst;
        FCount = FHeight;
        return FThis;
    case imZigZag:
        if (++FLine == FHeight) return nullptr;
        FLineFirst += FScanStride;
        FThis = FLineFirst;
        // Odd rows start at their right end, and the step flips each row. With a width of 4 and a
        // cell stride of 3, row 1 starts 9 bytes into the row and steps by -3; row 2 steps by +3
        // from the left.
        if (FLine % 2 == 1) FThis += int64_t{FWidth - 1} * FCellStride;
        FDelta = -FDelta;
        FCount = FWidth;
        return FThis;
    case imLineByLine:
    case imColByCol:
        // These two methods walk a single row or column.
        return nullptr;
    default:
        return FThis;
    }
}

} // namespace kestrel
