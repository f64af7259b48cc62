/*
 * Implements message routing for the debug bases and printf-style formatting. A persistent object
 * hands a message to its owning component, which climbs its owner chain to the first component
 * with a handler.
 */
#include "ksDebug.h"

#include <cstdarg>
#include <cstdio>

namespace kestrel {

void TksDebugComponent::DoDebugOut(TObject* Sender, TksWarnStyle WarnStyle, const std::string& AMessage) {
    for (TComponent* Current = this; Current != nullptr; Current = Current->Owner()) {
        auto* Debug = dynamic_cast<TksDebugComponent*>(Current);
        // The climb ends at the first owner that is not a debug component, and the message is
        // dropped.
        if (Debug == nullptr) return;
        if (Debug->FOnDebugOut) {
            Debug->FOnDebugOut(Sender, WarnStyle, AMessage);
            return;
        }
    }
}

void TksDebugPersistent::DoDebugOut(TObject* Sender, TksWarnStyle WarnStyle, const std::string& AMessage) {
    if (FOwner != nullptr) FOwner->DoDebugOut(Sender, WarnStyle, AMessage);
}

std::string ksFormat(const char* AFormat, ...) {
    va_list Args;
    va_start(Args, AFormat);
    char Small[256];
    va_list Copy;
    // vsnprintf consumes the va_list, so the sizing pass uses a copy and Args is still usable for
    // the second pass.
    va_copy(Copy, Args);
    const int Length = std::vsnprintf(Small, sizeof Small, AFormat, Copy);
    va_end(Copy);
    std::string Result;
    if (Length < 0) {
        Result = AFormat;
    } else if (static_cast<size_t>(Length) < sizeof Small) {
        Result.assign(Small, static_cast<size_t>(Length));
    } else {
        Result.resize(static_cast<size_t>(Length) + 1);
        std::vsnprintf(Result.data(), Result.size(), AFormat, Args);
        Result.resize(static_cast<size_t>(Length));
    }
    va_end(Args);
    return Result;
}

} // namespace kestrel
