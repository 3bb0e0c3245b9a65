#pragma once

// Object lists: a growable array of object pointers that may own them, a
// sorted variant that decides what equal keys do, and the class registry that
// lets a list write its items to a stream and read them back.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Errors.h"
#include "Streams.h"

class EConvertError : public Exception {
public:
    using Exception::Exception;
};

class EClassNotFound : public Exception {
public:
    using Exception::Exception;
};

// The root of everything a list can hold.
class TPersistent {
public:
    TPersistent() = default;
    TPersistent(const TPersistent&) = delete;
    TPersistent& operator=(const TPersistent&) = delete;
    virtual ~TPersistent() = default;

    virtual std::string ClassName() const { return "TPersistent"; }
    // Without an override: the source's AssignTo, which refuses.
    virtual void Assign(const TPersistent& source);

protected:
    virtual void AssignTo(TPersistent& dest) const;  // EConvertError
};

class TObjectList : public TPersistent {
public:
    static constexpr std::int32_t MaxListSize = 0x1FFFFFFF;

    TObjectList() = default;
    ~TObjectList() override;

    std::string ClassName() const override { return "TObjectList"; }

    TPersistent* Items(std::int32_t index) const;
    TPersistent* operator[](std::int32_t index) const { return Items(index); }
    std::int32_t Count() const { return std::int32_t(FOwnsItems ? FOwned.size() : FViewed.size()); }
    std::int32_t Capacity() const { return FAllocated; }
    bool OwnsItems() const { return FOwnsItems; }
    // Items already held change hands with the flag: a list that stops
    // owning leaves them to the caller, one that starts frees them in the end.
    void SetOwnsItems(bool v);

    void SetCapacity(std::int32_t n);
    void SetCount(std::int32_t n);
    void FreeAll();

    virtual void IndexError(std::int64_t value) const;  // EListError, always
    virtual void Grow();
    virtual void PutItem(std::int32_t index, TPersistent* item);
    // Receives each item FreeAll drops from an owning list; it dies here.
    virtual void FreeItem(std::unique_ptr<TPersistent> item);
    virtual std::int32_t Add(TPersistent* item);
    // Add with the ownership handed over: once stored the item is the list's
    // (a view, like all its items, leaves it to its holder); refused or
    // thrown out, it is freed.
    std::int32_t Adopt(std::unique_ptr<TPersistent> item);
    virtual void Clear();
    virtual std::int32_t IndexOf(const TPersistent* item) const;
    virtual void Insert(std::int32_t index, TPersistent* item);
    virtual void ReadItems(TStream& stream);
    virtual void WriteItems(TStream& stream) const;
    virtual TPersistent* First() const;
    virtual TPersistent* Last() const;
    virtual TPersistent* Neighbour(const TPersistent* item, bool forward) const;

protected:
    void ReadItemsBody(TStream& stream);
    void WriteItemsBody(TStream& stream) const;
    // Room for count more items, within the list's limit.
    void ReserveMore(std::size_t count);

    TPersistent* At(std::size_t index) const { return FOwnsItems ? FOwned[index].get() : FViewed[index]; }
    // Runs f on the storage in use; both kinds take the same vector calls.
    template <class F>
    decltype(auto) Slots(F&& f) {
        return FOwnsItems ? f(FOwned) : f(FViewed);
    }

    bool FOwnsItems = true;
    // An owning list holds its items, a view only points at them; only the
    // vector OwnsItems names is used. The real storage grows geometrically;
    // FAllocated is the capacity the list reports and checks against.
    std::vector<std::unique_ptr<TPersistent>> FOwned;
    std::vector<TPersistent*> FViewed;
    std::int32_t FAllocated = 0;
};

enum class TDuplicateRule : std::uint8_t { drIgnore, drAccept, drError };

class TSortedObjectList : public TObjectList {
public:
    explicit TSortedObjectList(TDuplicateRule rule) : FDuplicateRule(rule) {}

    std::string ClassName() const override { return "TSortedObjectList"; }
    TDuplicateRule DuplicateRule() const { return FDuplicateRule; }

    void PutItem(std::int32_t index, TPersistent* item) override;  // always refuses
    std::int32_t Add(TPersistent* item) override;                  // 0, wherever it went
    std::int32_t IndexOf(const TPersistent* item) const override;
    // The index is ignored: the item goes where its key belongs.
    void Insert(std::int32_t index, TPersistent* item) override;
    void ReadItems(TStream& stream) override;
    void WriteItems(TStream& stream) const override;

    virtual const TPersistent* KeyOf(const TPersistent* item) const { return item; }
    // < 0: first sorts before second. first is always a key already held.
    virtual int Compare(const TPersistent* first, const TPersistent* second) const = 0;
    // Binary search; under drAccept index is the first of the equal keys.
    virtual bool Search(const TPersistent* key, std::int32_t& index) const;

protected:
    // Append items the caller has already put in the list's order; the
    // owned ones are handed over as with Adopt.
    void AppendInOrder(const std::vector<TPersistent*>& items);
    template <class T>
    void AppendInOrder(std::vector<std::unique_ptr<T>> items) {
        ReserveMore(items.size());
        for (auto& item : items) {
            if (FOwnsItems)
                FOwned.emplace_back(std::move(item));
            else
                FViewed.push_back(item.release());
        }
    }

    TDuplicateRule FDuplicateRule;
};

// Classes whose objects a list may stream: a name (at most 63 characters,
// compared case-blind) with a factory, a reader and a writer.
struct TRegisterRec {
    std::function<TPersistent*()> Create;
    std::function<void(TPersistent&, TStream&)> Read;
    std::function<void(const TPersistent&, TStream&)> Write;
};

namespace ClassRegistry {
void Register(std::string_view className, TRegisterRec rec);
void Unregister(std::string_view className);
const TRegisterRec* Find(std::string_view className);
}  // namespace ClassRegistry
