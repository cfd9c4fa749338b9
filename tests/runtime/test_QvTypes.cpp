// Base types of the data-access side: its errors, the owning object list and the two
// keyed lists with ASCII case-insensitive keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "runtime/QvTypes.h"
#include "runtime/RtlStrings.h"

namespace tessaly {
namespace {

// ---- errors

TEST(QvErrors, EQvErrorCarriesItsCodeThroughCloneAndRaise) {
    // The code and the text have to survive two steps: Clone, which hands back a base-class
    // pointer, and Raise called through that pointer. The handler for EQvError matches only if
    // Raise throws the dynamic type and not a copy cut down to Exception.
    const EQvError e(-17, "Connection lost");
    EXPECT_EQ("Connection lost", e.Message());
    EXPECT_EQ(-17, e.ErrorCode());
    const std::unique_ptr<Exception> copy = e.Clone();
    EXPECT_STREQ("EQvError", copy->ClassName());
    try {
        copy->Raise();
        // Reached only when Raise returns. Without it, a Raise that throws nothing would skip the
        // checks in the handler and still pass.
        FAIL();
    } catch (const EQvError& raised) {
        EXPECT_EQ(-17, raised.ErrorCode());
        EXPECT_EQ("Connection lost", raised.Message());
    }
    // The FormatArgs tag picks the constructor that fills a template from the trailing arguments.
    // The code 5 is kept apart and does not enter the text.
    const EQvError formatted(5, FormatArgs, "Field %s not found", "x");
    EXPECT_EQ("Field x not found", formatted.Message());
    EXPECT_EQ(5, formatted.ErrorCode());
}

TEST(QvErrors, SafeArrayErrorPicksTheClassAndMessageByCode) {
    struct Case {
        int32_t code;
        const char* className;
        const char* message;
    };
    // Two codes have a class and a text of their own. Other codes fall to the base class with the
    // code appended as eight hex digits, padded with zeros, so 1 ends in 00000001. 0x80004005 is
    // above the signed 32-bit range, hence the cast, and has to print without a minus sign.
    const Case cases[] = {
        {VAR_BADINDEX, "ESafeArrayBoundsError", "Variant array bounds error"},
        {VAR_ARRAYISLOCKED, "ESafeArrayLockedError", "Variant array locked"},
        {static_cast<int32_t>(0x80004005u), "ESafeArrayError",
         "Unexpected variant or safe array error: 80004005"},
        {1, "ESafeArrayError", "Unexpected variant or safe array error: 00000001"},
    };
    for (const Case& c : cases) {
        try {
            SafeArrayError(c.code);
            FAIL() << c.code;
        } catch (const ESafeArrayError& e) {
            // The handler catches the common base by reference, so the class name is what tells
            // the derived errors apart.
            EXPECT_STREQ(c.className, e.ClassName());
            EXPECT_EQ(c.message, e.Message());
            EXPECT_EQ(c.code, e.ErrorCode());
            EXPECT_TRUE(e.InheritsFromClassName("ESafeArrayError"));
        }
    }
    // A message given by the caller is kept as it is, with nothing derived from the code 3.
    EXPECT_EQ("given", ESafeArrayCreateError(3, "given").Message());
}

// ---- TQvObjectList

struct TTracked : public TObject {
    TESSALY_CLASS(TTracked, TObject)
public:
    TTracked(std::string name, std::vector<std::string>* freed) : FName(std::move(name)), FFreed(freed) {}
    // Logs the name on destruction, so the vector shows both that an object was freed and in which
    // order. The vector is borrowed and must outlive the tracked objects, which is why the tests
    // declare it before the list.
    ~TTracked() override { FFreed->push_back(FName); }
    std::string FName;
    std::vector<std::string>* FFreed;
};

// The list owns its items and deletes them from the highest index down, so an item may still refer
// to one added earlier while its own destructor runs.
TEST(QvObjectList, ClearFreesFromTheLastItemToTheFirst) {
    std::vector<std::string> freed;
    TQvObjectList list;
    for (const char* name : {"A", "B", "C"})
        list.Add(new TTracked(name, &freed));
    list.Clear();
    EXPECT_EQ((std::vector<std::string>{"C", "B", "A"}), freed);
    EXPECT_EQ(0, list.Count());
}

TEST(QvObjectList, EveryWayOutOfTheListFreesExceptExtract) {
    std::vector<std::string> freed;
    // Declared outside the block so that it can still be reached once the list is gone. After
    // Extract the test owns it and has to delete it.
    auto* kept = new TTracked("kept", &freed);
    {
        TQvObjectList list;
        list.Add(new TTracked("deleted", &freed));
        auto* removed = new TTracked("removed", &freed);
        list.Add(removed);
        list.Add(kept);
        list.Add(new TTracked("overwritten", &freed));
        list.Add(new TTracked("atDestruction", &freed));

        list.Delete(0);
        EXPECT_EQ((std::vector<std::string>{"deleted"}), freed);
        // Delete(0) has shifted the rest down, so this item now stands at index 0, and Remove
        // returns the index it held.
        EXPECT_EQ(0, list.Remove(removed));
        EXPECT_EQ(kept, list.Extract(kept));
        EXPECT_EQ((std::vector<std::string>{"deleted", "removed"}), freed);
        // The list now holds "overwritten" and "atDestruction". Setting index 0 frees the item it
        // displaces and leaves the count at 2.
        list.SetItems(0, new TTracked("replacement", &freed));
        EXPECT_EQ("overwritten", freed.back());
        EXPECT_EQ(2, list.Count());
    }
    // The destructor also frees from the end: "atDestruction" at index 1 goes before "replacement"
    // at index 0. "kept" is absent because Extract gave it up unfreed.
    EXPECT_EQ((std::vector<std::string>{"deleted", "removed", "overwritten", "atDestruction", "replacement"}),
              freed);
    EXPECT_EQ("kept", kept->FName);
    delete kept;
}

TEST(QvObjectList, OwnsObjectsWhoseObjectPartIsAtAnOffset) {
    // Exceptions derive from std::exception first: the TObject part is not at the
    // start of the object. ASan reports a bad free if the list gets this wrong.
    TQvObjectList list;
    auto* e = new EQvError(1, "owned");
    list.Add(e);
    // The cast moves the address to the TObject part, and the stored pointer has to equal that
    // adjusted address, not the start of the exception.
    EXPECT_EQ(static_cast<TObject*>(e), list[0]);
    EXPECT_EQ(0, list.IndexOf(e));
    list.Insert(0, new ESafeArrayError(2));
    EXPECT_EQ(1, list.IndexOf(e));
}

// ---- key order

TEST(KeyedLists, KeysCompareCaseInsensitivelyOverAsciiOnly) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Letters fold to upper case before bytes are compared, and a prefix sorts before the longer
    // key. "abd" against "ABC" is decided at the third byte, D (44h) over C (43h).
    const Case cases[] = {
        {"abc", "ABC", 0},
        {"", "", 0},
        {"ab", "abc", -1},
        {"abd", "ABC", 1},
        {"a", "_", -1},              // 'A' (41h) folds below '_' (5Fh)
        {"[", "a", 1},               // '[' (5Bh) sorts above 'A' (41h) after folding
        {"\xC3\xA9", "\xC3\x89", 1}, // e-acute vs E-acute: bytes, not letters
        {"\xC3\xA9", "z", 1},        // bytes compare unsigned
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, CompareKeys(c.a, c.b)) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign exactly. Results other than -1, 0 and 1 would
        // fail even with the right sign.
        EXPECT_EQ(-c.expected, CompareKeys(c.b, c.a)) << c.b << " vs " << c.a;
    }
}

