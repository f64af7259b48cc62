/*
 * Converts rows of pixel cells between colour spaces; each class reads Count cells of one byte
 * layout and writes another, mostly in B, G, R order. The YCbCr classes use integer lookup tables
 * built once in their constructors. The forward transform also checks whether its tables agree
 * with the multiply-and-shift constants the vector kernels use, and only then lets the
 * ksKernelSet() kernel handle the first part of a row, finishing the rest cell by cell. The CMYK,
 * YCCK, grey, RGB swap and CIE L*a*b* paths work one cell at a time in plain arithmetic.
 */
#include "ksColorTransforms.h"

#include "ksKernelsImpl.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kestrel {

namespace {

// Table entries: the product in extended precision, rounded to nearest with ties to even
// (the default rounding mode).
int32_t RoundEntry(long double AValue) {
    // For example, 2.5 becomes 2 and 3.5 becomes 4.
    return static_cast<int32_t>(std::nearbyintl(AValue));
}

uint8_t Clamp255(int32_t V) {
    return static_cast<uint8_t>(V < 0 ? 0 : (V > 255 ? 255 : V));
}

// Runs PerPixel(s, d) over Count cells of the given sizes.
template <int SrcStride, int DstStride, class F>
inline void ForEachCell(const void* Source, void* Dest, int32_t Count, F PerPixel) {
    const uint8_t* s = static_cast<const uint8_t*>(Source);
    uint8_t* d = static_cast<uint8_t*>(Dest);
    // The two template strides let source and destination cells differ in size; a Count of 0 or
    // less runs nothing.
    for (int32_t i = 0; i < Count; ++i, s += SrcStride, d += DstStride) PerPixel(s, d);
}

void CopyCells(const void* Source, void* Dest, int32_t Count, int32_t ACellSize) {
    // memmove allows Source and Dest to overlap; a Count of 0 or less copies nothing.
    if (Count > 0) std::memmove(Dest, Source, static_cast<size_t>(Count) * static_cast<size_t>(ACellSize));
}

} // namespace

// ---- Base -------------------------------------------------------------------------------

void TksColorTransform::Transform(const void*, void*, int32_t) {
    // The base Transform and the stride queries throw, so a class without its own override fails
    // on first use.
    throw EAbstractError();
}
bool TksColorTransform::TransformPlanes(const uint8_t* const*, void*, int32_t) {
    // Returning false reports that no planar conversion was done.
    return false;
}
int32_t TksColorTransform::SrcCellStride() const {
    throw EAbstractError();
}
int32_t TksColorTransform::DstCellStride() const {
    throw EAbstractError();
}

// ---- Copies -----------------------------------------------------------------------------

void TksNullTransform8bit::Transform(const void* Source, void* Dest, int32_t Count) {
    CopyCells(Source, Dest, Count, 1);
}
void TksNullTransform16bit::Transform(const void* Source, void* Dest, int32_t Count) {
    CopyCells(Source, Dest, Count, 2);
}
void TksNullTransform24bit::Transform(const void* Source, void* Dest, int32_t Count) {
    CopyCells(Source, Dest, Count, 3);
}

bool TksNullTransform8bit::TransformPlanes(const uint8_t* const* APlanes, void* Dest, int32_t Count) {
    CopyCells(APlanes[0], Dest, Count, 1);
    return true;
}

bool TksNullTransform24bit::TransformPlanes(const uint8_t* const* APlanes, void* Dest, int32_t Count) {
    uint8_t* d = static_cast<uint8_t*>(Dest);
    // Plane 0 goes to byte 0 of each cell, plane 1 to byte 1 and plane 2 to byte 2, with no
    // reordering.
    for (int32_t x = 0; x < Count; ++x, d += 3) d[0] = APlanes[0][x], d[1] = APlanes[1][x], d[2] = APlanes[2][x];
    return true;
}
void TksNullTransform32bit::Transform(const void* Source, void* Dest, int32_t Count) {
    CopyCells(Source, Dest, Count, 4);
}

// Swaps bytes 0 and 2 of each cell, so RGB becomes BGR and BGR becomes RGB.
void TksTransformInvertTriplet24bit::Transform(const void* Source, void* Dest, int32_t Count) {
    // Reads the whole cell before writing, so Source may be Dest.
    ForEachCell<3, 3>(Source, Dest, Count, [](const uint8_t* s, uint8_t* d) {
        const uint8_t s0 = s[0], s1 = s[1], s2 = s[2];
        d[0] = s2, d[1] = s1, d[2] = s0;
    });
}

// ---- YCbCr ------------------------------------------------------------------------------

TksJfifFwdTransform::TksJfifFwdTransform() {
    InitYCbCrTables();
}

