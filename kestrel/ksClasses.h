// The small object model the codec is written against: a polymorphic root, persistent and
// component bases, exceptions with fixed English messages, byte streams and owning lists.
// Nothing here knows about JPEG.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel {

// Root of every codec object, so that a debug message can name any object as its sender
// and lists can ask an object for its class.
class TObject {
  public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
};

// ---- Exceptions -------------------------------------------------------------------------

class Exception : public std::runtime_error {
  public:
    explicit Exception(const std::string& AMessage) : std::runtime_error(AMessage) {}
};
class EStreamError : public Exception {
    using Exception::Exception;
};
class EReadError : public EStreamError {
  public:
    EReadError() : EStreamError("Stream read error") {}
};
class EWriteError : public EStreamError {
  public:
    EWriteError() : EStreamError("Stream write error") {}
};
class EFOpenError : public EStreamError {
  public:
    explicit EFOpenError(const std::string& AFileName) : EStreamError("Cannot open file \"" + AFileName + "\"") {}
};
class EFCreateError : public EStreamError {
  public:
    explicit EFCreateError(const std::string& AFileName) : EStreamError("Cannot create file \"" + AFileName + "\"") {}
};
class EListError : public Exception {
    using Exception::Exception;
};
class EConvertError : public Exception {
    using Exception::Exception;
};
// A picture that cannot be used as it stands.
class EInvalidImage : public Exception {
    using Exception::Exception;
};

// Raises EListError "List index out of bounds (N)".
[[noreturn]] void ksListIndexError(int64_t AIndex);

// ---- Persistent and component bases -----------------------------------------------------

class TPersistent : public TObject {
  public:
    // Copies Source into this object; the default asks Source to assign itself to us and
    // raises EConvertError when neither side knows the other.
    virtual void Assign(const TPersistent& Source);

  protected:
    virtual void AssignTo(TPersistent& Dest) const;
};

// A persistent object with an owner. The owner reference is for routing (debug output);
// lifetime is managed by whoever holds the component.
class TComponent : public TPersistent {
  public:
    explicit TComponent(TComponent* AOwner = nullptr) : FOwner(AOwner) {}
    TComponent* Owner() const { return FOwner; }

  private:
    TComponent* FOwner;
};

// ---- Streams ----------------------------------------------------------------------------

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
  public:
    // Read and Write return the number of bytes moved (0 on any refusal), Seek the new position.
    virtual int64_t Read(void* Buffer, int64_t Count) = 0;
    virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
    virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
    virtual int64_t Size();
    virtual void SetSize(int64_t NewSize) = 0;

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t Value) { Seek(Value, TSeekOrigin::soBeginning); }

    // As Read/Write, but raise EReadError/EWriteError when fewer than Count bytes move.
    void ReadBuffer(void* Buffer, int64_t Count);
    void WriteBuffer(const void* Buffer, int64_t Count);
    // Copies Count bytes from Source's position (Count 0: all of Source from its start).
    int64_t CopyFrom(TStream& Source, int64_t Count);
};

// A growable stream over one contiguous block whose address may be taken (Memory()).
class TMemoryStream : public TStream {
  public:
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return static_cast<int64_t>(FData.size()); }
    void SetSize(int64_t NewSize) override;

    uint8_t* Memory() { return FData.data(); }
    const uint8_t* Memory() const { return FData.data(); }
    void Clear();
    void LoadFromStream(TStream& Stream);
    void SaveToStream(TStream& Stream);
    void LoadFromFile(const std::string& AFileName);
    void SaveToFile(const std::string& AFileName);

  private:
    std::vector<uint8_t> FData;
    int64_t FPosition = 0;
};

enum class TFileMode { fmOpenRead, fmOpenReadShared, fmCreate };

class TFileStream : public TStream {
  public:
    // Raises EFOpenError or EFCreateError when the file cannot be opened.
    TFileStream(const std::string& AFileName, TFileMode AMode);
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;

  private:
    struct FileCloser {
        void operator()(std::FILE* F) const { std::fclose(F); }
    };
    std::unique_ptr<std::FILE, FileCloser> FFile;
    int64_t FPosition = 0;
};

// ---- Owning lists -----------------------------------------------------------------------

// A list that owns its items; entries may be empty. Index errors raise EListError.
template <class T>
class TksObjectList {
  public:
    virtual ~TksObjectList() = default;

    int Count() const { return static_cast<int>(FItems.size()); }
    // Lengthens with empty entries or shortens (freeing the items cut off).
    void SetCount(int ACount) {
        if (ACount < 0) ksListIndexError(ACount);
        FItems.resize(static_cast<size_t>(ACount));
    }
    T* Items(int Index) const { return FItems[CheckIndex(Index)].get(); }
    T* operator[](int Index) const { return Items(Index); }

    int Add(std::unique_ptr<T> AItem) {
        FItems.push_back(std::move(AItem));
        return Count() - 1;
    }
    void Insert(int Index, std::unique_ptr<T> AItem) {
        if (Index < 0 || Index > Count()) ksListIndexError(Index);
        FItems.insert(FItems.begin() + Index, std::move(AItem));
    }
    void SetItems(int Index, std::unique_ptr<T> AItem) { FItems[CheckIndex(Index)] = std::move(AItem); }
    void Delete(int Index) { FItems.erase(FItems.begin() + CheckIndex(Index)); }
    // Removes the entry at Index without freeing its item.
    std::unique_ptr<T> Extract(int Index) {
        std::unique_ptr<T> Item = std::move(FItems[CheckIndex(Index)]);
        FItems.erase(FItems.begin() + Index);
        return Item;
    }
    void Exchange(int Index1, int Index2) { std::swap(FItems[CheckIndex(Index1)], FItems[CheckIndex(Index2)]); }
    int IndexOf(const T* AItem) const {
        for (size_t i = 0; i < FItems.size(); ++i)
            if (FItems[i].get() == AItem) return static_cast<int>(i);
        return -1;
    }
    void Clear() { FItems.clear(); }

    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

  protected:
    size_t CheckIndex(int Index) const {
        if (Index < 0 || Index >= Count()) ksListIndexError(Index);
        return static_cast<size_t>(Index);
    }
    std::vector<std::unique_ptr<T>> FItems;
};

// The codec's lists of tables and components: GetItems(Index) lengthens the list to Index + 1
// entries when needed and creates the item at Index when that entry is empty.
template <class T>
class TksGrowList : public TksObjectList<T> {
  public:
    T* GetItems(int Index) {
        if (Index < 0) ksListIndexError(Index);
        if (Index >= this->Count()) this->SetCount(Index + 1);
        auto& Entry = this->FItems[static_cast<size_t>(Index)];
        if (!Entry) Entry = std::make_unique<T>();
        return Entry.get();
    }
};

} // namespace kestrel
