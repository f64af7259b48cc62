// TksFastMemStream: the growable in-memory stream in which the image keeps the coded data of
// a picture. Its capacity grows along a Fibonacci-like sequence and never shrinks, so that
// clearing and refilling it for the next picture reuses the block.
#pragma once

#include "ksClasses.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace kestrel {

class TksFastMemStream : public TStream {
  public:
    // Capacity and the previous step of the growth sequence start at InitialCapacity and half
    // of it (both at least 4). The codec uses 4096.
    explicit TksFastMemStream(int32_t InitialCapacity = 4096);

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return FSize; }
    void SetSize(int64_t NewSize) override;

    // Grows the capacity along the sequence until it holds Value bytes; never shrinks.
    void SetCapacity(int64_t Value);
    void Clear();
    void LoadFromStream(TStream& Stream);
    void SaveToStream(TStream& Stream);
    void LoadFromFile(const std::string& AName);
    void SaveToFile(const std::string& AName);

    uint8_t* Memory() { return FMemory.get(); }
    int32_t Capacity() const { return FCapacity; }

  private:
    struct FreeDeleter {
        void operator()(uint8_t* P) const { std::free(P); }
    };
    std::unique_ptr<uint8_t, FreeDeleter> FMemory;
    int32_t FPosition = 0;
    int32_t FFib1;
    int32_t FCapacity;
    int32_t FSize = 0;
};

} // namespace kestrel