void TksJfifFwdTransform::InitYCbCrTables() {
    const long double s = FColorConvScale;
    // These constants fold the 128 centring of the chroma into one term per channel: 179.456 is
    // 1.402 × 128, 135.45984 is (0.34414 + 0.71414) × 128, and 226.816 is 1.772 × 128.
    F__toR = RoundEntry(s * -179.456L);
    F__toG = RoundEntry(s * 135.45984L);
    F__toB = RoundEntry(s * -226.816L);
    for (int i = 0; i < 256; ++i) {
        FY_toRT[i] = FColorConvScale * i;
        FCrtoRT[i] = RoundEntry(s * 1.402L * i);
        FCbtoGT[i] = RoundEntry(i * (s * -0.34414L));
        FCrtoGT[i] = RoundEntry(i * (s * -0.71414L));
        FCbtoBT[i] = RoundEntry(i * (s * 1.772L));
    }
    // The result decides whether the vector kernels may be used at all.
    CheckExactArithmetic();
}

namespace {

int32_t MulShift(int32_t AValue, int32_t AMul, int32_t AAdd, int32_t AShift) {
    // Multiplies, adds the rounding term, then shifts right.
    return (AValue * AMul + AAdd) >> AShift;
}

} // namespace

void TksJfifFwdTransform::CheckExactArithmetic() {
    bool Exact = true;
    // The check holds only if every i from 0 to 255 matches; it stops at the first mismatch. The Y
    // table must equal i << 10, so exactness needs FColorConvScale to be 1024. R and B compare
    // after adding their offset and shifting by 10, while the G tables are compared unshifted.
    for (int32_t i = 0; i < 256 && Exact; ++i) {
        const size_t k = static_cast<size_t>(i);
        Exact = FY_toRT[k] == i << 10 &&
                MulShift(i, kCrToRMul, kCrToRAdd, kCrToRShift) == (FCrtoRT[k] + F__toR) >> 10 &&
                MulShift(i, kCbToBMul, kCbToBAdd, kCbToBShift) == (FCbtoBT[k] + F__toB) >> 10 &&
                MulShift(i, kCbToGMul, kCbToGAdd, kCbToGShift) == FCbtoGT[k] &&
                MulShift(i, kCrToGMul, kCrToGAdd, kCrToGShift) == FCrtoGT[k];
    }
    FExactArithmetic = Exact;
}

TksJfifInvTransform::TksJfifInvTransform() {
    InitRGBToYCbCrTables();
}

void TksJfifInvTransform::InitRGBToYCbCrTables() {
    const long double s = FColorConvScale;
    // Both chroma sums start at 128 on the same fixed-point scale, so a grey input lands at 128.
    F__toCb = F__toCr = FColorConvScale * 128;
    for (int i = 0; i < 256; ++i) {
        FRtoY_[i] = RoundEntry(s * 0.299L * i);
        FGtoY_[i] = RoundEntry(s * 0.587L * i);
        FBtoY_[i] = RoundEntry(s * 0.114L * i);
        FRtoCb[i] = RoundEntry(s * -0.1687L * i);
        FGtoCb[i] = RoundEntry(s * -0.3313L * i);
        FBtoCb[i] = RoundEntry(s * 0.5L * i);
        FRtoCr[i] = RoundEntry(s * 0.5L * i);
        FGtoCr[i] = RoundEntry(s * -0.4187L * i);
        FBtoCr[i] = RoundEntry(s * -0.0813L * i);
    }
}

template <int DstStride>
void TksJfifFwdTransform::YCbCrRow(const uint8_t* s, uint8_t* d, int32_t Count) const {
    // Takes the four-byte kernel for BGRA output and the three-byte one otherwise; a null kernel
    // means the scalar loop does the whole row.
    const auto Kernel = DstStride == 4 ? ksKernelSet().YCbCrToBGRA : ksKernelSet().YCbCrToBGR;
    // The kernel runs only for 8 or more cells and only when the tables match its constants. It
    // returns how many cells it finished: with Count 21 and Done 16, s moves 48 bytes, d moves 64
    // for BGRA, and 5 cells remain for the loop.
    if (Count >= 8 && FExactArithmetic && Kernel != nullptr) {
        const int32_t Done = Kernel(*this, s, d, Count);
        s += 3 * Done, d += DstStride * Done, Count -= Done;
    }
    ForEachCell<3, DstStride>(s, d, Count, [this](const uint8_t* s, uint8_t* d) {
        ToBGR(s, d);
        if constexpr (DstStride == 4) d[3] = 255;
    });
}

