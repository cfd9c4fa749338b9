// The filter language: parsing into expression trees, the record set's filter over
// its rows, evaluation rules (LIKE on "=", Null, dates to the millisecond, division
// by zero, functions) and field constraints.
//
// LikeOracle.MatchesFromFile serves tests/python/test_filter_like_re.py: it reads
// value/pattern pairs from TESSALY_LIKE_CASES (NUL-terminated) and writes "1" or "0"
// for each to TESSALY_LIKE_OUT, for Python's re to check.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MemDataTestUtil.h"
#include "OracleRecords.h"
#include "dataset/MemDataFilter.h"
#include "datatypes/QvDataTypeMap.h"

namespace tessaly {
namespace {

using testutil::AppendRow;
using testutil::IntColumn;
using testutil::MakeMem;
using testutil::TTestMemData;

// Positions of the columns in the order People lists them, since F and IntColumn take a position.
// A column added in the middle of that list has to be added at the same place here.
enum { cId, cName, cPrice, cFirstName, cActive, cD1, cD2, cCode, cYear, cA };

// The rows give at most nine values for ten columns, so the column "a" never gets one. It still
// has to exist: without it "a = 1 = 2" in ParseErrors would name an unknown field, which is
// reported with a different message from bad grammar.
std::unique_ptr<TTestMemData> People() {
    auto d = MakeMem({{"Id", dtInt32},
                      {"Name", dtString, 20},
                      {"Price", dtDouble},
                      {"First Name", dtString, 20},
                      {"Active", dtBoolean},
                      {"D1", dtDateTime},
                      {"D2", dtDateTime},
                      {"Code", dtString, 10},
                      {"Year", dtInt32},
                      {"a", dtInt32}});
    const Variant null = Variant::Null();
    AppendRow(*d, {Variant(1), Variant("Alice"), Variant(5.0), Variant("Bob"), Variant(true),
                   Variant::FromDate(-1.5), Variant::FromDate(1.5), Variant("A"), Variant(1999)});
    AppendRow(*d, {Variant(2), Variant("Andy"), Variant(20.0), Variant("Carl"), Variant(false),
                   Variant::FromDate(2.25), Variant::FromDate(2.25), Variant("B7"), Variant(2005)});
    AppendRow(*d, {Variant(3), Variant("bob"), null, Variant("Bob"), null, null, null, Variant("C"), null});
    // Row 4 has an empty name and row 5 a Null one. "Name IS NULL" is expected to list both, and
    // "Name IS NOT NULL" neither.
    AppendRow(
        *d, {Variant(4), Variant(""), Variant(-3.0), null, Variant(true), null, null, Variant("100%"), null});
    AppendRow(*d, {Variant(5), null, Variant(0.0), null, null, null, null, Variant("100x"), null});
    return d;
}

// The filter stays set afterwards; the next call on the same record set replaces it rather than
// narrowing the rows further.
std::vector<int64_t> Visible(TTestMemData& d, const std::string& filter) {
    d.SetFilterText(filter);
    return IntColumn(d, cId);
}

// The text must match in full. FAIL leaves only this helper, so the calling test goes on with its
// next check.
void ExpectMessage(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        FAIL() << "no exception, expected: " << message;
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), message);
    }
}

