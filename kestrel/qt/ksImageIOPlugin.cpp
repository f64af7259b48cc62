// The image-format plug-in: QImageReader reads and QImageWriter writes JPEG files with the
// codec when asked for the format "kestrel". It never offers itself to auto-detection, so
// files named .jpg stay with Qt's own handler unless a program chooses this one.
#include "ksJpegGraphic.h"

#include <QIODevice>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QSize>
#include <QVariant>

#include <algorithm>
#include <memory>

namespace kestrel {

namespace {

class TksJpegImageIOHandler final : public QImageIOHandler {
  public:
    // A JPEG stream starts with the start-of-image marker; the device is only peeked at.
    static bool canRead(QIODevice* ADevice) { return ADevice != nullptr && ADevice->peek(2) == "\xFF\xD8"; }

    bool canRead() const override {
        if (!canRead(device())) return false;
        setFormat(cKestrelFormatKey);
        return true;
    }

    bool read(QImage* AImage) override {
        if (AImage == nullptr || !Load()) return false;
        const QSize Full(FGraphic.Image().GetImageWidth(), FGraphic.Image().GetImageHeight());
        const QSize Size = FScaledSize.isValid() && !FScaledSize.isEmpty() ? FScaledSize : Full;
        // As large a bitmap as the caller would accept from Qt's own readers.
        const int AllocationLimitMiB = QImageReader::allocationLimit();
        if (AllocationLimitMiB > 0 && int64_t{Size.width()} * Size.height() * 4 > int64_t{AllocationLimitMiB} << 20)
            return false;
        QImage Result;
        try {
            // The graphic decodes at the cheapest scale that covers Size and box-reduces
            // the rest; the full size is a one-to-one draw of the full decode.
            FGraphic.DrawInto(Result, Size.width(), Size.height());
        } catch (const std::exception&) {
            return false;
        }
        if (Result.isNull()) return false;
        if (FGraphic.Bitmap().format() == QImage::Format_Grayscale8)
            Result = Result.convertToFormat(QImage::Format_Grayscale8);
        *AImage = Result;
        return true;
    }

    // Baseline JPEG with optimised Huffman tables at the Quality option (1..100; Qt's
    // default -1 means the codec's default).
    bool write(const QImage& AImage) override {
        if (AImage.isNull() || device() == nullptr || !device()->isWritable()) return false;
        try {
            TksJpegGraphic Graphic;
            if (FQuality >= 0) Graphic.SetCompressionQuality(static_cast<TksJpegQuality>(FQuality == 0 ? 1 : FQuality));
            Graphic.Assign(AImage);
            TMemoryStream S;
            Graphic.SaveToStream(S);
            if (S.Size() == 0) return false;
            return device()->write(reinterpret_cast<const char*>(S.Memory()), S.Size()) == S.Size();
        } catch (const std::exception&) {
            return false;
        }
    }

    bool supportsOption(ImageOption AOption) const override {
        return AOption == Size || AOption == ScaledSize || AOption == Quality;
    }

    QVariant option(ImageOption AOption) const override {
        if (AOption == ScaledSize) return FScaledSize;
        if (AOption == Quality) return FQuality;
        if (AOption != Size || !Load()) return {};
        return QSize(FGraphic.Image().GetImageWidth(), FGraphic.Image().GetImageHeight());
    }

    void setOption(ImageOption AOption, const QVariant& AValue) override {
        if (AOption == ScaledSize) FScaledSize = AValue.toSize();
        if (AOption == Quality) FQuality = std::min(AValue.toInt(), 100);
    }

  private:
    // Reads the device once and keeps the markers and coded data; the size comes from the
    // frame header, pixels only from read().
    bool Load() const {
        if (FLoaded) return FLoadedOk;
        FLoaded = true;
        if (!canRead(device())) return false;
        const QByteArray Data = device()->readAll();
        try {
            TMemoryStream S;
            S.WriteBuffer(Data.constData(), Data.size());
            S.SetPosition(0);
            FGraphic.LoadFromStream(S);
        } catch (const std::exception&) {
            return false;
        }
        FLoadedOk = FGraphic.Image().GetImageWidth() > 0 && FGraphic.Image().GetImageHeight() > 0;
        return FLoadedOk;
    }

    mutable TksJpegGraphic FGraphic;
    mutable bool FLoaded = false;
    mutable bool FLoadedOk = false;
    QSize FScaledSize;
    int FQuality = -1;
};

} // namespace

class TksJpegImageIOPlugin final : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "kestrel.json")

  public:
    // Offered only for its own key: an empty format (auto-detection) or "jpeg" get nothing.
    Capabilities capabilities(QIODevice* ADevice, const QByteArray& AFormat) const override {
        if (AFormat != cKestrelFormatKey) return {};
        if (ADevice == nullptr || !ADevice->isOpen()) return CanRead | CanWrite;
        Capabilities Result;
        if (ADevice->isReadable()) Result |= CanRead;
        if (ADevice->isWritable()) Result |= CanWrite;
        return Result;
    }

    QImageIOHandler* create(QIODevice* ADevice, const QByteArray& AFormat) const override {
        auto* Handler = new TksJpegImageIOHandler;
        Handler->setDevice(ADevice);
        Handler->setFormat(AFormat.isEmpty() ? QByteArray(cKestrelFormatKey) : AFormat);
        return Handler;
    }
};

} // namespace kestrel

#include "ksImageIOPlugin.moc"
