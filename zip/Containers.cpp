#include "Containers.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace {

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

std::string RegistryKey(std::string_view name) {
    std::string key(name.substr(0, MaxClassName));
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return key;
}

std::map<std::string, TRegisterRec>& Registry() {
    static std::map<std::string, TRegisterRec> registry;
    return registry;
}

void ReadOrFail(TStream& stream, void* buffer, std::int64_t count) {
    if (!stream.ReadExact(buffer, count)) throw EStreamError("Stream read error");
}

void WriteOrFail(TStream& stream, const void* buffer, std::int32_t count) {
    if (stream.Write(buffer, count) != count) throw EStreamError("Stream write error");
}

}  // namespace

// ---- TPersistent -----------------------------------------------------------

void TPersistent::Assign(const TPersistent& source) { source.AssignTo(*this); }

void TPersistent::AssignTo(TPersistent& dest) const {
    throw EConvertError("Cannot assign a " + ClassName() + " to a " + dest.ClassName());
}

// ---- TObjectList -----------------------------------------------------------

TObjectList::~TObjectList() {
    FreeAll();
}

TPersistent* TObjectList::Items(std::int32_t index) const {
    if (index < 0 || index >= Count()) IndexError(index);
    return FItems[std::size_t(index)];
}

void TObjectList::IndexError(std::int64_t value) const {
    throw EListError(Format("List index out of bounds (%d)", value));
}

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
    FItems[std::size_t(index)] = item;
}

void TObjectList::FreeItem(TPersistent* item) {
    if (FOwnsItems) delete item;
}

std::int32_t TObjectList::Add(TPersistent* item) {
    if (Count() == FAllocated) Grow();
    FItems.push_back(item);
    return Count() - 1;
}

void TObjectList::Clear() {
    SetCount(0);
    SetCapacity(0);
}

std::int32_t TObjectList::IndexOf(const TPersistent* item) const {
    auto it = std::find(FItems.begin(), FItems.end(), item);
    return it == FItems.end() ? -1 : std::int32_t(it - FItems.begin());
}

void TObjectList::Insert(std::int32_t index, TPersistent* item) {
    if (index < 0 || index > Count()) IndexError(index);
    if (Count() == FAllocated) Grow();
    FItems.insert(FItems.begin() + index, item);
}

TPersistent* TObjectList::First() const { return Items(0); }

TPersistent* TObjectList::Last() const { return Items(Count() - 1); }

TPersistent* TObjectList::Neighbour(const TPersistent* item, bool forward) const {
    if (!item) return forward ? First() : Last();
    std::int32_t at = IndexOf(item);
    if (at < 0) throw EListError(FormatS("tObject %s not in item list", item->ClassName()));
    std::int64_t next = std::int64_t(at) + (forward ? 1 : -1);
    if (next < 0 || next >= Count()) return nullptr;
    return FItems[std::size_t(next)];
}

void TObjectList::SetCapacity(std::int32_t n) {
    if (n == FAllocated) return;
    if (n < Count() || n >= MaxListSize) IndexError(n);
    if (n == 0)
        std::vector<TPersistent*>().swap(FItems);
    else if (std::size_t(n) > FItems.capacity())
        FItems.reserve(std::max<std::size_t>(std::size_t(n), FItems.capacity() * 2));
    FAllocated = n;
}

void TObjectList::SetCount(std::int32_t n) {
    if (n < 0 || n >= MaxListSize) IndexError(n);
    if (n > FAllocated) SetCapacity(n);
    FItems.resize(std::size_t(n), nullptr);
}

void TObjectList::FreeAll() {
    for (TPersistent* item : FItems) FreeItem(item);
    Clear();
}

void TObjectList::ReadItems(TStream& stream) {
    std::uint8_t owns = 0;
    ReadOrFail(stream, &owns, 1);
    FOwnsItems = owns != 0;
    ReadItemsBody(stream);
}

