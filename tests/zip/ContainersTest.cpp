/*
 * Tests the object lists that hold archive entries: growth, index errors, duplicate rules, sort
 * orders, streaming and ownership. TItem and TIntList give a minimal item and an ascending order,
 * while Header builds entry records for the sorted archive list. A list that owns its items frees
 * them, so items handed over come from the heap, and those kept by the test are on the stack, in
 * smart pointers or in a list told not to own. Refused items must stay with the caller, except
 * through Adopt.
 */
#include <gtest/gtest.h>

#include <random>

#include "Containers.h"
#include "TempDir.h"
#include "ZipObj.h"

namespace {

class TItem : public TPersistent {
public:
    explicit TItem(int v = 0) : Value(v) {}
    std::string ClassName() const override { return "TItem"; }
    int Value;
};

class TIntList : public TSortedObjectList {
public:
    using TSortedObjectList::TSortedObjectList;
    // Negative, zero or positive as a sorts before, equal to or after b. The values used are
    // small, so the subtraction can't overflow.
    int Compare(const TPersistent* a, const TPersistent* b) const override {
        return static_cast<const TItem*>(a)->Value - static_cast<const TItem*>(b)->Value;
    }
};

// Returns a heap object that the caller must own or pass to an owning list. The default time is
// 2025-04-12 12:00:00 in DOS form.
TZipHeaderInfo* Header(const std::string& name, std::int64_t c = 0, std::int64_t u = 0,
                       std::uint32_t dos = 0x5A8C6000, std::int64_t offset = 0) {
    auto* h = new TZipHeaderInfo;
    h->SetStoredName(name);
    h->SetCompressedSize(c);
    h->SetUncompressedSize(u);
    h->FDosDateTime = dos;
    h->SetLocalHeaderOffset(offset);
    return h;
}

std::vector<std::string> Names(const TSortedZip& list) {
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < list.Count(); ++i) out.push_back(list.Entry(i)->StoredName());
    return out;
}

}  // namespace

TEST(ObjectList, GrowsByFourEightThenRootOfCapacity) {
    TObjectList list;
    std::vector<std::int32_t> seen;
    for (int i = 0; i < 60; ++i) {
        list.Add(new TItem(i));
        // Records a capacity only when it changes, so the vector shows the growth steps.
        if (seen.empty() || seen.back() != list.Capacity()) seen.push_back(list.Capacity());
    }
    // After the steps of 4, 4 and 8, each step is the square root of the capacity, rounded to
    // nearest: 20 grows by 4 (4.47) and 24 by 5 (4.90).
    EXPECT_EQ(seen, (std::vector<std::int32_t>{4, 8, 16, 20, 24, 29, 34, 40, 46, 53, 60}));
}

TEST(ObjectList, RangeErrorsLeaveListUnchanged) {
    TObjectList list;
    // The message has to be checked, so the exception is caught by hand; FAIL reports a call that
    // doesn't throw.
    try {
        list.First();
        FAIL();
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "List index out of bounds (0)");
    }
    try {
        // On an empty list the last index is Count - 1, which is the -1 in the message.
        list.Last();
        FAIL();
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "List index out of bounds (-1)");
    }
    TItem stranger;
    EXPECT_EQ(list.IndexOf(&stranger), -1);
    for (int i = 0; i < 3; ++i) list.Add(new TItem(i));
    EXPECT_THROW(list.SetCapacity(2), EListError);
    EXPECT_EQ(list.Count(), 3);
    TItem outside;
    // With three items, position 3 would append and 4 is out of range. The item is on the stack,
    // so the list must not keep it after refusing.
    EXPECT_THROW(list.Insert(4, &outside), EListError);
    try {
        list.Neighbour(&stranger, true);
        FAIL();
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "tObject TItem not in item list");
    }
    // True asks for the following item and false for the preceding one. The last item has no
    // follower, and starting from null backwards gives the last item.
    EXPECT_EQ(list.Neighbour(list.Items(1), true), list.Items(2));
    EXPECT_EQ(list.Neighbour(list.Items(2), true), nullptr);
    EXPECT_EQ(list.Neighbour(nullptr, false), list.Items(2));
}