// ---- TIntValueStringList

class TCountingIntList : public TIntValueStringList {
public:
    int FChanges = 0;

protected:
    // Does not call the inherited Changed, so the hook here does nothing but count.
    void Changed() override { ++FChanges; }
};

// A failed Find still writes the index, and its meaning depends on the mode. Unsorted it is -1, no
// position at all; sorted it is the place where the key would go, which is 0 in an empty list.
// Starting from 99 shows that the value was written.
TEST(IntValueStringList, FindOnEmptyListsGivesMinusOneUnsortedAndZeroSorted) {
    TIntValueStringList list;
    int32_t index = 99;
    EXPECT_FALSE(list.Find("x", index));
    EXPECT_EQ(-1, index);
    list.Sort();
    EXPECT_FALSE(list.Find("x", index));
    EXPECT_EQ(0, index);
}

TEST(IntValueStringList, SortedFindGivesTheInsertionPointAndAddKeepsTheOrder) {
    TIntValueStringList list;
    list.Add("D", 4);
    list.Add("B", 2);
    // The order is now B, D, so C belongs at 1: Find reports that place and Add uses it. "a" then
    // goes in front and gives a, B, C, D, which puts "e" at 4 and D at 3.
    list.Sort();
    EXPECT_EQ("B", list.GetKey(0));
    int32_t index = -5;
    EXPECT_FALSE(list.Find("C", index));
    EXPECT_EQ(1, index);
    EXPECT_EQ(1, list.Add("C", 3));
    EXPECT_EQ("C", list.GetKey(1));
    EXPECT_EQ(0, list.Add("a", 1));
    EXPECT_EQ(4, list.Add("e", 5));
    EXPECT_TRUE(list.Find("d", index));
    EXPECT_EQ(3, index);
}

