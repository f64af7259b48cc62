/*
 * Keeps object pointers in a vector. An owning list deletes its items on Delete, on Clear and on
 * destruction. The sorted list orders items by the virtual DoCompare. Find searches by binary
 * search when the list is sorted, and by pointer identity when it is not. Add and AddUnique insert
 * at the index Find reports, which keeps the order.
 */
#include "ksSortedLists.h"

#include <algorithm>
#include <functional>

namespace kestrel {

int32_t CompareInteger(int64_t Int1, int64_t Int2) {
    return Int1 < Int2 ? -1 : Int1 > Int2 ? 1 : 0;
}

int TCustomObjectList::Append(TObject* AItem) {
    FItems.push_back(AItem);
    // Returns the new item's index.
    return Count() - 1;
}

void TCustomObjectList::Insert(int Index, TObject* AItem) {
    // An index equal to Count is allowed and appends.
    if (Index < 0 || Index > Count()) ksListIndexError(Index);
    FItems.insert(FItems.begin() + Index, AItem);
}

void TCustomObjectList::Delete(int Index) {
    // Extract checks the index before anything is removed.
    TObject* Item = Extract(Index);
    if (FOwnsObjects) delete Item;
}

TObject* TCustomObjectList::Extract(int Index) {
    TObject* Item = FItems[CheckIndex(Index)];
    FItems.erase(FItems.begin() + Index);
    return Item;
}

void TCustomObjectList::Clear() {
    if (FOwnsObjects)
        for (TObject* Item : FItems) delete Item;
    FItems.clear();
}

int32_t TCustomSortedList::DoCompare(const TObject* Item1, const TObject* Item2) const {
    const auto A = reinterpret_cast<uintptr_t>(Item1), B = reinterpret_cast<uintptr_t>(Item2);
    return A < B ? -1 : A > B ? 1 : 0;
}

int TCustomSortedList::Add(TObject* AItem) {
    if (!FSorted) return Append(AItem);
    int Index;
    Find(AItem, Index);
    Insert(Index, AItem);
    return Index;
}

// On a duplicate without RaiseError, the old item is deleted (and freed if the list owns its
// items), and the new one takes its index.
int TCustomSortedList::AddUnique(TObject* Item, bool RaiseError) {
    int Index;
    if (Find(Item, Index)) {
        if (RaiseError) throw EListError("Adding non-unique object to list is not allowed");
        Delete(Index);
    }
    Insert(Index, Item);
    return Index;
}

bool TCustomSortedList::Find(const TObject* Item, int& Index) const {
    // When unsorted, Index is the position of the same pointer, or Count if it is absent.
    if (!FSorted) {
        const auto It = std::find(FItems.begin(), FItems.end(), Item);
        Index = static_cast<int>(It - FItems.begin());
        return It != FItems.end();
    }
    int Lo = 0, Hi = Count();
    Index = 0;
    while (Lo < Hi) {
        const int Mid = (Lo + Hi) / 2;
        Index = Mid;
        // Only -1 moves right, so any result other than -1 and 0 counts as greater. For items 10,
        // 20, 30 and a search for 25: Mid 1 gives -1, so Lo is 2; Mid 2 gives greater, so Hi is 2;
        // Index is 2.
        switch (DoCompare(FItems[static_cast<size_t>(Mid)], Item)) {
        case -1:
            Lo = Mid + 1;
            break;
        case 0:
            return true;
        default:
            Hi = Mid;
            break;
        }
    }
    Index = Lo;
    return false;
}

void TCustomSortedList::FindMultiple(const TObject* Item, int& AIndex, int& ACount) const {
    if (!FSorted) throw EListError("List must be sorted");
    ACount = 0;
    if (!Find(Item, AIndex)) return;
    // The binary search can land on any equal item, so the run is widened both ways. When nothing
    // is found, ACount stays 0 and AIndex is the insertion point.
    int First = AIndex, Last = AIndex;
    while (First > 0 && DoCompare(FItems[static_cast<size_t>(First - 1)], Item) == 0) --First;
    while (Last + 1 < Count() && DoCompare(FItems[static_cast<size_t>(Last + 1)], Item) == 0) ++Last;
    AIndex = First;
    ACount = Last - First + 1;
}

void TCustomSortedList::Sort() {
    // The stable sort keeps equal items in their current order.
    if (Count() >= 2)
        std::stable_sort(FItems.begin(), FItems.end(),
                         [this](const TObject* A, const TObject* B) { return DoCompare(A, B) < 0; });
    FSorted = true;
}

void TCustomSortedList::SetSorted(bool Value) {
    // Only a change from unsorted to sorted sorts; turning sorting off keeps the current order.
    if (Value && !FSorted) Sort();
    FSorted = Value;
}

} // namespace kestrel
