// Colour transforms between the coder's per-MCU sample buffer (one byte per component, in
// the stored colour space) and the caller's pixel map (blue, green, red, alpha byte order).
//
// Every transform converts a run of Count pixels from Source cells of SrcCellStride bytes to
// Dest cells of DstCellStride bytes; the caller guarantees Count cells on both sides. The
// YCbCr classes are table driven in 32-bit fixed point (scale 1024) with truncating
// descales; each object fills its own tables in its constructor and is immutable after, so
// one object serves any number of calls. Transforms are made from a class reference
// (TksColorTransformClass) with their parameterless constructor.
#pragma once

#include "ksClasses.h"
#include "ksDebug.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace kestrel {

// Raised by the operations that a transform class does not provide.
class EAbstractError : public Exception {
  public:
    EAbstractError() : Exception("Abstract Error") {}
};

class TksColorTransform : public TksDebugPersistent {
  public:
    TksColorTransform() = default;

    // Converts Count pixels; Count <= 0 does nothing. Raises EAbstractError in classes
    // without a conversion of their own.
    virtual void Transform(const void* Source, void* Dest, int32_t Count);
    // As Transform, with source component c of the Count pixels in its own row APlanes[c]
    // (SrcCellStride rows). False, converting nothing, in classes that take interleaved
    // cells only.
    virtual bool TransformPlanes(const uint8_t* const* APlanes, void* Dest, int32_t Count);
    // Bytes per pixel on the sample side and on the pixel-map side.
    virtual int32_t SrcCellStride() const;
    virtual int32_t DstCellStride() const;
};

// A class reference: lets the image pick a transform class first and create it later.
struct TksColorTransformClassInfo {
    std::string_view Name;
    std::unique_ptr<TksColorTransform> (*Create)();
};
using TksColorTransformClass = const TksColorTransformClassInfo*;

namespace detail {
template <class T>
std::unique_ptr<TksColorTransform> CreateColorTransform() {
    return std::make_unique<T>();
}
} // namespace detail

// The class reference of transform class T.
template <class T>
TksColorTransformClass ksColorTransformClass() {
    static const TksColorTransformClassInfo Info{typeid(T).name(), &detail::CreateColorTransform<T>};
    return &Info;
}

// ---- Copies -----------------------------------------------------------------------------

class TksNullTransform8bit : public TksColorTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    bool TransformPlanes(const uint8_t* const* APlanes, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 1; }
    int32_t DstCellStride() const override { return 1; }
};

class TksNullTransform16bit : public TksColorTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 2; }
    int32_t DstCellStride() const override { return 2; }
};

class TksNullTransform24bit : public TksColorTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    bool TransformPlanes(const uint8_t* const* APlanes, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 3; }
    int32_t DstCellStride() const override { return 3; }
};

class TksNullTransform32bit : public TksColorTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 4; }
    int32_t DstCellStride() const override { return 4; }
};

// Swaps the first and third byte of every 3-byte cell (RGB <-> BGR); Source may equal Dest.
class TksTransformInvertTriplet24bit : public TksColorTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 3; }
    int32_t DstCellStride() const override { return 3; }
};

// ---- YCbCr in fixed point ---------------------------------------------------------------

class TksJfifTransform : public TksColorTransform {
  public:
    TksJfifTransform() = default;
    int32_t SrcCellStride() const override { return 3; }
    int32_t DstCellStride() const override { return 3; }

    static constexpr int32_t cColorConvScale = 1024;
    // Fixed at construction: the tables are built for it. The per-pixel arithmetic divides
    // by the constant, which the compiler turns into shifts.
    const int32_t FColorConvScale = cColorConvScale;

  protected:
    // A / FColorConvScale truncated toward zero, clamped to 0..255. A negative A gives 0
    // whether the quotient truncates or floors, so an arithmetic shift does.
    static uint8_t RangeLimitDescale(int32_t A) {
        const int32_t V = A >> 10;
        static_assert(cColorConvScale == 1 << 10);
        return static_cast<uint8_t>(V < 0 ? 0 : (V > 255 ? 255 : V));
    }
};

