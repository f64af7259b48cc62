// Colour transforms: cell sizes of every class, lookup tables against their formulas,
// hand-checked pixels, the real-valued conversions they approximate, and the classes
// without a conversion of their own.
#include "ksColorTransforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace kestrel;

namespace {

struct ClassCase {
    TksColorTransformClass Class;
    int Src, Dst;
};

const std::vector<ClassCase>& ConvertingClasses() {
    static const std::vector<ClassCase> Cases{
        {ksColorTransformClass<TksNullTransform8bit>(), 1, 1},
        {ksColorTransformClass<TksNullTransform16bit>(), 2, 2},
        {ksColorTransformClass<TksNullTransform24bit>(), 3, 3},
        {ksColorTransformClass<TksNullTransform32bit>(), 4, 4},
        {ksColorTransformClass<TksTransformInvertTriplet24bit>(), 3, 3},
        {ksColorTransformClass<TksTransformYCbCrToBGR>(), 3, 3},
        {ksColorTransformClass<TksTransformYCbCrToBGRA>(), 3, 4},
        {ksColorTransformClass<TksTransformYCbCrToGray>(), 3, 1},
        {ksColorTransformClass<TksTransformYCbCrAToBGR>(), 4, 3},
        {ksColorTransformClass<TksTransformYCbCrAToBGRA>(), 4, 4},
        {ksColorTransformClass<TksTransformYCbCrKToBGR>(), 4, 3},
        {ksColorTransformClass<TksTransformYCCKToBGR>(), 4, 3},
        {ksColorTransformClass<TksTransformCMYKToBGR_Adobe>(), 4, 3},
        {ksColorTransformClass<TksTransformGrayToBGR>(), 1, 3},
        {ksColorTransformClass<TksTransformGrayAToBGR>(), 2, 3},
        {ksColorTransformClass<TksTransformGrayAToBGRA>(), 2, 4},
        {ksColorTransformClass<TksTransformRGBToBGRA>(), 3, 4},
        {ksColorTransformClass<TksTransformRGBAToBGR>(), 4, 3},
        {ksColorTransformClass<TksTransformBGRToYCbCr>(), 3, 3},
        {ksColorTransformClass<TksTransformBGRToGray>(), 3, 1},
        {ksColorTransformClass<TksTransformBGRAToYCbCr>(), 4, 3},
        {ksColorTransformClass<TksTransformBGRAToYCbCrA>(), 4, 4},
        {ksColorTransformClass<TksTransformCIELabToBGR>(), 3, 3},
        {ksColorTransformClass<TksTransformITUCIELabToBGR>(), 3, 3},
    };
    return Cases;
}

template <class T>
std::vector<uint8_t> Convert(std::vector<uint8_t> Source) {
    T X;
    const size_t Count = Source.size() / static_cast<size_t>(X.SrcCellStride());
    std::vector<uint8_t> Dest(Count * static_cast<size_t>(X.DstCellStride()), 0xAA);
    X.Transform(Source.data(), Dest.data(), static_cast<int32_t>(Count));
    return Dest;
}

using Bytes = std::vector<uint8_t>;

} // namespace

// Every class made through its class reference reports its cell sizes and converts a run
// of cells whose whole destination it writes, each cell as when converted alone, and
// nothing beyond it. Count 0 or below writes nothing.
TEST(ColorTransform, EveryClassHasItsCellSizesAndWritesExactlyItsCells) {
    for (const ClassCase& C : ConvertingClasses()) {
        const std::unique_ptr<TksColorTransform> X = C.Class->Create();
        SCOPED_TRACE(std::string(C.Class->Name));
        EXPECT_EQ(X->SrcCellStride(), C.Src);
        EXPECT_EQ(X->DstCellStride(), C.Dst);

        const int Count = 37; // groups of 8 and 16 for the vector paths and a remainder
        Bytes Src(size_t(Count * C.Src));
        for (size_t i = 0; i < Src.size(); ++i) Src[i] = static_cast<uint8_t>(i * 37 + 11);
        Bytes Expected(size_t(Count * C.Dst));
        for (int i = 0; i < Count; ++i) X->Transform(&Src[size_t(i * C.Src)], &Expected[size_t(i * C.Dst)], 1);
        // Two fill values: a destination byte that keeps both was not written.
        Bytes D1(size_t(Count * C.Dst + 4), 0x00), D2(size_t(Count * C.Dst + 4), 0xFF);
        X->Transform(Src.data(), D1.data(), Count);
        X->Transform(Src.data(), D2.data(), Count);
        for (size_t i = 0; i < D1.size(); ++i) {
            if (i < size_t(Count * C.Dst))
                EXPECT_TRUE(D1[i] == Expected[i] && D2[i] == Expected[i]) << "byte " << i << " differs from "
                                                                          << "the pixel converted alone";
            else
                EXPECT_TRUE(D1[i] == 0x00 && D2[i] == 0xFF) << "byte " << i << " written past the cells";
        }
        Bytes Untouched(8, 0x5A);
        X->Transform(Src.data(), Untouched.data(), 0);
        X->Transform(Src.data(), Untouched.data(), -3);
        EXPECT_EQ(Untouched, Bytes(8, 0x5A));
    }
}

