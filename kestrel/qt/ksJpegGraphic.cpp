#include "ksJpegGraphic.h"

#include "ksBitmapConversion.h"
#include "ksBitmapResize.h"
#include "ksJpegLossless.h"

#include "BitmapLimits.h"

#include <QCoreApplication>
#include <QFile>
#include <QPainter>

namespace kestrel {

namespace {

constexpr int32_t cTileSize = 256;

// Formats that a picture of any kind is drawn into without loss: cells of three or four
// bytes with eight bits per colour.
bool HoldsColour(QImage::Format AFormat) {
    return QtPixelFormatToByteCount(AFormat) >= 3 && QImage::toPixelFormat(AFormat).redSize() == 8;
}

} // namespace

TksJpegGraphic::TksJpegGraphic() : FImage(std::make_unique<TksJpegImage>()) {
    HookImage();
    FImage->SetOnUpdate([this](TObject*) { ImageUpdate(); });
    FImage->SetOnDebugOut([this](TObject* Sender, TksWarnStyle Style, const std::string& Message) {
        ImageDebug(Sender, Style, Message);
    });
    FImage->SetDCTCodingMethod(dmAccurate);
}

// The image goes first: it may still describe the bitmap's pixels.
TksJpegGraphic::~TksJpegGraphic() {
    FImage.reset();
}

void TksJpegGraphic::HookImage() {
    FImage->SetOnCreateMap([this](TksMapIterator& AIterator) { return ImageCreateMap(AIterator); });
}

void TksJpegGraphic::LoadFromStream(TStream& S) {
    FImage->LoadFromStream(S);
}

void TksJpegGraphic::SaveToStream(TStream& S) {
    FImage->SaveToStream(S);
}

void TksJpegGraphic::LoadTileBlock(int32_t& ALeft, int32_t& ATop, int32_t& ARight, int32_t& ABottom) {
    FImage->LoadTileBlock(ALeft, ATop, ARight, ABottom);
}

// ---- Bitmaps ----------------------------------------------------------------------------

void* TksJpegGraphic::ImageCreateMap(TksMapIterator& AIterator) {
    Debug(wsInfo, ksFormat("create TBitmap x=%d y=%d stride=%d", AIterator.Width(), AIterator.Height(),
                           AIterator.CellStride()));
    const QImage::Format Format = QtPixelFormatFromByteCount(AIterator.CellStride());
    // Reused only when the cells are the same size too: grey cells written into a colour
    // bitmap would leave the earlier picture between them.
    if (FBitmap.width() != AIterator.Width() || FBitmap.height() != AIterator.Height() || FBitmap.format() != Format) {
        FBitmap = QImage();
        FBitmap = SetBitmapFromIterator(AIterator);
    }
    if (FBitmap.isNull()) {
        // Empty, or more than Qt will allocate: the codec delivers nothing.
        AIterator.SetMap(nullptr);
        return nullptr;
    }
    GetBitmapIterator(FBitmap, AIterator);
    ++FMapsHandedOut;
    return &FBitmap;
}

void TksJpegGraphic::ImageUpdate() {
    FBitmap = QImage();
}

void TksJpegGraphic::ImageDebug(TObject* Sender, TksWarnStyle AStyle, const std::string& AMessage) {
    if (FOnDebugOut) FOnDebugOut(Sender, AStyle, AMessage);
}

void TksJpegGraphic::AssignTo(QImage& ADest) {
    DrawInto(ADest, GetWidth(), GetHeight());
}

void TksJpegGraphic::DrawInto(QImage& ADest, int32_t Width, int32_t Height) {
    const QImage::Format Format = HoldsColour(ADest.format()) ? ADest.format() : QImage::Format_BGR888;
    ADest = QImage();
    ADest = QImage(Width, Height, Format);
    FDrawn = false;
    if (!ADest.isNull()) {
        QPainter Canvas(&ADest);
        Draw(Canvas, QRect(0, 0, Width, Height));
    }
    // A bitmap that got no picture holds no pixels either.
    if (!FDrawn) ADest = QImage();
}

void TksJpegGraphic::Assign(TksJpegGraphic& ASource) {
    TksFastMemStream S(4096);
    ASource.SaveToStream(S);
    S.SetPosition(0);
    FImage->LoadFromStream(S);
    HookImage();
}

void TksJpegGraphic::Assign(const QImage& ASource) {
    // The codec reads grey or blue-green-red cells; other formats are converted (alpha,
    // which JPEG cannot hold, is dropped).
    const bool Grey = ASource.format() == QImage::Format_Grayscale8 || (!ASource.isNull() && ASource.allGray());
    QImage Bitmap = ASource.convertToFormat(Grey ? QImage::Format_Grayscale8 : QImage::Format_BGR888);
    TksMapIterator Iterator;
    GetBitmapIterator(Bitmap, Iterator);
    Debug(wsHint, ksFormat("bitmap scanstride=%d", Iterator.ScanStride()));
    FImage->Clear();
    // The bitmap's colour space for this compression only: it is also the output setting.
    const TksJpegColorSpace BitmapCS = FImage->BitmapCS();
    FImage->SetBitmapCS(Grey ? jcGray : jcRGB);
    try {
        FImage->Compress(&Iterator);
        FImage->SaveJpeg();
    } catch (...) {
        FImage->SetBitmapCS(BitmapCS);
        throw;
    }
    FImage->SetBitmapCS(BitmapCS);
    FImage->Reload();
}

// ---- Drawing ----------------------------------------------------------------------------

void TksJpegGraphic::Draw(QPainter& ACanvas, const QRect& ARect) {
    FDrawn = false;
    const int32_t Width = ARect.width(), Height = ARect.height();
    if (Width <= 0 || Height <= 0) return;
    // The smallest decode that covers the rectangle, or the full size when none does.
    TksJpegScale Scale = jsDiv8;
    int32_t ScaledWidth, ScaledHeight;
    FImage->GetBitmapSize(Scale, ScaledWidth, ScaledHeight);
    while ((ScaledWidth < Width || ScaledHeight < Height) && Scale != jsFull) {
        Scale = static_cast<TksJpegScale>(Scale - 1);
        FImage->GetBitmapSize(Scale, ScaledWidth, ScaledHeight);
    }
    const bool Exact = ScaledWidth == Width && ScaledHeight == Height;
    const bool Stretch = Exact || ScaledWidth < Width || ScaledHeight < Height;
    if (FUseTiledDrawing && Exact)
        DrawTiled(ACanvas, ARect, Scale);
    else
        DrawNormal(ACanvas, ARect, Stretch, Scale);
}

void TksJpegGraphic::DrawNormal(QPainter& ACanvas, const QRect& ARect, bool AStretch, TksJpegScale AScale) {
    const uint64_t MapsBefore = FMapsHandedOut;
    FImage->LoadJpeg(AScale, true);
    // Only pixels of this decode are drawn, never those of an earlier one.
    if (!FImage->HasSamples() || FMapsHandedOut == MapsBefore || FBitmap.isNull()) return;
    if (AStretch) {
        ACanvas.drawImage(ARect, FBitmap);
        Debug(wsInfo, "stretchdraw");
    } else {
        QImage Reduced(ARect.size(), FBitmap.format());
        if (Reduced.isNull()) return;
        DownscaleBitmapWin(FBitmap, Reduced);
        ACanvas.drawImage(ARect.topLeft(), Reduced);
        Debug(wsInfo, "downsize draw");
    }
    FDrawn = true;
}

void TksJpegGraphic::DrawTiled(QPainter& ACanvas, const QRect& ARect, TksJpegScale AScale) {
    FImage->SetLoadScale(AScale);
    int32_t Width, Height;
    FImage->GetBitmapSize(AScale, Width, Height);
    const int32_t TilesX = (Width + cTileSize - 1) / cTileSize, TilesY = (Height + cTileSize - 1) / cTileSize;
    Debug(wsInfo, ksFormat("DrawTiled %dX x %dY blocks", TilesX, TilesY));
    for (int32_t y = 0; y < TilesY; ++y)
        for (int32_t x = 0; x < TilesX; ++x) {
            int32_t Left = cTileSize * x, Top = cTileSize * y;
            int32_t Right = Left + cTileSize, Bottom = Top + cTileSize;
            const uint64_t MapsBefore = FMapsHandedOut;
            FImage->LoadTileBlock(Left, Top, Right, Bottom);
            if (FMapsHandedOut == MapsBefore || FBitmap.isNull()) continue;
            ACanvas.drawImage(QPoint(Left + ARect.left(), Top + ARect.top()), FBitmap);
            FDrawn = true;
        }
}

// ---- Picture stream ---------------------------------------------------------------------

void TksJpegGraphic::ReadData(TStream& S) {
    uint8_t CountBytes[4];
    S.ReadBuffer(CountBytes, 4);
    const int32_t Count = static_cast<int32_t>(uint32_t(CountBytes[0]) | uint32_t(CountBytes[1]) << 8 |
                                               uint32_t(CountBytes[2]) << 16 | uint32_t(CountBytes[3]) << 24);
    if (Count <= 0) return;
    // A count beyond the stream's end is refused before the image changes.
    if (Count > S.Size() - S.Position()) throw EReadError();
    FImage->SetLoadOptions({loOnlyMetadata});
    FUseTiledDrawing = false;
    TksFastMemStream Data(4096);
    Data.CopyFrom(S, Count);
    Data.SetPosition(0);
    FImage->LoadFromStream(Data);
}

void TksJpegGraphic::WriteData(TStream& S) {
    TksFastMemStream Data(4096);
    // An empty picture is written as a count of 0, which needs no encoder.
    if (FImage->Markers().Count() > 0) SaveToStream(Data);
    const int64_t Size = Data.Size();
    const uint8_t CountBytes[4] = {uint8_t(Size), uint8_t(Size >> 8), uint8_t(Size >> 16), uint8_t(Size >> 24)};
    S.WriteBuffer(CountBytes, 4);
    if (Size > 0) S.WriteBuffer(Data.Memory(), Size);
}

// ---- Properties -------------------------------------------------------------------------

void TksJpegGraphic::LosslessRotate90() {
    FImage->GetLossless().Rotate90();
}

void TksJpegGraphic::LosslessRotate180() {
    FImage->GetLossless().Rotate180();
}

void TksJpegGraphic::LosslessRotate270() {
    FImage->GetLossless().Rotate270();
}

TksJpegPerformance TksJpegGraphic::Performance() const {
    return FImage->DCTCodingMethod() == dmFast ? jpBestSpeed : jpBestQuality;
}

void TksJpegGraphic::SetPerformance(TksJpegPerformance Value) {
    FImage->SetDCTCodingMethod(Value == jpBestSpeed ? dmFast : dmAccurate);
}

void TksJpegGraphic::SetUseTiledDrawing(bool Value) {
    FUseTiledDrawing = Value;
    const bool OnlyMetadata = FImage->LoadOptions().Contains(loOnlyMetadata);
    if (Value)
        FImage->SetLoadOptions(OnlyMetadata ? TksJpegLoadOptions{loOnlyMetadata, loTileMode}
                                            : TksJpegLoadOptions{loTileMode});
    else
        FImage->SetLoadOptions(OnlyMetadata ? TksJpegLoadOptions{loOnlyMetadata} : TksJpegLoadOptions{});
}

// ---- Registration -----------------------------------------------------------------------

void KestrelModuleStart(const QString& APluginFolder) {
    glJpegMarkerClassList();
    if (!APluginFolder.isEmpty()) QCoreApplication::addLibraryPath(APluginFolder);
}

void KestrelModuleEnd(const QString& APluginFolder) {
    if (!APluginFolder.isEmpty()) QCoreApplication::removeLibraryPath(APluginFolder);
}

// ---- Path 7 -----------------------------------------------------------------------------

bool KestrelLoad(const QString& FileName, QImage& ADst) {
    bool Result = true;
    TksJpegGraphic Graphic;
    Graphic.SetScale(jsFull);
    TMemoryStream Stream;
    try {
        Stream.LoadFromFile(QFile::encodeName(FileName).toStdString());
        Stream.SetPosition(0);
        Graphic.LoadFromStream(Stream);
        // A header that claims more pixels than any bitmap may hold is refused undecoded.
        if (!platform::BitmapSizeAllowed(Graphic.Image().GetImageWidth(), Graphic.Image().GetImageHeight()))
            return false;
    } catch (const std::exception&) {
        Result = false;
    }
    // Decoding errors are this path's failure too: the Load command goes on with path 8.
    try {
        Graphic.AssignTo(ADst);
    } catch (const std::exception&) {
        Result = false;
    }
    // Files that load without an error can still give no pixels (no scan, an unsupported
    // frame, bytes that are no JPEG): no picture, no success.
    return Result && !ADst.isNull() && Graphic.Image().HasSamples();
}

} // namespace kestrel