void TObjectList::WriteItems(TStream& stream) const {
    std::uint8_t owns = FOwnsItems ? 1 : 0;
    WriteOrFail(stream, &owns, 1);
    WriteItemsBody(stream);
}

void TObjectList::ReadItemsBody(TStream& stream) {
    std::uint8_t raw[4];
    ReadOrFail(stream, raw, 4);
    std::int32_t n = std::int32_t(std::uint32_t(raw[0]) | std::uint32_t(raw[1]) << 8 |
                                  std::uint32_t(raw[2]) << 16 | std::uint32_t(raw[3]) << 24);
    if (n < 0 || std::int64_t(n) + Count() >= MaxListSize) IndexError(n);
    // Room for n more, but never more than the stream could describe.
    std::int64_t left = stream.Size() - stream.Position();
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
        Add(item.release());
    }
}

void TObjectList::WriteItemsBody(TStream& stream) const {
    std::uint32_t n = std::uint32_t(Count());
    std::uint8_t raw[4] = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16),
                           std::uint8_t(n >> 24)};
    WriteOrFail(stream, raw, 4);
    for (const TPersistent* item : FItems) {
        if (!item) throw EClassNotFound("Nil Source Class!");
        std::string name = item->ClassName();
        const TRegisterRec* rec = ClassRegistry::Find(name);
        if (!rec) throw EClassNotFound(FormatS("Source Class <%s> not registered", name));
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

std::int32_t TSortedObjectList::IndexOf(const TPersistent* item) const {
    std::int32_t at = 0;
    return Search(KeyOf(item), at) ? at : -1;
}

void TSortedObjectList::Insert(std::int32_t, TPersistent* item) {
    std::int32_t at = Count();
    bool found = false;
    // Items mostly arrive in order: a key beyond the last one needs no search.
    if (Count() == 0 || Compare(KeyOf(FItems.back()), KeyOf(item)) >= 0) found = Search(KeyOf(item), at);
    if (found) {
        if (FDuplicateRule == TDuplicateRule::drIgnore) return;
        if (FDuplicateRule == TDuplicateRule::drError) throw EListError("Duplicate Object index");
    }
    TObjectList::Insert(at, item);
}

bool TSortedObjectList::Search(const TPersistent* key, std::int32_t& index) const {
    std::int32_t lo = 0;
    std::int32_t hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
        std::int32_t mid = lo + (hi - lo) / 2;
        int c = Compare(KeyOf(FItems[std::size_t(mid)]), key);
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
    if (head[0] > std::uint8_t(TDuplicateRule::drError)) throw EStreamError("Stream read error");
    FDuplicateRule = TDuplicateRule(head[0]);
    FOwnsItems = head[1] != 0;
    ReadItemsBody(stream);
}

void TSortedObjectList::WriteItems(TStream& stream) const {
    std::uint8_t head[2] = {std::uint8_t(FDuplicateRule), std::uint8_t(FOwnsItems ? 1 : 0)};
    WriteOrFail(stream, head, 2);
    WriteItemsBody(stream);
}

void TSortedObjectList::AppendInOrder(const std::vector<TPersistent*>& items) {
    std::int64_t total = std::int64_t(Count()) + std::int64_t(items.size());
    if (total >= MaxListSize) IndexError(total);
    if (total > FAllocated) SetCapacity(std::int32_t(total));
    FItems.insert(FItems.end(), items.begin(), items.end());
}

// ---- ClassRegistry ---------------------------------------------------------

namespace ClassRegistry {

void Register(std::string_view className, TRegisterRec rec) {
    Registry()[RegistryKey(className)] = std::move(rec);
}

void Unregister(std::string_view className) { Registry().erase(RegistryKey(className)); }

const TRegisterRec* Find(std::string_view className) {
    auto it = Registry().find(RegistryKey(className));
    return it == Registry().end() ? nullptr : &it->second;
}

}  // namespace ClassRegistry