TEST(ColorTransform, ClassesWithoutAConversionRaise) {
    const TksColorTransformClass Abstract[] = {
        ksColorTransformClass<TksColorTransform>(), ksColorTransformClass<TksTransformRGBAToGray>(),
        ksColorTransformClass<TksTransformRGBToCMYK>(), ksColorTransformClass<TksTransformRGBToYCCK>(),
        ksColorTransformClass<TksTransformCMYKToYCCK>()};
    for (TksColorTransformClass C : Abstract) {
        const std::unique_ptr<TksColorTransform> X = C->Create();
        uint8_t Buf[8] = {};
        EXPECT_THROW(X->Transform(Buf, Buf, 1), EAbstractError);
        EXPECT_THROW((void)X->SrcCellStride(), EAbstractError);
        EXPECT_THROW((void)X->DstCellStride(), EAbstractError);
    }
}

// Each entry is the exact product rounded to nearest: within one half of it.
TEST(ColorTransform, LookupTablesFollowTheirFormulas) {
    const TksJfifFwdTransform F;
    EXPECT_EQ(F.FColorConvScale, 1024);
    EXPECT_EQ(F.F__toR, -183763); // 1024 × -179.456 = -183762.944
    EXPECT_EQ(F.F__toG, 138711);  // 1024 × 135.45984 = 138710.876
    EXPECT_EQ(F.F__toB, -232260); // 1024 × -226.816 = -232259.584
    const TksJfifInvTransform I;
    EXPECT_EQ(I.F__toCb, 131072);
    EXPECT_EQ(I.F__toCr, 131072);

    struct Table {
        const std::array<int32_t, 256>& Entries;
        double Factor;
    } const Tables[] = {
        {F.FY_toRT, 1.0},  {F.FCrtoRT, 1.402}, {F.FCbtoGT, -0.34414}, {F.FCrtoGT, -0.71414}, {F.FCbtoBT, 1.772},
        {I.FRtoY_, 0.299}, {I.FGtoY_, 0.587},  {I.FBtoY_, 0.114},     {I.FRtoCb, -0.1687},   {I.FGtoCb, -0.3313},
        {I.FBtoCb, 0.5},   {I.FRtoCr, 0.5},    {I.FGtoCr, -0.4187},   {I.FBtoCr, -0.0813},
    };
    for (const Table& T : Tables)
        for (int i = 0; i < 256; ++i)
            EXPECT_LE(std::abs(T.Entries[i] - 1024 * T.Factor * i), 0.5) << "factor " << T.Factor << " at " << i;
    EXPECT_EQ(F.FCrtoRT[255], 366090);
    EXPECT_EQ(F.FCbtoGT[128], -45107);
}

