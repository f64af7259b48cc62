// Object lists that may own their items, and a list kept sorted by a virtual comparison
// (binary search for lookup and insertion).
#pragma once

#include "ksClasses.h"

#include <cstdint>
#include <vector>

namespace kestrel {

int32_t CompareInteger(int64_t Int1, int64_t Int2);

class TCustomObjectList : public TObject {
  public:
    explicit TCustomObjectList(bool AOwnsObjects = true) : FOwnsObjects(AOwnsObjects) {}
    ~TCustomObjectList() override { Clear(); }

    int Count() const { return static_cast<int>(FItems.size()); }
    TObject* Items(int Index) const { return FItems[CheckIndex(Index)]; }
    bool OwnsObjects() const { return FOwnsObjects; }

    // Inserts at the end.
    int Append(TObject* AItem);
    void Insert(int Index, TObject* AItem);
    // Removes the entry; an owning list frees the item.
    void Delete(int Index);
    // Removes the entry without freeing the item.
    TObject* Extract(int Index);
    void Clear();

  protected:
    size_t CheckIndex(int Index) const {
        if (Index < 0 || Index >= Count()) ksListIndexError(Index);
        return static_cast<size_t>(Index);
    }
    std::vector<TObject*> FItems;
    bool FOwnsObjects;
};

class TCustomSortedList : public TCustomObjectList {
  public:
    explicit TCustomSortedList(bool AOwnsObjects = true) : TCustomObjectList(AOwnsObjects) {}

    // -1, 0 or 1; the default compares the items' addresses.
    virtual int32_t DoCompare(const TObject* Item1, const TObject* Item2) const;
    // Sorted: inserts at the place Find gives (in front of an equal item); else appends.
    int Add(TObject* AItem);
    // Replaces an equal item, or raises "Adding non-unique object to list is not allowed".
    virtual int AddUnique(TObject* Item, bool RaiseError);
    virtual bool Find(const TObject* Item, int& Index) const;
    // The run of items equal to Item; raises "List must be sorted" on an unsorted list.
    virtual void FindMultiple(const TObject* Item, int& AIndex, int& ACount) const;
    virtual void Sort();

    bool Sorted() const { return FSorted; }
    void SetSorted(bool Value);

  private:
    bool FSorted = true;
};

} // namespace kestrel
