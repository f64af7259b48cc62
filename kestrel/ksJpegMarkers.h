// The marker segment classes: structural segments (SOI, EOI, SOFn, DHT, DQT, DRI, SOS, RSTn,
// DNL), the application and comment segments (JFIF, AVI1, EXIF, G3FAX, IPTC, Adobe, COM), the
// registry that picks an APPn class by code and identifier, the class of each marker code,
// and the byte framing of segments in a file ($FF, code, length word, payload).
#pragma once

#include "ksJpegTypes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// ---- Structural segments ----------------------------------------------------------------

class TksSOIMarker : public TksJpegMarker {
  public:
    using TksJpegMarker::TksJpegMarker;
    std::string GetMarkerName() const override { return "SOI"; }
    void ReadMarker() override;
};

class TksEOIMarker : public TksJpegMarker {
  public:
    using TksJpegMarker::TksJpegMarker;
    std::string GetMarkerName() const override { return "EOI"; }
    void ReadMarker() override;
};

class TksRSTMarker : public TksJpegMarker {
  public:
    using TksJpegMarker::TksJpegMarker;
    std::string GetMarkerName() const override { return "RST"; }
    void ReadMarker() override;
};

// Frame header. A header with no components or sampling factors outside 1..4 is refused
// (wsFail) and leaves the encoding method unspecified, so the picture gets no coder.
class TksSOFnMarker : public TksJpegMarker {
  public:
    using TksJpegMarker::TksJpegMarker;
    std::string GetMarkerName() const override;
    void ReadMarker() override;
    void WriteMarker() override;
};

// Huffman tables. A table with a number above 3, more symbols than the segment holds or
// than 256, or counts that over-fill the code space is refused (wsFail) and ends the segment.
class TksDHTMarker : public TksJpegMarker {
  public:
    using TksJpegMarker::TksJpegMarker;
    std::string GetMarkerName() const override { return "DHT"; }
    void ReadMarker() override;
    void WriteMarker() override;

    std::vector<TksDHTMarkerInfo> FMarkerInfo;
};

// Arithmetic-coding conditioning: (class and table number, value) pairs. A table number
// above 3 or a value out of range (DC: L <= U <= 15; AC: Kx 1..63) is refused (wsFail) and
// ends the segment; the pairs before it stay in force.
struct TksDACMarkerInfo {
    uint8_t Tc = 0; // 0 DC, 1 AC
    uint8_t Tb = 0; // table number
    uint8_t Cs = 0; // DC: U << 4 | L; AC: Kx
};

class TksDACMarker : public TksJpegMarker {
  public:
    using TksJpegMarker::TksJpegMarker;
    std::string GetMarkerName() const override { return "DAC"; }
    void ReadMarker() override;
    void WriteMarker() override;

    std::vector<TksDACMarkerInfo> FMarkerInfo;
};

// Quantisation tables. A table number above 3 or a table cut short by the segment's end is
// refused (wsFail) and ends the segment.
class TksDQTMarker : public TksJpegMarker {
  public:
    using TksJpegMarker::TksJpegMarker;
    std::string GetMarkerName() const override { return "DQT"; }
    void ReadMarker() override;
    void WriteMarker() override;

    std::vector<uint8_t> FTableIndices;
};

class TksDRIMarker : public TksJpegMarker {
  public:
    using TksJpegMarker::TksJpegMarker;
    std::string GetMarkerName() const override { return "DRI"; }
    void ReadMarker() override;
    void WriteMarker() override;
};

struct TksSOSMarkerInfo {
    uint8_t ComponentID = 0;
    uint8_t DCTable = 0;
    uint8_t ACTable = 0;
};

class TksSOSMarker : public TksJpegMarker {
  public:
    using TksJpegMarker::TksJpegMarker;
    std::string GetMarkerName() const override { return "SOS"; }
    void ReadMarker() override;
    void WriteMarker() override;
    // Points AScan at the (last) frame component with identifier AId, or -1 with a wsFail.
    void FindScanComponent(TksScanComponent& AScan, int32_t AId);

    uint8_t FSpectralStart = 0;
    uint8_t FSpectralEnd = 0;
    uint8_t FApproxHigh = 0;
    uint8_t FApproxLow = 0;
    uint8_t FScanCount = 0;
    std::vector<TksSOSMarkerInfo> FMarkerInfo;
};

class TksDNLMarker : public TksJpegMarker {
  public:
    using TksJpegMarker::TksJpegMarker;
    std::string GetMarkerName() const override { return "DNL"; }
    void ReadMarker() override;
    void WriteMarker() override;
};

// ---- Application and comment segments ---------------------------------------------------

enum TksJFIFUnits : uint8_t { juNoUnits = 0, juXandYareDotsPerInch = 1, juXandYareDotsPerCm = 2 };

class TksJFIFMarker : public TksAPPnMarker {
  public:
    // A new marker holds a complete default payload (version 1.2, 600 dots per inch).
    TksJFIFMarker(TksJpegInfo* AInfo, uint8_t ATag);
    std::string GetMarkerName() const override { return "JFIF"; }
    static uint8_t GetMarker() { return mkAPP0; }
    static std::string_view GetSignature() { return "JFIF"; }