TEST(SortedObjectList, DuplicateRules) {
    TIntList accept(TDuplicateRule::drAccept), ignore(TDuplicateRule::drIgnore),
        error(TDuplicateRule::drError);
    TItem* a1 = new TItem(1);
    TItem* a2 = new TItem(1);
    accept.Add(a1);
    accept.Add(a2);
    EXPECT_EQ(accept.Items(0), a2) << "an equal key goes before those already there";
    ignore.Add(new TItem(1));
    // A stack object: an owning list that stored or freed it would delete memory it can't delete.
    // Being ignored must therefore leave it alone.
    TItem extra(1);
    ignore.SetOwnsItems(true);
    ignore.Add(&extra);  // stays with the caller
    EXPECT_EQ(ignore.Count(), 1);
    error.Add(new TItem(1));
    TItem dup(1);
    try {
        error.Add(&dup);
        FAIL();
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "Duplicate Object index");
    }
    EXPECT_EQ(error.Count(), 1);
    EXPECT_THROW(error.PutItem(0, nullptr), EListError);
    // Starts at -1 to show that a failed search still writes the insertion position, 0 for an
    // empty list.
    std::int32_t at = -1;
    TIntList empty(TDuplicateRule::drAccept);
    EXPECT_FALSE(empty.Search(&dup, at));
    EXPECT_EQ(at, 0);
}

TEST(SortedZip, ByNameFoldsAsciiCaseAndPutsNewEqualsFirst) {
    TSortedZip list(TDuplicateRule::drAccept);
    list.FSortBy = TZipSortMode::ByName;
    // A.TXT arrives last, equals a.txt once case is folded, and is placed before it; B.txt sorts
    // after both.
    for (const char* n : {"a.txt", "B.txt", "A.TXT"}) list.Add(Header(n));
    EXPECT_EQ(Names(list), (std::vector<std::string>{"A.TXT", "a.txt", "B.txt"}));
}

TEST(SortedZip, NeverEqualModesKeepInsertionOrderForTies) {
    TSortedZip byDate(TDuplicateRule::drAccept);
    byDate.FSortBy = TZipSortMode::ByDate;
    // Newest comes first: the two dates are 2017-01-01 and 2025-01-01. old1 and old2 tie and keep
    // the order in which they were added.
    byDate.Add(Header("old1", 0, 0, 0x4A210000));
    byDate.Add(Header("old2", 0, 0, 0x4A210000));
    byDate.Add(Header("new", 0, 0, 0x5A210000));
    EXPECT_EQ(Names(byDate), (std::vector<std::string>{"new", "old1", "old2"}));

    TSortedZip byRate(TDuplicateRule::drAccept);
    byRate.FSortBy = TZipSortMode::ByRate;
    // An uncompressed size of zero gives no ratio to divide by; the entry must still sort, after
    // the one packed to half its size.
    byRate.Add(Header("empty", 0, 0));
    byRate.Add(Header("half", 5, 10));
    EXPECT_EQ(Names(byRate), (std::vector<std::string>{"half", "empty"}));

    // Sizes compare as 64-bit values: 4 GiB is larger than 1 byte.
    TSortedZip bySize(TDuplicateRule::drAccept);
    bySize.FSortBy = TZipSortMode::ByUnCompressedSize;
    bySize.Add(Header("small", 0, 1));
    // The low 32 bits of this size are zero, so a comparison cut to 32 bits would put it below 1.
    bySize.Add(Header("huge", 0, std::int64_t(1) << 32));
    EXPECT_EQ(Names(bySize), (std::vector<std::string>{"huge", "small"}));
}

TEST(SortedZip, ByNoneWithDuplicateErrorRefusesSameLocalHeader) {
    // FSortBy keeps its default here, and the expected order follows the local header offsets, 10
    // before 100.
    TSortedZip list(TDuplicateRule::drError);
    list.Add(Header("a", 0, 0, 0, 100));
    list.Add(Header("b", 0, 0, 0, 10));
    // Offset 100 is taken already. The unique_ptr keeps ownership, since a refused Add doesn't
    // take the item.
    std::unique_ptr<TZipHeaderInfo> dup(Header("c", 0, 0, 0, 100));
    EXPECT_THROW(list.Add(dup.get()), EListError);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"b", "a"}));
}