// Pixels worked out by hand from the tables (1024 × 128 = 131072 plus the table entries
// for 128 cancel the constant terms exactly).
TEST(ColorTransform, HandCheckedPixels) {
    struct {
        const char* Name;
        Bytes Got, Expected;
    } const Cases[] = {
        {"YCbCr grey", Convert<TksTransformYCbCrToBGR>({128, 128, 128}), {128, 128, 128}},
        // R: (366090 - 183763) / 1024 = 178.05; G and B at or below 0.
        {"YCbCr saturated red", Convert<TksTransformYCbCrToBGR>({0, 128, 255}), {0, 0, 178}},
        {"YCbCr to BGRA", Convert<TksTransformYCbCrToBGRA>({128, 128, 128}), {128, 128, 128, 255}},
        {"YCbCrA keeps alpha", Convert<TksTransformYCbCrAToBGRA>({128, 128, 128, 9}), {128, 128, 128, 9}},
        {"YCbCrA drops alpha", Convert<TksTransformYCbCrAToBGR>({0, 128, 255, 9}), {0, 0, 178}},
        {"YCbCr to grey", Convert<TksTransformYCbCrToGray>({77, 1, 250}), {77}},
        {"BGR white", Convert<TksTransformBGRToYCbCr>({255, 255, 255}), {255, 128, 128}},
        {"BGR black", Convert<TksTransformBGRToYCbCr>({0, 0, 0}), {0, 128, 128}},
        {"BGRA keeps alpha", Convert<TksTransformBGRAToYCbCrA>({255, 255, 255, 3}), {255, 128, 128, 3}},
        {"BGRA drops alpha", Convert<TksTransformBGRAToYCbCr>({0, 0, 0, 3}), {0, 128, 128}},
        // Y of pure blue: 1024 × 0.114 × 255 = 29767.7 -> 29768, / 1024 = 29.07.
        {"BGR to grey", Convert<TksTransformBGRToGray>({255, 0, 0}), {29}},
        // YCbCrK: 1024 × K minus the colour: K = 255 leaves (261120 - 131072) / 1024 = 127.
        {"YCbCrK", Convert<TksTransformYCbCrKToBGR>({128, 128, 128, 255}), {127, 127, 127}},
        {"YCbCrK no ink", Convert<TksTransformYCbCrKToBGR>({128, 128, 128, 0}), {0, 0, 0}},
        // YCCK: 261120 - 131072 × K / 255 - 1024 × (255 - K).
        {"YCCK full K", Convert<TksTransformYCCKToBGR>({128, 128, 128, 255}), {127, 127, 127}},
        {"YCCK zero K", Convert<TksTransformYCCKToBGR>({128, 128, 128, 0}), {0, 0, 0}},
        // 261120 - 131072 × 100 / 255 (= 51400) - 1024 × 155 = 51000 -> 49.
        {"YCCK K 100", Convert<TksTransformYCCKToBGR>({128, 128, 128, 100}), {49, 49, 49}},
        // Adobe CMYK: K - K × (255 - ink) / 255.
        {"CMYK no K is black", Convert<TksTransformCMYKToBGR_Adobe>({10, 200, 255, 0}), {0, 0, 0}},
        {"CMYK all 255 is white", Convert<TksTransformCMYKToBGR_Adobe>({255, 255, 255, 255}), {255, 255, 255}},
        // K = 200: C 0 gives 200 - 200 = 0, M 100 gives 200 - 31000 / 255 = 79, Y 255 gives 200.
        {"CMYK mixed", Convert<TksTransformCMYKToBGR_Adobe>({0, 100, 255, 200}), {200, 79, 0}},
        {"grey", Convert<TksTransformGrayToBGR>({7, 250}), {7, 7, 7, 250, 250, 250}},
        {"grey-alpha", Convert<TksTransformGrayAToBGR>({7, 1}), {7, 7, 7}},
        {"grey-alpha to BGRA", Convert<TksTransformGrayAToBGRA>({7, 1}), {7, 7, 7, 1}},
        {"RGB to BGRA", Convert<TksTransformRGBToBGRA>({1, 2, 3}), {3, 2, 1, 255}},
        {"RGBA to BGR", Convert<TksTransformRGBAToBGR>({1, 2, 3, 4}), {3, 2, 1}},
        {"invert triplet", Convert<TksTransformInvertTriplet24bit>({1, 2, 3, 4, 5, 6}), {3, 2, 1, 6, 5, 4}},
        {"copy 16 bit", Convert<TksNullTransform16bit>({1, 2, 3, 4}), {1, 2, 3, 4}},
        {"Lab white", Convert<TksTransformCIELabToBGR>({255, 128, 128}), {255, 255, 255}},
        {"Lab black", Convert<TksTransformCIELabToBGR>({0, 128, 128}), {0, 0, 0}},
        {"ITU Lab white", Convert<TksTransformITUCIELabToBGR>({255, 128, 96}), {255, 255, 255}},
    };
    for (const auto& C : Cases) EXPECT_EQ(C.Got, C.Expected) << C.Name;
}

TEST(ColorTransform, InvertTripletWorksInPlace) {
    Bytes Row{1, 2, 3, 4, 5, 6, 7, 8, 9};
    TksTransformInvertTriplet24bit X;
    X.Transform(Row.data(), Row.data(), 3);
    EXPECT_EQ(Row, (Bytes{3, 2, 1, 6, 5, 4, 9, 8, 7}));
}