template <int DstStride>
void TksJfifFwdTransform::YCbCrPlanes(const uint8_t* const* APlanes, uint8_t* d, int32_t Count) const {
    int32_t x = 0;
    const auto Kernel = DstStride == 4 ? ksKernelSet().YCbCrPlanesToBGRA : ksKernelSet().YCbCrPlanesToBGR;
    if (Count >= 8 && FExactArithmetic && Kernel != nullptr) {
        // The planar kernel returns the index where the scalar loop resumes. The plane pointers
        // are not advanced, since the loop indexes them by x, but d is.
        x = Kernel(*this, APlanes, d, Count);
        d += DstStride * x;
    }
    for (; x < Count; ++x, d += DstStride) {
        const uint8_t Cell[3] = {APlanes[0][x], APlanes[1][x], APlanes[2][x]};
        ToBGR(Cell, d);
        if constexpr (DstStride == 4) d[3] = 255;
    }
}

void TksTransformYCbCrToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    YCbCrRow<3>(static_cast<const uint8_t*>(Source), static_cast<uint8_t*>(Dest), Count);
}

void TksTransformYCbCrToBGRA::Transform(const void* Source, void* Dest, int32_t Count) {
    YCbCrRow<4>(static_cast<const uint8_t*>(Source), static_cast<uint8_t*>(Dest), Count);
}

bool TksTransformYCbCrToBGR::TransformPlanes(const uint8_t* const* APlanes, void* Dest, int32_t Count) {
    YCbCrPlanes<3>(APlanes, static_cast<uint8_t*>(Dest), Count);
    return true;
}

bool TksTransformYCbCrToBGRA::TransformPlanes(const uint8_t* const* APlanes, void* Dest, int32_t Count) {
    YCbCrPlanes<4>(APlanes, static_cast<uint8_t*>(Dest), Count);
    return true;
}

void TksTransformYCbCrToGray::Transform(const void* Source, void* Dest, int32_t Count) {
    // Keeps only Y and ignores both chroma bytes.
    ForEachCell<3, 1>(Source, Dest, Count, [](const uint8_t* s, uint8_t* d) { d[0] = s[0]; });
}

void TksTransformYCbCrAToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    // The fourth source byte is dropped.
    ForEachCell<4, 3>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) { ToBGR(s, d); });
}

void TksTransformYCbCrAToBGRA::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 4>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) {
        ToBGR(s, d);
        d[3] = s[3];
    });
}

void TksTransformYCbCrKToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 3>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) {
        int32_t R, G, B;
        Sums(s, R, G, B);
        // K is scaled by cColorConvScale so that it sits on the same scale as the sums from Sums
        // before descaling.
        const int32_t K = cColorConvScale * s[3];
        d[0] = RangeLimitDescale(K - B);
        d[1] = RangeLimitDescale(K - G);
        d[2] = RangeLimitDescale(K - R);
    });
}

void TksTransformYCCKToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 3>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) {
        int32_t R, G, B;
        Sums(s, R, G, B);
        const int32_t K = s[3];
        // Each channel is 255 minus the colour sum weighted by K/255, minus the black share (255 -
        // K), all scaled. With K = 0, Black equals Full and the sum term is 0, so every channel
        // comes out 0.
        const int32_t Full = cColorConvScale * 255, Black = cColorConvScale * (255 - K);
        // |sum| stays below 2^20, so sum × K fits 32 bits.
        d[0] = RangeLimitDescale(Full - B * K / 255 - Black);
        d[1] = RangeLimitDescale(Full - G * K / 255 - Black);
        d[2] = RangeLimitDescale(Full - R * K / 255 - Black);
    });
}

void TksTransformBGRToYCbCr::Transform(const void* Source, void* Dest, int32_t Count) {
    const uint8_t* s = static_cast<const uint8_t*>(Source);
    uint8_t* d = static_cast<uint8_t*>(Dest);
    // Unlike the decoding direction, no exactness flag gates this kernel; it runs whenever there
    // are 8 or more cells and a kernel exists.
    if (Count >= 8 && ksKernelSet().BGRToYCbCr != nullptr) {
        const int32_t Done = ksKernelSet().BGRToYCbCr(*this, s, d, Count);
        s += 3 * Done, d += 3 * Done, Count -= Done;
    }
    ForEachCell<3, 3>(s, d, Count, [this](const uint8_t* Src, uint8_t* Dst) { ToYCbCr(Src, Dst); });
}

void TksTransformBGRToGray::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<3, 1>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) {
        // The source is B, G, R, so s[2] is red; kRoundHalf adds half a unit so that descaling
        // rounds.
        d[0] = RangeLimitDescale(FGtoY_[s[1]] + FRtoY_[s[2]] + FBtoY_[s[0]] + kRoundHalf);
    });
}

void TksTransformBGRAToYCbCr::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 3>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) { ToYCbCr(s, d); });
}

