// Helpers of the codec's tests.
#pragma once

#include "ksDebug.h"
#include "ksClasses.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::testing {

// A component that records every message that reaches it.
class Collector : public TksDebugComponent {
  public:
    // One record per debug message, holding the sender, style and text exactly as the handler
    // received them.
    struct Message {
        TObject* Sender;
        TksWarnStyle Style;
        std::string Text;
    };
    explicit Collector(TComponent* AOwner = nullptr) : TksDebugComponent(AOwner) {
        // The handler is installed in the constructor and appends in arrival order, so Messages
        // holds every message since construction and is never trimmed.
        SetOnDebugOut([this](TObject* Sender, TksWarnStyle Style, const std::string& Text) {
            Messages.push_back({Sender, Style, Text});
        });
    }
    // A linear scan that needs both the style and the text to match exactly; it returns false when
    // nothing has been recorded.
    bool Has(TksWarnStyle Style, const std::string& Text) const {
        for (const Message& M : Messages)
            if (M.Style == Style && M.Text == Text) return true;
        return false;
    }
    std::vector<Message> Messages;
};

// The stream is rewound to 0 so the reader starts at the first byte; empty input skips WriteBuffer
// and leaves an empty stream at position 0.
inline void Fill(TMemoryStream& S, const std::vector<uint8_t>& Bytes) {
    S.Clear();
    if (!Bytes.empty()) S.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    S.SetPosition(0);
}

// Copies the whole stream from its start, whatever the current position is.
inline std::vector<uint8_t> Contents(TMemoryStream& S) {
    return std::vector<uint8_t>(S.Memory(), S.Memory() + S.Size());
}

} // namespace kestrel::testing