// The bulk build must give exactly the order of adding one by one.
TEST(SortedZip, AddAllMatchesOneByOneInsertionInEveryMode) {
    std::mt19937 rng(7);
    std::vector<std::unique_ptr<TZipHeaderInfo>> owned;
    // Names differing only in case, with small ranges for sizes, dates and offsets, produce many
    // ties among 600 entries, where the two ways of building could differ.
    const char* names[] = {"a", "A", "b", "dir/a", "DIR/b", "z", "dir/z", "Z"};
    for (int i = 0; i < 600; ++i) {
        std::int64_t u = rng() % 50;
        // The compressed size is drawn from 0 to u, and is 0 when u is 0.
        owned.emplace_back(Header(names[rng() % 8], u ? rng() % (u + 1) : 0, u,
                                  0x5A000000 + (rng() % 4) * 0x10000, rng() % 40));
        owned.back()->SetDiskStart(rng() % 2);
    }
    std::vector<TZipHeaderInfo*> items;
    for (auto& h : owned) items.push_back(h.get());
    // The loop counts on ByNone being the last mode; one placed after it would go untested.
    for (int m = 0; m <= int(TZipSortMode::ByNone); ++m) {
        SCOPED_TRACE(m);
        TSortedZip one(TDuplicateRule::drAccept), bulk(TDuplicateRule::drAccept);
        // Both lists hold the same pointers, which belong to owned, so neither may free them.
        one.SetOwnsItems(false);
        bulk.SetOwnsItems(false);
        one.FSortBy = bulk.FSortBy = TZipSortMode(m);
        for (auto* h : items) one.Add(h);
        bulk.AddAll(items);
        ASSERT_EQ(one.Count(), bulk.Count());
        // Compares pointers rather than names, so a different order among equal entries is
        // noticed.
        for (std::int32_t i = 0; i < one.Count(); ++i) ASSERT_EQ(one.Items(i), bulk.Items(i)) << i;
    }
}

TEST(ObjectList, StreamsRegisteredClassesOnly) {
    // Registration supplies a factory, a reader and a writer under the class name. Reader and
    // writer must agree on the layout, here four bytes of Value.
    ClassRegistry::Register("TItem", {[] { return new TItem; },
                                      [](TPersistent& p, TStream& s) {
                                          std::int32_t v = 0;
                                          s.ReadExact(&v, 4);
                                          static_cast<TItem&>(p).Value = v;
                                      },
                                      [](const TPersistent& p, TStream& s) {
                                          std::int32_t v = static_cast<const TItem&>(p).Value;
                                          s.Write(&v, 4);
                                      }});
    TempDir dir;
    {
        TIntList list(TDuplicateRule::drAccept);
        for (int v : {3, 1, 2}) list.Add(new TItem(v));
        // The stream closes at the end of this block, before the file is opened for reading.
        TLFNFileStream out(dir / "list.bin", omCreate);
        list.WriteItems(out);
    }
    // Built with another duplicate rule on purpose: ReadItems must replace it with the one stored
    // in the file.
    TIntList back(TDuplicateRule::drIgnore);
    {
        TLFNFileStream in(dir / "list.bin", omReadDenyNone);
        back.ReadItems(in);
    }
    ASSERT_EQ(back.Count(), 3);
    EXPECT_EQ(back.DuplicateRule(), TDuplicateRule::drAccept);
    EXPECT_EQ(static_cast<TItem*>(back.Items(0))->Value, 1);

    // The file still names TItem, so reading it must now fail. This also clears the shared
    // registry for later tests.
    ClassRegistry::Unregister("TItem");
    try {
        TLFNFileStream in(dir / "list.bin", omReadDenyNone);
        TIntList again(TDuplicateRule::drAccept);
        again.ReadItems(in);
        FAIL();
    } catch (const EClassNotFound& e) {
        EXPECT_STREQ(e.what(), "Class <TItem> not registered");
    }
    TObjectList withNil;
    withNil.SetOwnsItems(false);
    // A null item has no class name to write, so WriteItems must throw.
    withNil.Add(nullptr);
    TLFNFileStream out(dir / "nil.bin", omCreate);
    try {
        withNil.WriteItems(out);
        FAIL();
    } catch (const EClassNotFound& e) {
        EXPECT_STREQ(e.what(), "Nil Source Class!");
    }
}

// Under the leak checker: an adopted item is freed exactly once, whether the
// list keeps it, refuses it as a duplicate or is told to stop owning it.
TEST(ObjectList, AdoptedItemsAreFreedOnceOnEveryPath) {
    TIntList error(TDuplicateRule::drError), ignore(TDuplicateRule::drIgnore);
    EXPECT_EQ(error.Adopt(std::make_unique<TItem>(1)), 0);
    // The list has taken the pointer when it throws, so it must free the item itself.
    EXPECT_THROW(error.Adopt(std::make_unique<TItem>(1)), EListError);
    ignore.Adopt(std::make_unique<TItem>(1));
    ignore.Adopt(std::make_unique<TItem>(1));
    EXPECT_EQ(error.Count(), 1);
    EXPECT_EQ(ignore.Count(), 1);

    auto kept = std::make_unique<TItem>(2);
    TObjectList view;
    view.Adopt(std::make_unique<TItem>(3));
    view.SetOwnsItems(false);  // the caller holds the items from here on
    std::unique_ptr<TPersistent> back(view.Items(0));
    view.SetOwnsItems(true);
    view.Clear();
    view.Add(kept.release());  // the list frees it
}
