/*
 * Keeps object pointers in one of two vectors, one owning its items and one only viewing them; At
 * and Slots pick by FOwnsItems, so flag and storage must change together. Growth runs through Grow
 * and SetCapacity, which track a reported capacity apart from the vector's own. Sorted lists find
 * an added item's place by key. Streaming writes a short header, a count, then each item's class
 * name and data; reading looks each name up in the class registry, so classes must be registered
 * before a list is read or written.
 */
#include "Containers.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "Helpers.h"

namespace {

// The pattern must contain %d: without it find returns npos and replace throws std::out_of_range.
std::string Format(const char* pattern, std::int64_t value) {
    std::string s(pattern);
    auto at = s.find("%d");
    return s.replace(at, 2, std::to_string(value));
}

std::string FormatS(const char* pattern, std::string_view value) {
    std::string s(pattern);
    auto at = s.find("%s");
    return s.replace(at, 2, value);
}

constexpr std::size_t MaxClassName = 63;

// Cutting and upper-casing here makes lookups case-blind, and names that agree in their first 63
// characters share one entry.
std::string RegistryKey(std::string_view name) {
    return UpperAscii(std::string(name.substr(0, MaxClassName)));
}

// A static inside the function is built on first use, so classes can register from static
// initialisers in other source files whatever order those run in.
std::map<std::string, TRegisterRec>& Registry() {
    static std::map<std::string, TRegisterRec> registry;
    return registry;
}

void ReadOrFail(TStream& stream, void* buffer, std::int64_t count) {
    if (!stream.ReadExact(buffer, count)) throw EStreamError("Stream read error");
}

// A short write counts as a failure; the rest is not retried.
void WriteOrFail(TStream& stream, const void* buffer, std::int32_t count) {
    if (stream.Write(buffer, count) != count) throw EStreamError("Stream write error");
}

}  // namespace

// ---- TPersistent -----------------------------------------------------------

void TPersistent::Assign(const TPersistent& source) { source.AssignTo(*this); }

// Reached from Assign with the roles swapped: this object is the source and dest is the one being
// assigned.
void TPersistent::AssignTo(TPersistent& dest) const {
    throw EConvertError("Cannot assign a " + ClassName() + " to a " + dest.ClassName());
}

// ---- TObjectList -----------------------------------------------------------

TObjectList::~TObjectList() {
    // During destruction virtual calls stop at this class, so a subclass's FreeItem or Clear is
    // not reached from here; a subclass that needs its own must call FreeAll in its own
    // destructor.
    FreeAll();
}

TPersistent* TObjectList::Items(std::int32_t index) const {
    if (index < 0 || index >= Count()) IndexError(index);
    return At(std::size_t(index));
}

void TObjectList::IndexError(std::int64_t value) const {
    throw EListError(Format("List index out of bounds (%d)", value));
}

// Moves every pointer to the other vector in the same order and frees nothing.
void TObjectList::SetOwnsItems(bool v) {
    if (v == FOwnsItems) return;
    if (v) {
        // Reserving first means the loop below cannot fail halfway and leave items held by both
        // vectors.
        FOwned.reserve(FViewed.capacity());
        for (TPersistent* item : FViewed) FOwned.emplace_back(item);
        std::vector<TPersistent*>().swap(FViewed);
    } else {
        FViewed.reserve(FOwned.capacity());
        for (auto& item : FOwned) FViewed.push_back(item.release());
        std::vector<std::unique_ptr<TPersistent>>().swap(FOwned);
    }
    FOwnsItems = v;
}

// Adds 4, then 8, then about the square root of the capacity: from empty it goes 4, 8, 16, 20, 24.
// The sum is done in 64 bits and capped just below MaxListSize.
void TObjectList::Grow() {
    std::int32_t delta;
    if (FAllocated <= 4)
        delta = 4;
    else if (FAllocated <= 8)
        delta = 8;
    else
        delta = std::int32_t(std::nearbyint(std::sqrt(double(FAllocated))));  // halves to even
    SetCapacity(std::int32_t(std::min<std::int64_t>(std::int64_t(FAllocated) + delta,
                                                    MaxListSize - 1)));
}

void TObjectList::PutItem(std::int32_t index, TPersistent* item) {
    if (index < 0 || index >= Count()) IndexError(index);
    if (!FOwnsItems) {
        FViewed[std::size_t(index)] = item;
        return;
    }
    // The item replaced is the caller's again, not freed.
    (void)FOwned[std::size_t(index)].release();
    FOwned[std::size_t(index)].reset(item);
}

void TObjectList::FreeItem(std::unique_ptr<TPersistent>) {}

std::int32_t TObjectList::Add(TPersistent* item) {
    if (Count() == FAllocated) Grow();
    // An item is taken only once its slot exists: a failed growth leaves
    // it with the caller.
    Slots([item](auto& v) { v.emplace_back(item); });
    return Count() - 1;
}

// Add may store nothing, as a sorted list does with an ignored duplicate, so the count tells
// whether the list took the item. If it did not grow, or Add threw, the unique_ptr still holds the
// item and frees it.
std::int32_t TObjectList::Adopt(std::unique_ptr<TPersistent> item) {
    std::int32_t before = Count();
    std::int32_t at = Add(item.get());
    if (Count() > before) (void)item.release();  // stored: the list has it now
    return at;
}