// YCbCr to blue, green, red.
class TksJfifFwdTransform : public TksJfifTransform {
  public:
    TksJfifFwdTransform();

    int32_t F__toR = 0, F__toG = 0, F__toB = 0;
    std::array<int32_t, 256> FY_toRT{}, FCrtoRT{}, FCbtoGT{}, FCrtoGT{}, FCbtoBT{};
    // True when the multiply-and-shift forms that the vector code uses instead of the
    // tables give every table entry exactly (checked when the tables are built).
    bool FExactArithmetic = false;

  protected:
    void InitYCbCrTables();
    void CheckExactArithmetic();
    // Converts Count pixels from Y, Cb and Cr rows to cells of DstStride bytes.
    template <int DstStride>
    void YCbCrPlanes(const uint8_t* const* APlanes, uint8_t* d, int32_t Count) const;
    // The three fixed-point sums for red, green and blue, before the descale.
    void Sums(const uint8_t* S, int32_t& R, int32_t& G, int32_t& B) const {
        const int32_t Y = FY_toRT[S[0]];
        R = Y + FCrtoRT[S[2]] + F__toR;
        G = Y + FCbtoGT[S[1]] + FCrtoGT[S[2]] + F__toG;
        B = Y + FCbtoBT[S[1]] + F__toB;
    }
    // Converts Count YCbCr cells to cells of DstStride (3 or 4, alpha 255) bytes.
    template <int DstStride>
    void YCbCrRow(const uint8_t* s, uint8_t* d, int32_t Count) const;
    // Writes blue, green, red of the YCbCr cell S to D[0..2].
    void ToBGR(const uint8_t* S, uint8_t* D) const {
        int32_t R, G, B;
        Sums(S, R, G, B);
        D[0] = RangeLimitDescale(B);
        D[1] = RangeLimitDescale(G);
        D[2] = RangeLimitDescale(R);
    }
};

// Blue, green, red to YCbCr.
class TksJfifInvTransform : public TksJfifTransform {
  public:
    TksJfifInvTransform();

    int32_t F__toCb = 0, F__toCr = 0;
    std::array<int32_t, 256> FRtoY_{}, FGtoY_{}, FBtoY_{}, FRtoCb{}, FGtoCb{}, FBtoCb{}, FRtoCr{}, FGtoCr{}, FBtoCr{};

    // Added before the descale so that the encoder's samples round to nearest: truncation
    // would shift every sample down by half a level on average.
    static constexpr int32_t cRoundHalf = 512;

  protected:
    static constexpr int32_t kRoundHalf = cRoundHalf;
    void InitRGBToYCbCrTables();
    // Writes Y, Cb, Cr of the blue-green-red cell S to D[0..2].
    void ToYCbCr(const uint8_t* S, uint8_t* D) const {
        const uint8_t B = S[0], G = S[1], R = S[2];
        D[0] = RangeLimitDescale(FGtoY_[G] + FRtoY_[R] + FBtoY_[B] + kRoundHalf);
        D[1] = RangeLimitDescale(FGtoCb[G] + FRtoCb[R] + FBtoCb[B] + F__toCb + kRoundHalf);
        D[2] = RangeLimitDescale(FGtoCr[G] + FRtoCr[R] + FBtoCr[B] + F__toCr + kRoundHalf);
    }
};

class TksTransformYCbCrToBGR : public TksJfifFwdTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    bool TransformPlanes(const uint8_t* const* APlanes, void* Dest, int32_t Count) override;
};

class TksTransformYCbCrToBGRA : public TksJfifFwdTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    bool TransformPlanes(const uint8_t* const* APlanes, void* Dest, int32_t Count) override;
    int32_t DstCellStride() const override { return 4; }
};

// Keeps the luminance byte.
class TksTransformYCbCrToGray : public TksJfifFwdTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t DstCellStride() const override { return 1; }
};

