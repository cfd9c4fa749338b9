/*
 * Checks how a sort order text is parsed into sort columns and how the rows are then ordered by
 * them. Setting the text sorts the set at once, later appends and updates go to their sorted
 * place, and an empty text returns to the order in which rows were added. Results are compared
 * with fixed lists and with a std::sort reference, or written to a file for an outside check. One
 * test sorts on a thread with a small stack to bound the depth of recursion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "MemDataTestUtil.h"
#include "runtime/RtlBcd.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlUnicode.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

// Gives "no error" when nothing is raised, so a missing exception shows up as a plain text
// mismatch.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "no error";
}

// Rows fill only Num and Name. The other two columns serve the parser: Date is refused as a bare
// word but accepted in brackets, and Order Date needs brackets for its space.
std::unique_ptr<TTestMemData> TwoColumns(const std::vector<std::pair<int, std::string>>& rows) {
    auto d = MakeMem({{"Num", dtInt32}, {"Name", dtString, 20}, {"Date", dtInt32}, {"Order Date", dtInt32}});
    for (const auto& [n, s] : rows)
        AppendRow(*d, {Variant(n), Variant(s)});
    return d;
}

} // namespace

// ---- sort columns ---------------------------------------------------------------------

TEST(SortColumns, ParsesNamesOrderAndComparisonKeywords) {
    auto d = TwoColumns({});
    d->SetIndexFieldNames("Num DESC; Name CIS");
    ASSERT_EQ(d->SortColumnCount(), 2);
    EXPECT_TRUE(d->GetSortColumn(0)->DescendingOrder);
    EXPECT_EQ(d->GetSortColumn(0)->SortType, stCaseSensitive);
    EXPECT_FALSE(d->GetSortColumn(1)->DescendingOrder);
    EXPECT_EQ(d->GetSortColumn(1)->SortType, stCaseInsensitive);
    EXPECT_TRUE(d->GetSortOptions(d->GetSortColumn(1)).Has(coCaseInsensitive));
    struct Case {
        const char* Text;
        int Columns;
    };
    // Empty entries between separators are skipped, so ",Num,,Name;" gives two columns. The
    // comparison keyword and the direction may come in either order.
    for (const Case& c : std::vector<Case>{{"name bin desc", 1},
                                           {",Num,,Name;", 2},
                                           {"[Order Date] asc", 1},
                                           {"[Order Date", 1},
                                           {"'Name' cs", 1},
                                           {"\"Num\"", 1},
                                           {"[Date]", 1},
                                           {"   ", 0}}) {
        d->SetIndexFieldNames(c.Text);
        EXPECT_EQ(d->SortColumnCount(), c.Columns) << c.Text;
    }
}

TEST(SortColumns, RefusesMalformedSortOrders) {
    auto d = TwoColumns({});
    // Each column takes at most one direction and one comparison keyword, and "Num DESC Name"
    // lacks the separator before its second column.
    for (const char* text :
         {"Num DESC DESC", "Num CIS BIN", "Num foo", "Num 1", "(Num)", "Date", "Num DESC Name"})
        EXPECT_EQ(ErrorOf([&] { d->SetIndexFieldNames(text); }), "Invalid IndexFieldNames format!") << text;
    EXPECT_EQ(ErrorOf([&] { d->SetIndexFieldNames("Num, Name, Unknown"); }), "Field Unknown not found");
    // The two columns read before the unknown name stay in place, and the text is kept as it was
    // given.
    EXPECT_EQ(d->SortColumnCount(), 2);
    EXPECT_EQ(d->IndexFieldNames(), "Num, Name, Unknown");
}

// ---- sorting --------------------------------------------------------------------------

TEST(Sorting, SortsAndClearingRestoresTheFetchOrder) {
    auto d = TwoColumns({{3, "c"}, {1, "a"}, {5, "e"}, {2, "b"}, {4, "d"}});
    d->SetIndexFieldNames("Num");
    EXPECT_EQ(IntColumn(*d), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    d->SetIndexFieldNames("Num DESC");
    EXPECT_EQ(IntColumn(*d), (std::vector<int64_t>{5, 4, 3, 2, 1}));
    AppendRow(*d, {Variant(0), Variant(std::string("z"))}); // goes to its sorted place
    EXPECT_EQ(IntColumn(*d), (std::vector<int64_t>{5, 4, 3, 2, 1, 0}));
    d->SetIndexFieldNames("");
    // The appended 0 was last in the descending order and is last here too, for another reason: it
    // was added last.
    EXPECT_EQ(IntColumn(*d), (std::vector<int64_t>{3, 1, 5, 2, 4, 0}));
}

TEST(Sorting, AnUpdatedRecordMovesToItsPlace) {
    auto d = TwoColumns({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}});
    d->SetIndexFieldNames("Num");
    d->SetRecordNo(1);
    TRecBuf rec(*d, false);
    // The buffer gets a copy of the current row, so the stored row is unchanged until
    // UpdateRecord.
    d->GetRecord(rec);
    d->PutFieldAsVariant(d->F(0), rec, Variant(10));
    d->UpdateRecord(rec);
    EXPECT_EQ(IntColumn(*d), (std::vector<int64_t>{2, 3, 4, 10}));
    d->SetRecordNo(4);
    EXPECT_EQ(FieldValue(*d, 0).AsInteger(), 10);
}

namespace {

class TSortThread : public TThread {
public:
    TSortThread(TTestMemData& d, size_t stack) : TThread(stack), FData(d) {}
    // An exception must not leave the thread, so Execute keeps its text here; read it only after
    // WaitFor has succeeded.
    std::string Error;

protected:
    void Execute() override {
        try {
            FData.SetIndexFieldNames("Num");
        } catch (const Exception& e) {
            Error = e.Message();
        }
    }

private:
    TTestMemData& FData;
};

} // namespace

// Sorted, reversed and equal inputs are the deep cases of a quick sort on a chain: the
// sort runs on a thread with a small stack, which one level per row would overflow.
TEST(Sorting, OrderedAndEqualInputsSortWithABoundedStack) {
    constexpr int Rows = 50000;
    for (int shape = 0; shape < 3; ++shape) {
        auto d = MakeMem({{"Num", dtInt32}});
        TRecBuf rec(*d, false);
        for (int i = 0; i < Rows; ++i) {
            // Shape 0 rises from 0, shape 1 falls from 50000 to 1, and shape 2 repeats 7 in each
            // row.
            const int v = shape == 0 ? i : (shape == 1 ? Rows - i : 7);
            d->PutFieldAsVariant(d->F(0), rec, Variant(v));
            d->AppendRecord(rec);
        }
        // 128 KiB over 50000 rows is under 3 bytes a row, so recursion one level deep per row
        // cannot fit.
        TSortThread sorter(*d, 128 * 1024);
        sorter.Start();
        // Both threads use the same record set, so a wait that fails has to end the test before
        // the rows are read here.
        ASSERT_TRUE(sorter.WaitFor(120000));
        EXPECT_EQ(sorter.Error, "");
        const std::vector<int64_t> values = IntColumn(*d);
        ASSERT_EQ(values.size(), static_cast<size_t>(Rows));
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << shape;
        EXPECT_EQ(d->GetRecordCount(), Rows);
    }
}

TEST(Sorting, RandomRowsMatchAStableReference) {
    // With a fixed seed the same rows come up on each run, so a failing round can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        auto d = MakeMem({{"Num", dtInt32}, {"Tie", dtInt32}});
        const int rows = static_cast<int>(random() % 300);
        std::vector<std::pair<int, int>> expected;
        for (int i = 0; i < rows; ++i) {
            // Only 20 different values for up to 299 rows, so many rows tie on Num and the second
            // column decides.
            const int v = static_cast<int>(random() % 20);
            AppendRow(*d, {Variant(v), Variant(i)});
            expected.emplace_back(v, i);
        }
        d->SetIndexFieldNames("Num DESC; Tie");
        // Tie is different in each row, so no two entries are equal and there is one right order,
        // although std::sort is not stable.
        std::sort(expected.begin(), expected.end(), [](auto a, auto b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        // The Tie value alone identifies a row, so comparing this column checks the whole order.
        const std::vector<int64_t> ties = IntColumn(*d, 1);
        ASSERT_EQ(ties.size(), expected.size());
        for (size_t i = 0; i < ties.size(); ++i)
            EXPECT_EQ(ties[i], expected[i].second) << round;
    }
}

// ---- the Python oracle ----------------------------------------------------------------
//
// tests/python/test_sort_oracle.py writes random rows to the file named by
// TESSALY_SORT_ORACLE_IN and reads back, for each sort order text, the row ids in
// the order this engine sorted them.

TEST(SortOracle, SortsTheRowsItIsGiven) {
    const char* in = std::getenv("TESSALY_SORT_ORACLE_IN");
    const char* out = std::getenv("TESSALY_SORT_ORACLE_OUT");
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/python/test_sort_oracle.py";
    auto d = MakeMem({{"Id", dtInt32},
                      {"Num", dtInt64},
                      {"Stamp", dtDateTime},
                      {"Text", dtStringByRef, 40},
                      {"Wide", dtWideString, 40},
                      {"Dec", dtDecimalBCD}});
    std::ifstream input(in);
    std::string line;
    TRecBuf rec(*d, false);
    std::vector<std::string> orders;
    while (std::getline(input, line)) {
        if (line.rfind("SORT\t", 0) == 0) {
            // Skips the five characters of "SORT" and the tab. Orders are only collected here and
            // run after the last row is read, wherever they stand in the file.
            orders.push_back(line.substr(5));
            continue;
        }
        std::vector<std::string> cells;
        std::stringstream cellStream(line);
        std::string cell;
        while (std::getline(cellStream, cell, '\t'))
            cells.push_back(cell);
        // getline yields no cell for an empty text after the last tab; padding to six brings it
        // back as an empty string, which is not the \N that marks a missing value.
        cells.resize(6);
        // The buffer is used again for each line, and a \N cell writes nothing, so the last row's
        // values have to be cleared first.
        std::memset(rec.Get(), 0, static_cast<size_t>(d->RecordSize()));
        d->InitRecord(rec);
        d->PutFieldAsVariant(d->F(0), rec, Variant(std::stoi(cells[0])));
        if (cells[1] != "\\N")
            d->PutFieldAsVariant(d->F(1), rec, Variant(int64_t{std::stoll(cells[1])}));
        if (cells[2] != "\\N")
            d->PutFieldAsVariant(d->F(2), rec, Variant::FromDate(std::stod(cells[2])));
        if (cells[3] != "\\N")
            d->PutFieldAsVariant(d->F(3), rec, Variant(cells[3]));
        if (cells[4] != "\\N")
            d->PutFieldAsVariant(d->F(4), rec, Variant(Utf8ToUtf16(cells[4])));
        if (cells[5] != "\\N")
            d->PutFieldAsVariant(d->F(5), rec, Variant(cells[5]));
        d->AppendRecord(rec);
    }
    std::ofstream output(out);
    for (const std::string& order : orders) {
        // Each order starts from the arrangement the one before left behind.
        d->SetIndexFieldNames(order);
        output << order;
        for (int64_t id : IntColumn(*d))
            output << '\t' << id;
        output << '\n';
    }
    // Decimal comparison straight against the field values, for pairs around zero.
    d->SetIndexFieldNames("");
    output << "BCD";
    // Takes the rows in separate pairs, first with second, third with fourth, and so on, in the
    // order they were read; an odd last row is left out.
    for (PItemHeader a = d->FirstItem(), b = a != nullptr ? a->Next : nullptr; b != nullptr;
         a = b->Next, b = a != nullptr ? a->Next : nullptr)
        output << '\t' << d->CompareFields(d->GetRecordPtr(a), d->GetRecordPtr(b), d->F(5), {});
    output << '\n';
}
