// Arithmetic-coded scans from arbitrary bytes: the first bytes choose a small valid frame
// (sequential or progressive, one or three components, sampling, restart interval, the DAC
// conditioning and, for progressive frames, the scan script); the rest is the entropy-coded
// data, split among the scans as it comes (an $FF in it may act as a marker). The file is
// then decoded at every scale and, when sequential, as a tile. Aims the fuzzer at the
// arithmetic decoder instead of the header parsers, which the decode target covers.
#include "KestrelFuzzInput.h"

#include <algorithm>
#include <vector>

using namespace kestrel;

namespace {

struct Builder {
    std::vector<uint8_t> Out;
    void Byte(uint8_t B) { Out.push_back(B); }
    void Word(uint16_t W) {
        Byte(static_cast<uint8_t>(W >> 8));
        Byte(static_cast<uint8_t>(W));
    }
    void Segment(uint8_t Code, const std::vector<uint8_t>& Payload) {
        Byte(0xFF);
        Byte(Code);
        Word(static_cast<uint16_t>(Payload.size() + 2));
        Out.insert(Out.end(), Payload.begin(), Payload.end());
    }
};

// Reads the choosing bytes; past the end they are zero.
struct Choices {
    const uint8_t* Data;
    size_t Size;
    size_t At = 0;
    uint8_t Next() { return At < Size ? Data[At++] : 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    Choices C{Data, Size};
    const uint8_t Mode = C.Next();
    const bool Progressive = (Mode & 1) != 0;
    const int Components = (Mode & 2) != 0 ? 3 : 1;
    static constexpr uint8_t kLumaSampling[] = {0x11, 0x21, 0x22, 0x41, 0x12, 0x14, 0x44, 0x31};
    const uint8_t Sampling = kLumaSampling[(Mode >> 2) & 7];
    static constexpr uint16_t kIntervals[] = {0, 1, 3, 7};
    const uint16_t Interval = kIntervals[(Mode >> 5) & 3];
    const uint16_t Width = static_cast<uint16_t>(1 + C.Next());
    const uint16_t Height = static_cast<uint16_t>(1 + C.Next());
    const uint8_t DCBounds = C.Next(); // U << 4 | L; L > U is refused by the decoder
    const uint8_t ACLimit = C.Next();
    const uint8_t Quant = static_cast<uint8_t>(1 + C.Next() % 64);

    Builder B;
    B.Byte(0xFF);
    B.Byte(mkSOI);
    std::vector<uint8_t> Dqt{0x00};
    Dqt.insert(Dqt.end(), 64, Quant);
    B.Segment(mkDQT, Dqt);
    std::vector<uint8_t> Sof{8,
                             static_cast<uint8_t>(Height >> 8),
                             static_cast<uint8_t>(Height),
                             static_cast<uint8_t>(Width >> 8),
                             static_cast<uint8_t>(Width),
                             static_cast<uint8_t>(Components)};
    for (int c = 0; c < Components; ++c) {
        Sof.push_back(static_cast<uint8_t>(c + 1));
        Sof.push_back(c == 0 ? Sampling : 0x11);
        Sof.push_back(0);
    }
    B.Segment(Progressive ? mkSOF10 : mkSOF9, Sof);
    B.Segment(mkDAC, {0x00, DCBounds, 0x10, ACLimit});
    if (Interval > 0) B.Segment(mkDRI, {0, static_cast<uint8_t>(Interval)});

    // Scans: (first component, component count, Ss, Se, Ah << 4 | Al).
    struct Scan {
        uint8_t First, Count, Ss, Se, Approx;
    };
    std::vector<Scan> Scans;
    if (!Progressive) {
        Scans.push_back({0, static_cast<uint8_t>(Components), 0, 63, 0});
    } else {
        const int Count = 1 + C.Next() % 6;
        for (int i = 0; i < Count; ++i) {
            const uint8_t Pick = C.Next(), Ss = C.Next() % 64, Se = C.Next() % 64, Approx = C.Next() & 0x33;
            if (Ss == 0)
                Scans.push_back({0, static_cast<uint8_t>(Components), 0, 0, Approx});
            else
                Scans.push_back({static_cast<uint8_t>(Pick % Components), 1, Ss, std::max(Ss, Se), Approx});
        }
    }
    const size_t Payload = Size - std::min(Size, C.At);
    const size_t Share = Payload / Scans.size();
    const uint8_t* Coded = Data + C.At;
    for (size_t i = 0; i < Scans.size(); ++i) {
        const Scan& S = Scans[i];
        std::vector<uint8_t> Sos{S.Count};
        for (int c = 0; c < S.Count; ++c) {
            Sos.push_back(static_cast<uint8_t>(S.First + c + 1));
            Sos.push_back(0x00);
        }
        Sos.insert(Sos.end(), {S.Ss, S.Se, S.Approx});
        B.Segment(mkSOS, Sos);
        const size_t Length = i + 1 == Scans.size() ? Payload - Share * i : Share;
        B.Out.insert(B.Out.end(), Coded + Share * i, Coded + Share * i + Length);
    }
    B.Byte(0xFF);
    B.Byte(mkEOI);

    unsigned Sum = 0;
    TMemoryStream Stream;
    TksJpegImage Image;
    Image.SetOnDebugOut([&Sum](TObject*, TksWarnStyle Style, const std::string&) { Sum += Style; });
    TksPixelBuffer Buffer;
    Buffer.Attach(Image);
    if (!fuzz::LoadInput(B.Out.data(), B.Out.size(), Stream, Image)) return 0;
    // Progressive frames have no tile index.
    Sum += fuzz::DecodeEveryWay(Image, Stream, Buffer, !Progressive);
    return Sum == 0x7FFFFFFF ? 1 : 0;
}
