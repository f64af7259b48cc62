// TksJpegGraphic: the codec's picture for Qt programs. It owns one TksJpegImage, keeps only
// the compressed data until it is drawn, and draws at the cheapest decoding scale that still
// covers the target rectangle. KestrelLoad is the bench's decoder path built on it.
#pragma once

#include "ksJpegImage.h"

#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

class QPainter;

namespace kestrel {

enum TksJpegPerformance : uint8_t { jpBestQuality, jpBestSpeed };

class TksJpegGraphic {
  public:
    TksJpegGraphic();
    ~TksJpegGraphic();
    TksJpegGraphic(const TksJpegGraphic&) = delete;
    TksJpegGraphic& operator=(const TksJpegGraphic&) = delete;

    // Reads the markers and keeps the coded data; pixels come when the picture is drawn.
    void LoadFromStream(TStream& S);
    // Writes the picture's JPEG data (as loaded, or as SaveJpeg last made it).
    void SaveToStream(TStream& S);
    void LoadTileBlock(int32_t& ALeft, int32_t& ATop, int32_t& ARight, int32_t& ABottom);

    // Makes ADest the picture's size at the current scale and draws the picture into it.
    // ADest keeps its format when it holds 24 or 32-bit colour, else it becomes 24-bit.
    void AssignTo(QImage& ADest);
    // Makes ADest AWidth x AHeight (format as AssignTo) and draws the picture over all of it.
    // ADest becomes null when no pixels were drawn.
    void DrawInto(QImage& ADest, int32_t AWidth, int32_t AHeight);
    // Takes the other picture's JPEG data (through its SaveToStream).
    void Assign(TksJpegGraphic& ASource);
    // Compresses a bitmap (Clear, Compress, SaveJpeg, Reload) at CompressionQuality: grey
    // pictures as one component, others as YCbCr 4:2:0. A null image leaves the picture empty.
    void Assign(const QImage& ASource);
    // Decodes at the smallest scale that covers ARect, then stretches or box-reduces.
    void Draw(QPainter& ACanvas, const QRect& ARect);

    bool GetEmpty() const { return !FImage->HasBitmap(); }
    int32_t GetWidth() const { return FImage->GetWidth(); }
    int32_t GetHeight() const { return FImage->GetHeight(); }
    // The size follows the picture and the scale.
    void SetWidth(int32_t) {}
    void SetHeight(int32_t) {}

    // The picture's own stream format: a 32-bit little-endian byte count, then the JPEG data.
    void ReadData(TStream& S);
    void WriteData(TStream& S);

    // Turn the picture on its coefficients (no loss); the picture is drawn anew afterwards.
    void LosslessRotate90();
    void LosslessRotate180();
    void LosslessRotate270();

    TksJpegPerformance Performance() const;
    void SetPerformance(TksJpegPerformance Value);
    TksJpegScale Scale() const { return FImage->LoadScale(); }
    void SetScale(TksJpegScale Value) { FImage->SetLoadScale(Value); }
    TksJpegQuality CompressionQuality() const { return FImage->SaveOptions().Quality(); }
    void SetCompressionQuality(TksJpegQuality Value) { FImage->SaveOptions().SetQuality(Value); }
    bool GrayScale() const { return FImage->BitmapCS() == jcGray; }
    void SetGrayScale(bool Value) { FImage->SetBitmapCS(Value ? jcGray : jcRGB); }
    bool UseTiledDrawing() const { return FUseTiledDrawing; }
    void SetUseTiledDrawing(bool Value);
    std::string Version() const { return "1.33"; }
    int64_t DataSize() const { return FImage->DataSize(); }
    TksJpegImage& Image() { return *FImage; }
    // The pixels of the last decode (null after a content change).
    const QImage& Bitmap() const { return FBitmap; }
    void SetOnDebugOut(TksDebugEvent Value) { FOnDebugOut = std::move(Value); }

  private:
    void* ImageCreateMap(TksMapIterator& AIterator);
    void ImageUpdate();
    void ImageDebug(TObject* Sender, TksWarnStyle AStyle, const std::string& AMessage);
    void HookImage();
    void DrawNormal(QPainter& ACanvas, const QRect& ARect, bool AStretch, TksJpegScale AScale);
    void DrawTiled(QPainter& ACanvas, const QRect& ARect, TksJpegScale AScale);
    void Debug(TksWarnStyle AStyle, const std::string& AMessage) { ImageDebug(FImage.get(), AStyle, AMessage); }

    QImage FBitmap;
    std::unique_ptr<TksJpegImage> FImage;
    bool FUseTiledDrawing = false;
    // Counts maps handed to the image, so that a draw tells its own pixels from stale ones.
    uint64_t FMapsHandedOut = 0;
    bool FDrawn = false; // the last Draw put pixels on the canvas
    TksDebugEvent FOnDebugOut;
};

// The picture format "jpg" ("Jpeg file") for Qt programs is the image-format plug-in with
// this key; it reads only when the key is asked for, so Qt's own JPEG reader keeps "jpg".
inline constexpr const char* cKestrelFormatKey = "kestrel";
// Adds APluginFolder (holding imageformats/) to Qt's plug-in paths and fills the codec's
// registry of application-marker classes; KestrelModuleEnd removes the folder again.
void KestrelModuleStart(const QString& APluginFolder);
void KestrelModuleEnd(const QString& APluginFolder);

// The bench's path 7: decodes FileName at full size into ADst. True only when ADst now holds
// the whole picture; files the codec cannot read or decode give false, never an error.
bool KestrelLoad(const QString& FileName, QImage& ADst);

} // namespace kestrel
