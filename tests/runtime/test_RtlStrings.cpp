// String lists: name=value reading, text splitting and change notification.

#include <gtest/gtest.h>

#include <string>

#include "runtime/RtlStrings.h"

namespace tessaly {
namespace {

TEST(StringList, NamesAndValuesSplitAtTheFirstSeparator) {
    TStringList list;
    // Fills the three cases read below: a usual pair, a line without "=", and a line whose value
    // holds a second "=".
    list.Add("Server=db1");
    list.Add("plain");
    list.Add("Key=a=b");
    EXPECT_EQ("Server", list.Names(0));
    EXPECT_EQ("db1", list.ValueFromIndex(0));
    EXPECT_EQ("", list.Names(1));
    EXPECT_EQ("", list.ValueFromIndex(1));
    // Later separators belong to the value: "Key=a=b" gives the name "Key" and the value "a=b".
    EXPECT_EQ("a=b", list.ValueFromIndex(2));
    EXPECT_EQ("a=b", list.Values("KEY"));
    EXPECT_EQ("", list.Values("missing"));
    EXPECT_EQ(1, list.IndexOf("PLAIN"));
    EXPECT_EQ(-1, list.IndexOfName("plain")); // a line without separator has no name
}

TEST(StringList, SetValuesReplacesAppendsAndDeletes) {
    TStringList list;
    list.SetValues("a", "1");
    list.SetValues("b", "2");
    // The lookup ignores letter case, so "A" hits the line "a=1" and replaces it in place, ahead
    // of "b", instead of adding a third line.
    list.SetValues("A", "3");
    EXPECT_EQ("A=3\r\nb=2\r\n", list.Text()); // the line takes the name as given
    // An empty value removes the line, which leaves just "A=3".
    list.SetValues("b", "");
    EXPECT_EQ(1, list.Count());
}

TEST(StringList, SetTextSplitsAtEveryLineBreakKind) {
    TStringList list;
    // "\r\n" has to count as one break; taken as two it would add an empty line and give five.
    list.SetText("one\r\ntwo\nthree\rfour");
    ASSERT_EQ(4, list.Count());
    EXPECT_EQ("four", list[3]);
    list.SetText("");
    EXPECT_EQ(0, list.Count());
    // Leading breaks are kept as empty lines: "", "", "x".
    list.SetText("\n\nx");
    EXPECT_EQ(3, list.Count());
    EXPECT_EQ("", list[0]);
}

TEST(StringList, ChangesSignalOncePerOutermostUpdate) {
    TStringList list;
    int changes = 0;
    list.OnChange = [&](TObject* sender) {
        EXPECT_EQ(&list, sender);
        ++changes;
    };
    list.Add("a");
    EXPECT_EQ(1, changes);
    // Replacing the text adds three lines but signals once, so the counter goes from 1 to 2.
    list.SetText("x\ny\nz");
    EXPECT_EQ(2, changes);
    TStringList other;
    other.Add("q");
    list.AddStrings(other);
    EXPECT_EQ(3, changes);
    EXPECT_EQ(4, list.Count());
}

TEST(StringList, IndexOutsideTheListRaises) {
    TStringList list;
    EXPECT_THROW(list.Get(0), EListError);
    EXPECT_THROW(list.Delete(0), EListError);
    // Insert accepts an index up to Count, so an empty list takes 0 and refuses 1.
    EXPECT_THROW(list.Insert(1, "x"), EListError);
    list.Insert(0, "x");
    EXPECT_EQ("x", list[0]);
}

TEST(StringList, AssignCopiesAnotherStringList) {
    TStringList a, b;
    a.Add("k=v");
    b.Add("old");
    b.Assign(&a);
    EXPECT_EQ("k=v\r\n", b.Text());
    // Assigning a list to itself must keep its line; clearing the target before copying would
    // leave nothing to copy.
    b.Assign(&b);
    EXPECT_EQ(1, b.Count());
}

} // namespace
} // namespace tessaly