void TObjectList::Clear() {
    SetCount(0);
    SetCapacity(0);
}

std::int32_t TObjectList::IndexOf(const TPersistent* item) const {
    for (std::size_t i = 0, n = std::size_t(Count()); i < n; ++i)
        if (At(i) == item) return std::int32_t(i);
    return -1;
}

// An index equal to Count is allowed and appends.
void TObjectList::Insert(std::int32_t index, TPersistent* item) {
    if (index < 0 || index > Count()) IndexError(index);
    if (Count() == FAllocated) Grow();
    Slots([index, item](auto& v) { v.emplace(v.begin() + index, item); });
}

TPersistent* TObjectList::First() const { return Items(0); }

TPersistent* TObjectList::Last() const { return Items(Count() - 1); }

// A null item asks for the first or last entry, which throws on an empty list. Stepping past
// either end gives null, while an item not in the list throws.
TPersistent* TObjectList::Neighbour(const TPersistent* item, bool forward) const {
    if (!item) return forward ? First() : Last();
    std::int32_t at = IndexOf(item);
    if (at < 0) throw EListError(FormatS("tObject %s not in item list", item->ClassName()));
    std::int64_t next = std::int64_t(at) + (forward ? 1 : -1);
    if (next < 0 || next >= Count()) return nullptr;
    return At(std::size_t(next));
}

// Sets the reported capacity to exactly n, but the vector at least doubles when it must grow, so
// small steps from Grow do not copy the items each time. Lowering n leaves the vector's memory
// alone, except that 0 gives it back. n may not be below Count.
void TObjectList::SetCapacity(std::int32_t n) {
    if (n == FAllocated) return;
    if (n < Count() || n >= MaxListSize) IndexError(n);
    Slots([n](auto& v) {
        if (n == 0)
            std::decay_t<decltype(v)>().swap(v);
        else if (std::size_t(n) > v.capacity())
            v.reserve(std::max<std::size_t>(std::size_t(n), v.capacity() * 2));
    });
    FAllocated = n;
}

// Growing fills the new slots with null pointers, which WriteItemsBody refuses to write.
void TObjectList::SetCount(std::int32_t n) {
    if (n < 0 || n >= MaxListSize) IndexError(n);
    if (n > FAllocated) SetCapacity(n);
    // Items cut off are forgotten, not freed: FreeAll is what frees.
    for (std::size_t i = std::size_t(n); FOwnsItems && i < FOwned.size(); ++i) (void)FOwned[i].release();
    Slots([n](auto& v) { v.resize(std::size_t(n)); });
}

// Each item is moved out to FreeItem, leaving nulls behind, so the Clear that follows has nothing
// left to release. A view has no owned items and is merely emptied.
void TObjectList::FreeAll() {
    for (auto& item : FOwned) FreeItem(std::move(item));
    Clear();
}

void TObjectList::ReserveMore(std::size_t count) {
    std::int64_t total = std::int64_t(Count()) + std::int64_t(count);
    if (total >= MaxListSize) IndexError(total);
    if (total > FAllocated) SetCapacity(std::int32_t(total));
}

void TObjectList::ReadItems(TStream& stream) {
    std::uint8_t owns = 0;
    ReadOrFail(stream, &owns, 1);
    SetOwnsItems(owns != 0);
    ReadItemsBody(stream);
}

void TObjectList::WriteItems(TStream& stream) const {
    std::uint8_t owns = FOwnsItems ? 1 : 0;
    WriteOrFail(stream, &owns, 1);
    WriteItemsBody(stream);
}

// Adds to what the list already holds. The count is four bytes, low byte first, so 02 01 00 00
// means 258 items; a negative count or one that would pass the limit throws before anything is
// read further.
void TObjectList::ReadItemsBody(TStream& stream) {
    std::uint8_t raw[4];
    ReadOrFail(stream, raw, 4);
    std::int32_t n = std::int32_t(std::uint32_t(raw[0]) | std::uint32_t(raw[1]) << 8 |
                                  std::uint32_t(raw[2]) << 16 | std::uint32_t(raw[3]) << 24);
    if (n < 0 || std::int64_t(n) + Count() >= MaxListSize) IndexError(n);
    // Room for n more, but never more than the stream could describe.
    std::int64_t left = stream.Size() - stream.Position();
    // Each item takes at least its length byte, so a count above the bytes left cannot be genuine;
    // the reservation is then skipped and the loop runs until a read fails.
    if (std::int64_t(n) <= left) SetCapacity(std::max(FAllocated, Count() + n));
    for (std::int32_t i = 0; i < n; ++i) {
        std::uint8_t len = 0;
        ReadOrFail(stream, &len, 1);
        std::string name(len, '\0');
        ReadOrFail(stream, name.data(), len);
        const TRegisterRec* rec = ClassRegistry::Find(name);
        if (!rec) throw EClassNotFound(FormatS("Class <%s> not registered", name));
        std::unique_ptr<TPersistent> item(rec->Create());
        if (rec->Read) rec->Read(*item, stream);
        // Goes through the virtual Add, so a sorted list places each item by its key and applies
        // its duplicate rule. Items read before a failure stay in the list.
        Adopt(std::move(item));
    }
}