TEST(IntValueStringList, SortedAddOfACaseVariantRaisesAndLeavesTheListAlone) {
    TCountingIntList list;
    list.Add("ABC", 1);
    list.Sort();
    // Taken after Add and Sort, which both report a change. The refused Add must not report
    // another.
    const int changes = list.FChanges;
    try {
        list.Add("abc", 2);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ("Exception", e.ClassName());
        // The message quotes the key as it was passed, not the stored spelling "ABC".
        EXPECT_EQ("String \"abc\" is already in the list", e.Message());
    }
    EXPECT_EQ(1, list.GetCount());
    EXPECT_EQ(1, list.GetValue(0));
    EXPECT_EQ(changes, list.FChanges);
}

// Duplicates are refused in sorted mode only. Here the second entry, with value 2, can be reached
// by index but not by key, since lookups stop at the first match.
TEST(IntValueStringList, UnsortedAddAcceptsDuplicatesAndLookupsFindTheFirst) {
    TIntValueStringList list;
    list.Add("ABC", 1);
    EXPECT_EQ(1, list.Add("abc", 2));
    EXPECT_EQ(2, list.GetCount());
    EXPECT_EQ(0, list.IndexOf("Abc"));
    int32_t value = 0;
    EXPECT_TRUE(list.TryGetValue("aBC", value));
    EXPECT_EQ(1, value);
    // A miss overwrites the output with 0, so a stored 0 and a missing key differ only in the
    // returned flag.
    value = 7;
    EXPECT_FALSE(list.TryGetValue("missing", value));
    EXPECT_EQ(0, value);
    EXPECT_EQ(-1, list.IndexOf("missing"));
}

// A value replaced in place goes unreported, so code hooked to Changed does not learn of it.
// TStrValueStringList behaves the other way round: there SetValue signals and Sort does not.
TEST(IntValueStringList, ChangedFollowsInsertDeleteClearAndSortButNotSetValue) {
    TCountingIntList list;
    list.Add("a", 1);
    list.Insert(0, "b", 2);
    EXPECT_EQ(2, list.FChanges);
    list.SetValue(0, 9);
    EXPECT_EQ(2, list.FChanges);
    EXPECT_EQ(9, list.GetValue(0));
    list.Sort();
    EXPECT_EQ(3, list.FChanges);
    EXPECT_TRUE(list.Sorted());
    list.Delete(0);
    EXPECT_EQ(4, list.FChanges);
    list.Clear();
    EXPECT_EQ(5, list.FChanges);
}