// Null makes a comparison false, not unknown as in SQL. Row 3 has a Null price, so "Price > 10" is
// false there and NOT turns it into true: "NOT (Price > 10)" lists 1, 3, 4 and 5. In the same way
// "Name <> 'Andy'" keeps row 5, whose name is Null.
TEST(MemDataFilter, FiltersRowsByTheRules) {
    auto d = People();
    using V = std::vector<int64_t>;
    // With "=" a string is a LIKE pattern, so 'A%' finds Alice and Andy while 'a%' finds nobody,
    // because case counts in values though not in field names. The C++ text "100\\%" reaches the
    // parser as 100\%, a literal percent sign, and so finds row 4 but not row 5's 100x. YEAR(D2)
    // is 1899 for row 1 because day 0 is 30 December 1899 and 1.5 is noon on the 31st; row 2's
    // 2.25 already falls in 1900.
    struct {
        const char* Filter;
        // In row order, because Visible walks forward and the vectors are compared place by place.
        V Ids;
    } const cases[] = {
        {"Name = 'A%'", V{1, 2}},
        {"Name = 'a%'", V{}},
        {"name like 'b%' or not (id > 1)", V{1, 3}},
        {"Name <> 'Andy'", V{1, 3, 4, 5}},
        {"Name IS NULL", V{4, 5}},
        {"Name IS NOT NULL", V{1, 2, 3}},
        {"Price IS NULL", V{3}},
        {"Price > 10", V{2}},
        {"NOT (Price > 10)", V{1, 3, 4, 5}},
        {"[First Name] = 'Bob'", V{1, 3}},
        {"Code = '100\\%'", V{4}},
        {"Code IN ('A', 'B%')", V{1, 2}},
        {"Code NOT IN ('A', 'B%')", V{3, 4, 5}},
        {"Id BETWEEN 2 AND 4", V{2, 3, 4}},
        {"Id NOT BETWEEN 2 AND 4", V{1, 5}},
        {"Id IN (1 2 3) AND NOT NOT (Id < 3)", V{1, 2}},
        {"Id IN (1 2 3) AND NOT Price > 10", V{1, 3}},
        {"-Id < -3", V{4, 5}},
        {"Id * 2 + 1 = 5", V{2}},
        {"UPPER(Name) LIKE 'AL_CE'", V{1}},
        {"UPPER(Name) = 'ABC'", V{}},
        {"SUBSTRING(Name, 2) = 'ndy'", V{2}},
        {"SUBSTRING(Name, 2, 2) = 'li'", V{1}},
        {"Year > 2000", V{2}},
        {"D1 = D2", V{2, 3, 4, 5}},
        {"YEAR(D2) = 1899", V{1}},
        {"Active = TRUE", V{1, 4}},
        {"   ", V{1, 2, 3, 4, 5}},
    };
    // One record set serves all the cases, so each filter also has to undo the one before it; the
    // blank text at the end brings all five rows back.
    for (const auto& c : cases)
        EXPECT_EQ(Visible(*d, c.Filter), c.Ids) << c.Filter;
}

TEST(MemDataFilter, DatesCompareSignedToTheMillisecond) {
    auto d = People();
    // -1.5 and 1.5 are a day and a half either side of day 0: never equal.
    EXPECT_EQ(Visible(*d, "D1 = D2 AND Id = 1"), std::vector<int64_t>{});
    // Row 2 holds 2.25 in both columns, and rows 3 to 5 hold Null in both, which counts as equal,
    // so only row 1 is left.
    EXPECT_EQ(Visible(*d, "D1 <> D2"), std::vector<int64_t>{1});
}

TEST(MemDataFilter, ParseErrors) {
    auto d = People();
    // A field is refused as the upper bound of BETWEEN and as the lower bound of NOT BETWEEN,
    // although TreeShapes shows it accepted as the lower bound of a plain BETWEEN. Functions are
    // checked for the number of their arguments: SUBSTRING takes two or three, so one and four
    // both fail.
    for (const char* bad : {"a = 1 = 2", "Id = 1 = 2", "Id IS 5", "Id BETWEEN 1 AND Price",
                            "Id NOT BETWEEN Price AND 10", "Id IN ()", "- 'a'", "GETDATE()", "YEAR(5)",
                            "SUBSTRING(Name)", "SUBSTRING(Name, 1, 2, 3)", "Id = ", "(Id = 1", "AND"}) {
        TFilter f(d.get(), bad);
        try {
            f.Parse();
            // ADD_FAILURE records the text that parsed and lets the loop go on, where FAIL would
            // end the test at the first one.
            ADD_FAILURE() << bad;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Illegal filter expression") << bad;
        }
        // A failed parse must leave no partly built tree for a caller to evaluate.
        EXPECT_EQ(f.Expression, nullptr);
    }
    // An unknown name is not a grammar error: the message names the field instead.
    ExpectMessage([&] { Visible(*d, "Nope = 1"); }, "Field Nope not found");
}