// The count goes out first, so a null item or an unregistered class met later throws with part of
// the list already written.
void TObjectList::WriteItemsBody(TStream& stream) const {
    std::uint32_t n = std::uint32_t(Count());
    std::uint8_t raw[4] = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16),
                           std::uint8_t(n >> 24)};
    WriteOrFail(stream, raw, 4);
    for (std::size_t i = 0, count = std::size_t(Count()); i < count; ++i) {
        const TPersistent* item = At(i);
        if (!item) throw EClassNotFound("Nil Source Class!");
        std::string name = item->ClassName();
        const TRegisterRec* rec = ClassRegistry::Find(name);
        if (!rec) throw EClassNotFound(FormatS("Source Class <%s> not registered", name));
        // The same cut as in RegistryKey, so the shortened name still finds its class on reading
        // and its length fits one byte.
        name.resize(std::min(name.size(), MaxClassName));
        std::uint8_t len = std::uint8_t(name.size());
        WriteOrFail(stream, &len, 1);
        WriteOrFail(stream, name.data(), len);
        if (rec->Write) rec->Write(*item, stream);
    }
}

// ---- TSortedObjectList -----------------------------------------------------

void TSortedObjectList::PutItem(std::int32_t, TPersistent*) {
    throw EListError("Cannot <Put> an Object in a sorted list!");
}

std::int32_t TSortedObjectList::Add(TPersistent* item) {
    Insert(0, item);
    return 0;
}

// Matches by key, not by address: the result may be a different object whose key compares equal.
std::int32_t TSortedObjectList::IndexOf(const TPersistent* item) const {
    std::int32_t at = 0;
    return Search(KeyOf(item), at) ? at : -1;
}

void TSortedObjectList::Insert(std::int32_t, TPersistent* item) {
    std::int32_t at = Count();
    bool found = false;
    // Items mostly arrive in order: a key beyond the last one needs no search.
    if (Count() == 0 || Compare(KeyOf(At(std::size_t(Count() - 1))), KeyOf(item)) >= 0)
        found = Search(KeyOf(item), at);
    if (found) {
        // Nothing is stored and the item stays with the caller, though Add still returns 0.
        if (FDuplicateRule == TDuplicateRule::drIgnore) return;
        if (FDuplicateRule == TDuplicateRule::drError) throw EListError("Duplicate Object index");
    }
    TObjectList::Insert(at, item);
}

// On a miss, index is where the key would have to be inserted. An equal key ends the search at
// once unless duplicates are accepted; then it goes on to the left. With keys 2, 4, 4, 7 and a
// search for 4, mid 1 matches, hi becomes 0, mid 0 is smaller, and lo ends at 1, the first 4.
bool TSortedObjectList::Search(const TPersistent* key, std::int32_t& index) const {
    std::int32_t lo = 0;
    std::int32_t hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
        std::int32_t mid = lo + (hi - lo) / 2;
        int c = Compare(KeyOf(At(std::size_t(mid))), key);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0) {
                found = true;
                if (FDuplicateRule != TDuplicateRule::drAccept) lo = mid;
            }
        }
    }
    index = lo;
    return found;
}

void TSortedObjectList::ReadItems(TStream& stream) {
    std::uint8_t head[2];
    ReadOrFail(stream, head, 2);
    // Checked before the cast, so FDuplicateRule can only hold one of the three named rules.
    if (head[0] > std::uint8_t(TDuplicateRule::drError)) throw EStreamError("Stream read error");
    FDuplicateRule = TDuplicateRule(head[0]);
    SetOwnsItems(head[1] != 0);
    ReadItemsBody(stream);
}

void TSortedObjectList::WriteItems(TStream& stream) const {
    std::uint8_t head[2] = {std::uint8_t(FDuplicateRule), std::uint8_t(FOwnsItems ? 1 : 0)};
    WriteOrFail(stream, head, 2);
    WriteItemsBody(stream);
}

// Neither order nor duplicates are checked here, and Search relies on both being right. Room is
// made first, so a failure there leaves all items with the caller.
void TSortedObjectList::AppendInOrder(const std::vector<TPersistent*>& items) {
    ReserveMore(items.size());
    Slots([&items](auto& v) {
        for (TPersistent* item : items) v.emplace_back(item);
    });
}

// ---- ClassRegistry ---------------------------------------------------------

namespace ClassRegistry {

// Registering a name again replaces its record.
void Register(std::string_view className, TRegisterRec rec) {
    Registry()[RegistryKey(className)] = std::move(rec);
}

void Unregister(std::string_view className) { Registry().erase(RegistryKey(className)); }

// The pointer stays valid while other classes are added, but not after this one is unregistered.
const TRegisterRec* Find(std::string_view className) {
    auto it = Registry().find(RegistryKey(className));
    return it == Registry().end() ? nullptr : &it->second;
}

}  // namespace ClassRegistry