void TksTransformBGRAToYCbCrA::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 4>(Source, Dest, Count, [this](const uint8_t* s, uint8_t* d) {
        ToYCbCr(s, d);
        d[3] = s[3];
    });
}

// ---- Other colour spaces ----------------------------------------------------------------

void TksTransformCMYKToBGR_Adobe::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 3>(Source, Dest, Count, [](const uint8_t* s, uint8_t* d) {
        const int32_t K = s[3];
        // Each ink gives 255 - (K × (255 - Ink) / 255 + (255 - K)), with truncating division. K =
        // 255 with Ink = 255 gives 255, and K = 0 gives 0 whatever the ink. Source byte 2 feeds
        // blue and byte 0 feeds red.
        const auto Channel = [K](int32_t Ink) { return Clamp255(255 - (K * (255 - Ink) / 255 + (255 - K))); };
        d[0] = Channel(s[2]);
        d[1] = Channel(s[1]);
        d[2] = Channel(s[0]);
    });
}

void TksTransformGrayToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    const uint8_t* s = static_cast<const uint8_t*>(Source);
    uint8_t* d = static_cast<uint8_t*>(Dest);
    // The grey kernel needs at least 16 cells; Done source bytes become 3 × Done destination
    // bytes.
    if (Count >= 16 && ksKernelSet().GrayToBGR != nullptr) {
        const int32_t Done = ksKernelSet().GrayToBGR(s, d, Count);
        s += Done, d += 3 * Done, Count -= Done;
    }
    ForEachCell<1, 3>(s, d, Count, [](const uint8_t* s, uint8_t* d) { d[0] = d[1] = d[2] = s[0]; });
}

void TksTransformGrayAToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    // The alpha byte is dropped.
    ForEachCell<2, 3>(Source, Dest, Count, [](const uint8_t* s, uint8_t* d) { d[0] = d[1] = d[2] = s[0]; });
}

void TksTransformGrayAToBGRA::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<2, 4>(Source, Dest, Count, [](const uint8_t* s, uint8_t* d) {
        d[0] = d[1] = d[2] = s[0];
        d[3] = s[1];
    });
}

void TksTransformRGBToBGRA::Transform(const void* Source, void* Dest, int32_t Count) {
    // Alpha is always written as 255.
    ForEachCell<3, 4>(Source, Dest, Count,
                      [](const uint8_t* s, uint8_t* d) { d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255; });
}

void TksTransformRGBAToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    ForEachCell<4, 3>(Source, Dest, Count, [](const uint8_t* s, uint8_t* d) { d[0] = s[2], d[1] = s[1], d[2] = s[0]; });
}

TksTransformCIELabToBGR::TksTransformCIELabToBGR()
    : FXw(0.9505), FYw(1.0), FZw(1.089), FAmin(-100), FAmax(100), FBmin(-100), FBmax(100), FAofs(128), FBofs(128) {}

TksTransformITUCIELabToBGR::TksTransformITUCIELabToBGR() {
    // Only the b offset changes, to 96; everything else keeps the base defaults.
    FBofs = 96;
}

void TksTransformCIELabToBGR::Transform(const void* Source, void* Dest, int32_t Count) {
    // Inverse of the L*a*b* companding: cube above 6/29, the linear segment below.
    const auto g = [](double t) {
        // 0.137931… is 4/29 and 0.128418… is 3 × (6/29)², the linear segment of the inverse.
        return t >= 0.20689655172413793 ? t * t * t : (t - 0.13793103448275862) * 0.12841854934601665;
    };
    // sRGB companding, then to a byte.
    const auto ToByte = [](double v) {
        const double c = v < 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        // Values outside 0 to 1 round to numbers outside 0 to 255 and are clamped there.
        const double r = std::nearbyint(c * 255);
        return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
    };
    ForEachCell<3, 3>(Source, Dest, Count, [&](const uint8_t* s, uint8_t* d) {
        // 0.392156… is 100/255, so byte 255 gives L* 100 and byte 0 gives 0.
        const double L = s[0] * 0.39215686274509803;
        // a and b are the byte minus its offset, so with the defaults byte 128 means 0.
        const double a = s[1] - FAofs, b = s[2] - FBofs;
        const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
        const double X = g(fx) * FXw, Y = g(fy) * FYw, Z = g(fz) * FZw;
        // Linear RGB from XYZ with the sRGB matrix; the result is stored as B, G, R.
        const double R = 3.24071 * X - 1.53726 * Y - 0.498571 * Z;
        const double G = -0.969258 * X + 1.87599 * Y + 0.0415557 * Z;
        const double B = 0.0556352 * X - 0.203996 * Y + 1.05707 * Z;
        d[0] = ToByte(B);
        d[1] = ToByte(G);
        d[2] = ToByte(R);
    });
}

} // namespace kestrel
