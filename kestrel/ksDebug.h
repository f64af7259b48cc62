// Diagnostics of the codec: every object reports through DoDebugOut, and a message climbs
// the owner chain of components to the first one with an OnDebugOut handler. Messages are
// UTF-8 and never stop processing; with no handler on the route they are dropped.
#pragma once

#include "ksClasses.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kestrel {

enum TksWarnStyle : uint8_t { wsInfo = 0, wsHint = 1, wsWarn = 2, wsFail = 3 };

using TksDebugEvent = std::function<void(TObject* Sender, TksWarnStyle WarnStyle, const std::string& AMessage)>;

// Base of the long-lived codec object (the image).
class TksDebugComponent : public TComponent {
  public:
    explicit TksDebugComponent(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

    // Hands the message to this component's handler or, when it has none, to its owner's,
    // climbing as long as the owners are debug components.
    virtual void DoDebugOut(TObject* Sender, TksWarnStyle WarnStyle, const std::string& AMessage);

    const TksDebugEvent& OnDebugOut() const { return FOnDebugOut; }
    void SetOnDebugOut(TksDebugEvent Value) { FOnDebugOut = std::move(Value); }

  private:
    TksDebugEvent FOnDebugOut;
};

// Base of the short-lived codec objects (markers, tables, maps, bit readers, coders...).
class TksDebugPersistent : public TPersistent {
  public:
    TksDebugPersistent() = default;
    // The constructor that stores the owner (CreateDebug).
    explicit TksDebugPersistent(TksDebugComponent* AOwner) : FOwner(AOwner) {}

    // Forwards to the owner when there is one.
    virtual void DoDebugOut(TObject* Sender, TksWarnStyle WarnStyle, const std::string& AMessage);

    TksDebugComponent* Owner() const { return FOwner; }
    void SetOwner(TksDebugComponent* AOwner) { FOwner = AOwner; }

  protected:
    // Shorthand for DoDebugOut(this, ...).
    void DebugOut(TksWarnStyle WarnStyle, const std::string& AMessage) { DoDebugOut(this, WarnStyle, AMessage); }
    // True when a message could reach anybody; lets callers skip building costly texts.
    bool HasDebugRoute() const { return FOwner != nullptr; }

    TksDebugComponent* FOwner = nullptr;
};

// printf-style formatting of diagnostic texts ("%X" for the upper-case hex of the messages).
std::string ksFormat(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));

} // namespace kestrel