TEST(IntValueStringList, IndexOutsideTheListRaisesTheListIndexError) {
    TIntValueStringList list;
    list.Add("a", 1);
    // With one entry, index 1 is the first that reading, writing and deleting refuse, while Insert
    // refuses from 2 on.
    EXPECT_THROW(list.GetKey(1), EListError);
    EXPECT_THROW(list.GetValue(-1), EListError);
    EXPECT_THROW(list.SetValue(1, 0), EListError);
    EXPECT_THROW(list.Delete(1), EListError);
    EXPECT_THROW(list.Insert(2, "x", 0), EListError);
    list.Insert(1, "end", 2); // Count itself is a valid insertion point
    EXPECT_EQ("end", list.GetKey(1));
    try {
        list.GetKey(5);
    } catch (const EListError& e) {
        EXPECT_EQ("List index out of bounds (5)", e.Message());
    }
}

TEST(IntValueStringList, AssignCopiesInSourceOrderAndKeepsTheTargetsSortedMode) {
    TIntValueStringList source;
    source.Add("z", 26);
    source.Add("a", 1);
    TIntValueStringList sortedTarget;
    // This entry has to vanish: Assign replaces the content, so the count afterwards is 2 and not
    // 3.
    sortedTarget.Add("old", 0);
    sortedTarget.Sort();
    sortedTarget.Assign(source);
    ASSERT_EQ(2, sortedTarget.GetCount());
    EXPECT_EQ("a", sortedTarget.GetKey(0)); // sorted target inserts in key order
    TIntValueStringList plainTarget;
    plainTarget.Assign(source);
    EXPECT_EQ("z", plainTarget.GetKey(0));
    EXPECT_FALSE(plainTarget.Sorted());
}