TEST(MemDataFilter, TreeShapes) {
    auto d = People();
    TFilter list(d.get(), "Id IN (1 2 3)");
    list.Parse();
    ASSERT_EQ(list.Expression->NodeType, ntIn);
    // The array counts from 0, so a high bound of 2 means three items, here parted by spaces
    // alone.
    EXPECT_EQ(VarArrayHighBound(list.Expression->RightOperand->Value, 1), 2);
    // The doubled comma adds no empty item, which leaves 'a', -1.5 and 2. The minus sign becomes
    // part of the constant.
    TFilter commas(d.get(), "Code IN ('a', -1.5,,2)");
    commas.Parse();
    const Variant& items = commas.Expression->RightOperand->Value;
    EXPECT_EQ(VarArrayHighBound(items, 1), 2);
    EXPECT_EQ(VarArrayGet(items, {1}).AsDouble(), -1.5);
    EXPECT_EQ(VarArrayGet(items, {0}).AsString(), "a");

    // A minus before a field has no node type of its own: -Id is parsed as -1 * Id, with the
    // constant on the left.
    TFilter minus(d.get(), "-Id");
    minus.Parse();
    ASSERT_EQ(minus.Expression->NodeType, ntMul);
    EXPECT_EQ(minus.Expression->LeftOperand->Value.VType(), varShortInt);
    EXPECT_EQ(minus.Expression->LeftOperand->Value.AsInteger(), -1);
    EXPECT_EQ(minus.Expression->RightOperand->FieldDesc, d->F(cId));

    // There is no separate test for Null in the tree; IS NOT NULL is an ordinary "not equal" whose
    // right side is the constant Null.
    TFilter isNull(d.get(), "Id IS NOT NULL");
    isNull.Parse();
    EXPECT_EQ(isNull.Expression->NodeType, ntNoEqual);
    EXPECT_TRUE(isNull.Expression->RightOperand->Value.IsNull());

    // BETWEEN turns into two comparisons joined by ntAnd, and both point at the same node for Id.
    // A walk over the tree can therefore reach one node by two paths, which matters to code that
    // changes or frees nodes.
    TFilter between(d.get(), "Id BETWEEN Price AND 10");
    between.Parse();
    ASSERT_EQ(between.Expression->NodeType, ntAnd);
    EXPECT_EQ(between.Expression->LeftOperand->LeftOperand, between.Expression->RightOperand->LeftOperand);

    TFilter quoted(d.get(), "Name = 'it''s' OR Name = \"it's\"");
    quoted.Parse();
    EXPECT_EQ(quoted.Expression->LeftOperand->RightOperand->Value.AsString(), "it's");
    EXPECT_EQ(quoted.Expression->RightOperand->RightOperand->Value.AsString(), "it");

    TFilter nested(d.get(), "UPPER((Name)) = LOWER(TRIM(Name))");
    nested.Parse();
    EXPECT_NE(nested.Expression->RightOperand->NestedOperand, nullptr);
}

TEST(MemDataFilter, DivisionByZeroGivesInfinityOrNaN) {
    auto d = People();
    TFilter f(d.get(), "Price / 0");
    f.Parse();
    std::vector<double> results;
    d->SetToBegin();
    // SetToBegin stands before the first row, so one step forward is needed before GetEof is
    // asked.
    for (d->GetNextRecord(nullptr); !d->GetEof(); d->GetNextRecord(nullptr)) {
        // Eval gets only the expression; the row its fields are read from has to be set first.
        d->SetFilterRecBuf(d->GetRecordPtr(d->GetCurrentItem()));
        const Variant v = d->Eval(f.Expression);
        // A Null result, as for row 3, still adds an entry, so that an index into results stays
        // the row's place: 5/0 is at 0, -3/0 at 3 and 0/0 at 4.
        results.push_back(v.IsNull() ? -999 : v.AsDouble());
    }
    ASSERT_EQ(results.size(), 5u);
    EXPECT_TRUE(std::isinf(results[0]) && results[0] > 0);
    EXPECT_TRUE(std::isinf(results[3]) && results[3] < 0);
    EXPECT_TRUE(std::isnan(results[4]));
}

TEST(MemDataFilter, InvalidFilterSetWhileClosedFailsTheNextOpen) {
    auto d = People();
    d->Close();
    // On a closed set the text is only stored. It is parsed by Start, which raises the error and
    // leaves the set closed, with no tree.
    d->SetFilterText("Id = = 1");
    EXPECT_FALSE(d->Active());
    ExpectMessage([&] { d->Start(d->Columns); }, "Illegal filter expression");
    EXPECT_FALSE(d->Active());
    EXPECT_EQ(d->GetFilterRoot(), nullptr);
    d->SetFilterText("Id = 1");
    d->Start(d->Columns);
    EXPECT_NE(d->GetFilterRoot(), nullptr);
    d->Close();
    // Closing drops the tree but keeps the text, so the filter can be parsed again at the next
    // open.
    EXPECT_EQ(d->GetFilterRoot(), nullptr);
    EXPECT_EQ(d->FilterText(), "Id = 1");
}