class TksTransformYCbCrAToBGR : public TksJfifFwdTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 4; }
};

class TksTransformYCbCrAToBGRA : public TksJfifFwdTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 4; }
    int32_t DstCellStride() const override { return 4; }
};

// YCbCr plus a subtractive K: each channel is K - (YCbCr colour).
class TksTransformYCbCrKToBGR : public TksJfifFwdTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 4; }
};

// Adobe YCCK: inverted CMY from YCbCr, scaled by K.
class TksTransformYCCKToBGR : public TksJfifFwdTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 4; }
};

class TksTransformBGRToYCbCr : public TksJfifInvTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
};

class TksTransformBGRToGray : public TksJfifInvTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t DstCellStride() const override { return 1; }
};

class TksTransformBGRAToYCbCr : public TksJfifInvTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 4; }
};

class TksTransformBGRAToYCbCrA : public TksJfifInvTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 4; }
    int32_t DstCellStride() const override { return 4; }
};

// ---- Other colour spaces ----------------------------------------------------------------

// Inverted CMYK as Adobe applications store it.
class TksTransformCMYKToBGR_Adobe : public TksColorTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 4; }
    int32_t DstCellStride() const override { return 3; }
};

class TksTransformGrayToBGR : public TksColorTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 1; }
    int32_t DstCellStride() const override { return 3; }
};

class TksTransformGrayAToBGR : public TksColorTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 2; }
    int32_t DstCellStride() const override { return 3; }
};

class TksTransformGrayAToBGRA : public TksColorTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 2; }
    int32_t DstCellStride() const override { return 4; }
};

class TksTransformRGBToBGRA : public TksColorTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 3; }
    int32_t DstCellStride() const override { return 4; }
};

class TksTransformRGBAToBGR : public TksColorTransform {
  public:
    void Transform(const void* Source, void* Dest, int32_t Count) override;
    int32_t SrcCellStride() const override { return 4; }
    int32_t DstCellStride() const override { return 3; }
};

// CIE L*a*b* (L scaled to 0..255, a and b offset by Aofs and Bofs) to blue, green, red
// through XYZ and sRGB, in double precision.
class TksTransformCIELabToBGR : public TksNullTransform24bit {
  public:
    TksTransformCIELabToBGR();
    void Transform(const void* Source, void* Dest, int32_t Count) override;

    double Xw() const { return FXw; }
    void SetXw(double Value) { FXw = Value; }
    double Yw() const { return FYw; }
    void SetYw(double Value) { FYw = Value; }
    double Zw() const { return FZw; }
    void SetZw(double Value) { FZw = Value; }
    // The range fields are kept for callers; the conversion does not use them.
    double Amin() const { return FAmin; }
    void SetAmin(double Value) { FAmin = Value; }
    double Amax() const { return FAmax; }
    void SetAmax(double Value) { FAmax = Value; }
    double Bmin() const { return FBmin; }
    void SetBmin(double Value) { FBmin = Value; }
    double Bmax() const { return FBmax; }
    void SetBmax(double Value) { FBmax = Value; }
    int32_t Aofs() const { return FAofs; }
    void SetAofs(int32_t Value) { FAofs = Value; }
    int32_t Bofs() const { return FBofs; }
    void SetBofs(int32_t Value) { FBofs = Value; }

    double FXw, FYw, FZw; // white point
    double FAmin, FAmax, FBmin, FBmax;
    int32_t FAofs, FBofs;
};

// The ITU (G3 fax) flavour: the neutral b byte is 96.
class TksTransformITUCIELabToBGR : public TksTransformCIELabToBGR {
  public:
    TksTransformITUCIELabToBGR();
};

// ---- Classes without a conversion of their own (every operation raises) -------------------

class TksTransformRGBAToGray : public TksColorTransform {};
class TksTransformRGBToCMYK : public TksColorTransform {};
class TksTransformRGBToYCCK : public TksColorTransform {};
class TksTransformCMYKToYCCK : public TksColorTransform {};

} // namespace kestrel