TEST(IntValueStringList, SortedLookupFindsEveryKeyOfALargeMixedCaseTable) {
    // The name tables are filled unsorted, sorted once, then searched.
    TIntValueStringList list;
    // A fixed seed gives the same mix of cases in each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    std::vector<std::string> keys;
    for (int i = 0; i < 500; ++i) {
        // The numbers keep the 500 keys distinct whatever the case of the "k". The strict order
        // check after the sort depends on that.
        std::string key = "k" + std::to_string(i);
        for (char& c : key)
            if (rng() % 2)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        keys.push_back(key);
        list.Add(key, i);
    }
    list.Sort();
    // The order is by text, so k10 comes before k2 and an entry's index says nothing about its
    // number.
    for (int i = 1; i < list.GetCount(); ++i)
        ASSERT_LT(CompareKeys(list.GetKey(i - 1), list.GetKey(i)), 0);
    for (int i = 0; i < 500; ++i) {
        std::string probe = keys[static_cast<size_t>(i)];
        std::transform(probe.begin(), probe.end(), probe.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // The value is the number the key was added with. Finding it after the sort shows that
        // values moved along with their keys.
        int32_t value = -1;
        ASSERT_TRUE(list.TryGetValue(probe, value)) << probe;
        EXPECT_EQ(i, value);
    }
}

// ---- TStrValueStringList

struct ChangeCounter {
    int count = 0;
    TObject* sender = nullptr;
    // The handler captures this, so the counter must not be copied or moved once attached, and
    // must be alive whenever the list signals.
    TNotifyEvent Handler() {
        return [this](TObject* s) {
            ++count;
            sender = s;
        };
    }
};

// Updates nest by count. The three changes inside are held back by the inner EndUpdate too and
// come out as one signal when the count returns to zero.
TEST(StrValueStringList, NestedUpdatesSignalOnceAtTheOutermostEnd) {
    TStrValueStringList list;
    ChangeCounter changes;
    list.OnChange = changes.Handler();
    list.BeginUpdate();
    list.BeginUpdate();
    list.Add("a", "1");
    list.Add("b", "2");
    list.Delete(0);
    list.EndUpdate();
    EXPECT_EQ(0, changes.count);
    list.EndUpdate();
    EXPECT_EQ(1, changes.count);
    EXPECT_EQ(&list, changes.sender);
    // An update with no change in it still signals.
    list.BeginUpdate();
    list.EndUpdate();
    EXPECT_EQ(2, changes.count);
    // An unmatched EndUpdate must not silence later changes.
    list.EndUpdate();
    // Read after the stray EndUpdate, so the test leaves open whether that call signals. What
    // matters is that the next Add signals once, which a count gone below zero could prevent.
    const int before = changes.count;
    list.Add("c", "3");
    EXPECT_EQ(before + 1, changes.count);
}

TEST(StrValueStringList, SetValueSignalsAndSortDoesNot) {
    TStrValueStringList list;
    ChangeCounter changes;
    list.Add("b", "2");
    list.Add("a", "1");
    // Attached after the two Adds, so the count starts at zero for SetValue.
    list.OnChange = changes.Handler();
    list.SetValue(0, "two");
    EXPECT_EQ(1, changes.count);
    list.Sort();
    EXPECT_EQ(1, changes.count);
    EXPECT_EQ("a", list.GetKey(0));
    // "two" was set at index 0 and followed its key "b" to index 1.
    EXPECT_EQ("two", list.GetValue(1));
}

TEST(StrValueStringList, MissingKeysGiveEmptyValuesWithoutRaising) {
    TStrValueStringList list;
    list.Add("Host", "localhost");
    std::string value = "stale";
    EXPECT_FALSE(list.TryGetValue("Port", value));
    EXPECT_EQ("", value);
    // An empty result does not tell a missing key from one stored with an empty value; TryGetValue
    // and IndexOf do.
    EXPECT_EQ("", list.GetValueByKey("Port"));
    EXPECT_EQ("localhost", list.GetValueByKey("HOST"));
    EXPECT_EQ(-1, list.IndexOf("Port"));
    // Removing an unknown key does nothing and raises nothing.
    list.Remove("Port");
    EXPECT_EQ(1, list.GetCount());
    list.Remove("host");
    EXPECT_EQ(0, list.GetCount());
}

TEST(StrValueStringList, SetValueByKeyReplacesOrAppendsWhenUnsorted) {
    TStrValueStringList list;
    list.Add("b", "1");
    // An unsorted list appends a missing key, so "a" lands at index 1 behind "b".
    list.SetValueByKey("a", "new");
    EXPECT_EQ("a", list.GetKey(1));
    list.SetValueByKey("B", "replaced");
    EXPECT_EQ("replaced", list.GetValue(0));
    EXPECT_EQ(2, list.GetCount());
}

TEST(StrValueStringList, SetValueByKeyOnASortedListKeepsEveryKeyFindable) {
    TStrValueStringList list;
    for (const char* k : {"m", "c", "x"})
        list.Add(k, k);
    list.Sort();
    // A new key has to go to its sorted place and not to the end, or the list would still count as
    // sorted while its order was broken. The five calls lead to a, b, c, d, m, n, x, z.
    for (const char* k : {"a", "z", "d", "n", "b"})
        list.SetValueByKey(k, std::string("v") + k);
    for (int i = 1; i < list.GetCount(); ++i)
        EXPECT_LT(CompareKeys(list.GetKey(i - 1), list.GetKey(i)), 0);
    for (const char* k : {"a", "b", "c", "d", "m", "n", "x", "z"})
        EXPECT_GE(list.IndexOf(k), 0) << k;
    EXPECT_EQ("vd", list.GetValueByKey("D"));
}

TEST(StrValueStringList, AssignToAnotherListCopiesWithOneChangeAndKeepsItsMode) {
    TStrValueStringList source;
    source.Add("b", "2");
    source.Add("a", "1");
    TStrValueStringList dest;
    dest.Add("stale", "x");
    dest.Sort();
    ChangeCounter changes;
    dest.OnChange = changes.Handler();
    // Removing "stale" and adding two entries are several changes, but they run inside one update
    // and give one signal.
    dest.Assign(&source);
    EXPECT_EQ(1, changes.count);
    ASSERT_EQ(2, dest.GetCount());
    EXPECT_EQ("a", dest.GetKey(0)); // the sorted destination orders what it receives
    EXPECT_EQ("2", dest.GetValueByKey("b"));

    // A sorted destination rejects duplicate keys of an unsorted source, and still
    // closes its update.
    source.Add("B", "dup");
    // "b" and "B" are the same key here. The unsorted source may hold both, the sorted destination
    // may not.
    EXPECT_THROW(dest.Assign(&source), Exception);
    // Zero shows that the update was closed despite the exception. A count left at 1 would hold
    // back later signals.
    EXPECT_EQ(0, dest.UpdateCount());

    // Assigning a list to itself keeps its data.
    source.Assign(&source);
    // Clearing the target before copying would lose the entries when source and target are the
    // same object.
    EXPECT_EQ(3, source.GetCount());
}

TEST(StrValueStringList, AssignToAnUnrelatedClassRaisesTheAssignmentError) {
    TStrValueStringList source;
    TStringList other;
    try {
        other.Assign(&source);
        FAIL();
    } catch (const EConvertError& e) {
        // The source class is named first and the target second.
        EXPECT_EQ("Cannot assign a TStrValueStringList to a TStringList", e.Message());
    }
}

TEST(StrValueStringList, AddStringsSplitsLinesAtTheFirstEqualsSign) {
    TStringList lines;
    lines.Add("Server=db1");
    lines.Add("NoSeparator");
    lines.Add("Password=a=b");
    lines.Add("Empty=");
    TStrValueStringList list;
    list.Add("Keep", "me");
    ChangeCounter changes;
    list.OnChange = changes.Handler();
    list.AddStrings(&lines);
    EXPECT_EQ(1, changes.count);
    ASSERT_EQ(5, list.GetCount());
    // A line without an equals sign is not skipped but adds an entry with empty key and value.
    // Four lines after "Keep" therefore make five entries.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Keep", "me"}, {"Server", "db1"}, {"", ""}, {"Password", "a=b"}, {"Empty", ""}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(expected[static_cast<size_t>(i)].first, list.GetKey(i));
        EXPECT_EQ(expected[static_cast<size_t>(i)].second, list.GetValue(i));
    }
}