// The fixed-point conversions stay within a level of the real-valued JFIF formulas: the
// decoding side truncates, so it may only fall short, never overshoot by a level; the
// encoding side rounds to the nearest level.
TEST(ColorTransform, YCbCrConversionsTrackTheRealValuedFormulas) {
    TksTransformYCbCrToBGR Fwd;
    TksTransformBGRToYCbCr Inv;
    const auto Check = [](double Exact, uint8_t Got) {
        const double E = std::clamp(Exact, 0.0, 255.0);
        return Got <= E + 0.01 && Got >= std::floor(E) - 1;
    };
    const auto Rounded = [](double Exact, uint8_t Got) {
        return std::abs(Got - std::clamp(Exact, 0.0, 255.0)) <= 0.51;
    };
    for (int Y = 0; Y < 256; Y += 5)
        for (int Cb = 0; Cb < 256; Cb += 3)
            for (int Cr = 0; Cr < 256; Cr += 7) {
                const uint8_t s[3] = {uint8_t(Y), uint8_t(Cb), uint8_t(Cr)};
                uint8_t d[3];
                Fwd.Transform(s, d, 1);
                ASSERT_TRUE(Check(Y + 1.402 * (Cr - 128), d[2])) << Y << " " << Cb << " " << Cr;
                ASSERT_TRUE(Check(Y - 0.34414 * (Cb - 128) - 0.71414 * (Cr - 128), d[1]))
                    << Y << " " << Cb << " " << Cr;
                ASSERT_TRUE(Check(Y + 1.772 * (Cb - 128), d[0])) << Y << " " << Cb << " " << Cr;
                // The same triple read as blue, green, red.
                const double B = Y, G = Cb, R = Cr;
                Inv.Transform(s, d, 1);
                ASSERT_TRUE(Rounded(0.299 * R + 0.587 * G + 0.114 * B, d[0]));
                ASSERT_TRUE(Rounded(-0.1687 * R - 0.3313 * G + 0.5 * B + 128, d[1]));
                ASSERT_TRUE(Rounded(0.5 * R - 0.4187 * G - 0.0813 * B + 128, d[2]));
            }
}

// L*a*b* through XYZ (D65-like white point) to sRGB: a* > 0 is red, b* > 0 yellow; the
// ITU flavour reads the same colour with b shifted by 32.
TEST(ColorTransform, LabConversionKeepsHueAndOffsets) {
    const Bytes Red = Convert<TksTransformCIELabToBGR>({136, 208, 195}); // L* 53, a* 80, b* 67
    EXPECT_GT(Red[2], 230);
    EXPECT_LT(Red[1], 40);
    EXPECT_LT(Red[0], 40);
    const Bytes Grey = Convert<TksTransformCIELabToBGR>({128, 128, 128});
    EXPECT_EQ(Grey[0], Grey[1]);
    EXPECT_EQ(Grey[1], Grey[2]);
    // L* 50.2 is sRGB 119 or 120 (the white point is not exactly D65).
    EXPECT_NEAR(Grey[1], 119, 2);
    EXPECT_EQ(Convert<TksTransformITUCIELabToBGR>({136, 208, 163}), Red);
    TksTransformITUCIELabToBGR Itu;
    EXPECT_EQ(Itu.Aofs(), 128);
    EXPECT_EQ(Itu.Bofs(), 96);
    EXPECT_DOUBLE_EQ(Itu.Xw(), 0.9505);
    EXPECT_DOUBLE_EQ(Itu.Amin(), -100);
}

// The YCbCr rows convert 8 pixels per step with vector code where the processor allows;
// every pixel of a row must equal the same pixel converted alone (the scalar code).
TEST(ColorTransform, RowConversionEqualsPixelByPixelConversion) {
    TksTransformYCbCrToBGR Bgr;
    TksTransformYCbCrToBGRA Bgra;
    Bytes Row;
    for (int Y : {0, 1, 37, 128, 200, 254, 255})
        for (int Cb = 0; Cb < 256; ++Cb)
            for (int Cr = 0; Cr < 256; ++Cr) Row.insert(Row.end(), {uint8_t(Y), uint8_t(Cb), uint8_t(Cr)});
    Row.resize(3 * (7 * 65536 - 5)); // leave a remainder after the groups of 8
    const int32_t Count = static_cast<int32_t>(Row.size() / 3);
    // The same cells as one row per component, as the decoder hands them over.
    Bytes Planes[3];
    for (int c = 0; c < 3; ++c)
        for (int32_t i = 0; i < Count; ++i) Planes[c].push_back(Row[3 * i + c]);
    const uint8_t* const PlaneRows[3] = {Planes[0].data(), Planes[1].data(), Planes[2].data()};
    for (TksColorTransform* X : {static_cast<TksColorTransform*>(&Bgr), static_cast<TksColorTransform*>(&Bgra)}) {
        const int Dst = X->DstCellStride();
        Bytes Whole(static_cast<size_t>(Count * Dst)), Single(static_cast<size_t>(Dst)), FromPlanes(Whole.size());
        X->Transform(Row.data(), Whole.data(), Count);
        ASSERT_TRUE(X->TransformPlanes(PlaneRows, FromPlanes.data(), Count));
        EXPECT_EQ(FromPlanes, Whole);
        for (int32_t i = 0; i < Count; ++i) {
            X->Transform(Row.data() + 3 * i, Single.data(), 1);
            ASSERT_TRUE(std::equal(Single.begin(), Single.end(), Whole.begin() + i * Dst))
                << "pixel " << i << " (" << int(Row[3 * i]) << ", " << int(Row[3 * i + 1]) << ", "
                << int(Row[3 * i + 2]) << ") stride " << Dst;
        }
    }
}