    bool IsValid();
    uint16_t Version();
    TksJFIFUnits Units();
    uint16_t XDensity();
    uint16_t YDensity();
    uint8_t XThumbnail();
    uint8_t YThumbnail();
    // Rebuilds the 14-byte payload from the fields.
    void SaveData();

    bool FIsValid = false;
    uint16_t FVersion = 0;
    TksJFIFUnits FUnits = juNoUnits;
    uint16_t FXDensity = 0;
    uint16_t FYDensity = 0;
    uint8_t FXThumbnail = 0;
    uint8_t FYThumbnail = 0;
};

class TksAVI1Marker : public TksAPPnMarker {
  public:
    using TksAPPnMarker::TksAPPnMarker;
    std::string GetMarkerName() const override { return "AVI1"; }
    static uint8_t GetMarker() { return mkAPP0; }
    static std::string_view GetSignature() { return "AVI1"; }
};

class TksEXIFMarker : public TksAPPnMarker {
  public:
    using TksAPPnMarker::TksAPPnMarker;
    std::string GetMarkerName() const override { return "EXIF"; }
    static uint8_t GetMarker() { return mkAPP1; }
    static std::string_view GetSignature() { return {"EXIF\0", 5}; }
};

class TksG3FAXMarker : public TksAPPnMarker {
  public:
    using TksAPPnMarker::TksAPPnMarker;
    std::string GetMarkerName() const override { return "G3FAX"; }
    static uint8_t GetMarker() { return mkAPP1; }
    static std::string_view GetSignature() { return "G3FAX"; }
};

class TksAdobeApp14Marker : public TksAPPnMarker {
  public:
    // A new marker holds a complete default payload (version 100, transform 0).
    TksAdobeApp14Marker(TksJpegInfo* AInfo, uint8_t ATag);
    std::string GetMarkerName() const override { return "APP14"; }
    static uint8_t GetMarker() { return mkAPP14; }
    static std::string_view GetSignature() { return "Adobe"; }

    bool IsValid();
    uint8_t Transform();
    void SetTransform(uint8_t Value);
    void SaveData();

    bool FIsValid = false;
    uint16_t FVersion = 0;
    uint16_t FFlags0 = 0;
    uint16_t FFlags1 = 0;
    uint8_t FTransform = 0;
};

class TksIPTCMarker : public TksAPPnMarker {
  public:
    using TksAPPnMarker::TksAPPnMarker;
    std::string GetMarkerName() const override { return "IPTC"; }
};

class TksCOMMarker : public TksAPPnMarker {
  public:
    using TksAPPnMarker::TksAPPnMarker;
    std::string GetMarkerName() const override { return "COM"; }
    void ReadMarker() override;
    // The payload bytes as they stand (8-bit text).
    std::string Comment() const;
    void SetComment(const std::string& Value);
};

// ---- Registry of APPn classes -----------------------------------------------------------

// The registered classes, sorted by signature and code. Filled on first use with JFIF, AVI1,
// EXIF, G3FAX, ICC profile and Adobe.
std::vector<TksJpegMarkerClass>& glJpegMarkerClassList();
void RegisterJpegMarkerClass(TksJpegMarkerClass AClass);
// The class for an APPn segment whose code is AMarker; AStream stands in front of the length
// word and is left where it was. None when no registered class accepts the segment.
TksJpegMarkerClass FindJpegMarkerClassList(uint8_t AMarker, TStream& AStream);

// ---- Codes and framing ------------------------------------------------------------------

// True for the codes followed by a length word and a payload.
bool ksMarkerHasLength(uint8_t ACode);
// The class of a segment with code ACode (APPn through the registry; AStream stands in front
// of the length word and is left there).
TksJpegMarkerClass ksMarkerClassByCode(uint8_t ACode, TStream& AStream);

inline constexpr const char* cChoppedStreamMessage = "Input stream prematurely chopped";

// Reads one segment at S's position into AList (created with AInfo, loaded and parsed) and
// returns its code, or 0 when no marker stood there (diagnostics go to AList's owner). A
// stream that ends inside a length word or a payload raises Exception with
// cChoppedStreamMessage; one without any further $FF raises EInvalidImage
// "Jpeg Marker expected".
uint8_t ksLoadMarker(TStream& S, TksJpegMarkerList& AList, TksJpegInfo* AInfo);
// Reads segments until an SOS (returns mkSOS, S then stands on the coded data) or until no
// marker is read (returns 0). The chopped-stream error ends reading quietly; any other error
// is reported ("Exception during decode: %s") and raised again.
uint8_t ksLoadHeaderMarkers(TStream& S, TksJpegMarkerList& AList, TksJpegInfo* AInfo);
// Writes $FF, the code, and for codes with a length field the length word and the payload.
void ksSaveMarker(TStream& S, TksJpegMarker& AMarker);
// Moves S over entropy-coded data (stuffed bytes, restart markers) to the $FF of the next
// other marker, or to the end; returns the number of bytes passed.
int64_t ksSkipScanData(TStream& S);

} // namespace kestrel