TEST(StrValueStringList, AddStringsOfAListKeepsOrderAndClosesTheUpdateOnFailure) {
    TStrValueStringList source;
    source.Add("x", "1");
    source.Add("y", "2");
    TStrValueStringList list;
    list.AddStrings(&source);
    // The number of entries to copy has to be fixed beforehand, since a loop that reads the
    // growing count would not end. The result is x, y, x, y.
    list.AddStrings(&list); // a list added to itself doubles once
    ASSERT_EQ(4, list.GetCount());
    EXPECT_EQ("y", list.GetKey(3));

    TStrValueStringList sorted;
    sorted.Add("x", "0");
    sorted.Sort();
    EXPECT_THROW(sorted.AddStrings(&source), Exception);
    EXPECT_EQ(0, sorted.UpdateCount());
}

// Several tests above declare the counter after the list, so it is destroyed first. They depend on
// this rule: a signal from the list's destructor would reach a dead counter.
TEST(StrValueStringList, FreeingAListSignalsNothing) {
    ChangeCounter changes;
    {
        auto list = std::make_unique<TStrValueStringList>();
        list->Add("a", "1");
        list->OnChange = changes.Handler();
    }
    EXPECT_EQ(0, changes.count);
}

// Records key, value and the count at the moment of the call. The count shows that the entry is
// not in the list yet: "a:1:0" was logged while the list was still empty.
class TInsertWatcher : public TStrValueStringList {
public:
    std::vector<std::string> FSeen;

protected:
    void BeforeInsert(const std::string& key, const std::string& value) override {
        FSeen.push_back(key + ":" + value + ":" + std::to_string(GetCount()));
    }
};

TEST(StrValueStringList, BeforeInsertRunsBeforeEveryInsertion) {
    TInsertWatcher list;
    list.Add("a", "1");
    list.SetValueByKey("b", "2");
    list.SetValueByKey("a", "3"); // a replacement is no insertion
    EXPECT_EQ((std::vector<std::string>{"a:1:0", "b:2:1"}), list.FSeen);
}

} // namespace
} // namespace tessaly