TEST(MemDataFilter, FieldConstraintStandsAnAliasForItsField) {
    auto d = People();
    TFieldDesc* price = d->F(cPrice);
    // "Value" is not a column, so the constraint takes the name to mean Price itself.
    TFieldConstraint constraint(d.get(), "Value > 0", "Price must be positive: %s", price, true);
    EXPECT_EQ(constraint.FieldAlias, "Value");
    EXPECT_FALSE(constraint.UsesOtherFields);
    price->SetConstraint(&constraint);
    testutil::TRecBuf rec(*d, false);
    // The check runs on PutField, reading the value being written for Price.
    const double five = 5.0;
    const double minusOne = -1.0;
    d->PutField(price, rec, &five, sizeof five);
    // The check comes before the write: after the refused -1.0 the record still holds 5.0.
    ExpectMessage([&] { d->PutField(price, rec, &minusOne, sizeof minusOne); }, "Price must be positive: %s");
    Variant stored;
    d->GetFieldAsVariant(price, rec, stored);
    EXPECT_EQ(stored.AsDouble(), 5.0);
    // The constraint is a local that is destroyed before the record set, so the field must let go
    // of it first.
    price->SetConstraint(nullptr);

    // Only one unknown name can stand for the field. Value has taken that place, so Other is
    // looked up as a column and fails.
    ExpectMessage([&] { TFieldConstraint(d.get(), "Value > 0 AND Other < 1", "m", price, true); },
                  "Field Other not found");
    TFieldConstraint own(d.get(), "price > 0", "m", price, true);
    EXPECT_FALSE(own.UsesOtherFields);
    // Id is a column other than the constrained one, and that alone sets UsesOtherFields; "price"
    // above is the field itself in another case.
    TFieldConstraint other(d.get(), "Price > Id", "m", price, true);
    EXPECT_TRUE(other.UsesOtherFields);
    ExpectMessage([&] { TConstraint(d.get(), "Price >", "m", true); }, "Illegal constraint expression");
}

TEST(MemDataFilter, RecordConstraintsStopAtTheFirstViolation) {
    auto d = People();
    TConstraint positive(d.get(), "Price > 0", "positive", true);
    TConstraint small(d.get(), "Price < 10", "small", true);
    testutil::TRecBuf rec(*d, false);
    d->PutFieldAsVariant(d->F(cPrice), rec, Variant(20.0));
    // The null entry is skipped. 20.0 passes the first constraint and breaks the second, whose
    // message is raised.
    ExpectMessage([&] { d->CheckRecordConstraints(rec, {nullptr, &positive, &small}); }, "small");
    d->PutFieldAsVariant(d->F(cPrice), rec, Variant(5.0));
    // With 5.0 both hold; an exception here would fail the test.
    d->CheckRecordConstraints(rec, {&positive, &small});
}

TEST(MemDataFilter, LikeMatchesTheWholeValue) {
    // "%b_" on "abcbd" needs a second try: the first b leaves "cbd", too long for one "_", so "%"
    // has to grow to "abc" before b and d fit. The asterisk works like "%", and a backslash makes
    // the next character literal.
    struct {
        const char* Value;
        const char* Pattern;
        bool Match;
    } const cases[] = {
        {"Alice", "A%", true},    {"Alice", "a%", false},   {"A", "A", true},
        {"AB", "A", false},       {"", "", true},           {"x", "", false},
        {"", "%", true},          {"abc", "a_c", true},     {"a_c", "a\\_c", true},
        {"abc", "a\\_c", false},  {"100%", "100\\%", true}, {"1000", "100\\%", false},
        {"a\\b", "a\\\\b", true}, {"ab", "*b", true},       {"abcbd", "%b_", true},
        {"abc", "%b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesLike(c.Value, c.Pattern), c.Match) << c.Value << " LIKE " << c.Pattern;
}

TEST(LikeOracle, MatchesFromFile) {
    const char* in = std::getenv("TESSALY_LIKE_CASES");
    const char* out = std::getenv("TESSALY_LIKE_OUT");
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/python/test_filter_like_re.py";
    std::ofstream output(out, std::ios::binary);
    const std::vector<std::string> fields = testutil::ReadNulRecords(in);
    // Fields are taken two at a time, value then pattern. Testing i + 1 skips an odd last field
    // and also holds for an empty list, where size() - 1 would wrap round.
    for (size_t i = 0; i + 1 < fields.size(); i += 2)
        output << (MatchesLike(fields[i], fields[i + 1]) ? '1' : '0');
}

} // namespace
} // namespace tessaly
