// The loader base: cell order, column checks, properties, the table-name check and
// the references it takes on shared values.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "dataset/QvLoader.h"
#include "runtime/RtlException.h"

namespace tessaly {
namespace {

// Records what reaches the driver side.
class TCountingLoader : public TQvLoader {
public:
    int Stored = 0;
    bool Allowed = true;

protected:
    void DoPutColumnData(int32_t, int32_t, const Variant&) override { ++Stored; }
    bool IsPutColumnDataAllowed() override { return Allowed; }
};

std::unique_ptr<TCountingLoader> PreparedLoader(int columns) {
    auto loader = std::make_unique<TCountingLoader>();
    loader->SetTableName("T");
    for (int i = 0; i < columns; ++i) {
        std::unique_ptr<TQvLoaderColumn> column = loader->GetColumnClass()();
        column->Name = std::string(1, static_cast<char>('A' + i));
        loader->Columns().Add(std::move(column));
    }
    loader->Prepare();
    return loader;
}

std::string MessageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

TEST(QvLoader, FirstCellMustBelongToRowOne) {
    auto loader = PreparedLoader(2);
    const Variant v(int32_t(1));
    EXPECT_EQ(MessageOf([&] { loader->PutColumnData(0, 0, v); }), "Invalid row number");
    EXPECT_EQ(MessageOf([&] { loader->PutColumnData(0, 2, v); }), "Invalid row number");
    EXPECT_EQ(MessageOf([&] { loader->PutColumnData(2, 1, v); }), "Invalid column number");
    EXPECT_EQ(loader->LastRow(), -1);
    loader->PutColumnData(1, 1, v);
    loader->PutColumnData(0, 1, v);
    loader->PutColumnData(0, 1, v);
    EXPECT_EQ(loader->LastRow(), 0);
    loader->PutColumnData(0, 2, v);
    EXPECT_EQ(MessageOf([&] { loader->PutColumnData(0, 1, v); }), "Invalid row number");
    EXPECT_EQ(MessageOf([&] { loader->PutColumnData(0, 4, v); }), "Invalid row number");
    EXPECT_EQ(loader->LastRow(), 1);
    EXPECT_EQ(loader->Stored, 4);
}

TEST(QvLoader, RefusedCellOutsideTheDataEventLeavesTheCounters) {
    auto loader = PreparedLoader(1);
    loader->Allowed = false;
    EXPECT_EQ(MessageOf([&] { loader->PutColumnData(0, 1, Variant()); }),
              "The PutColumnData method must be called from the OnPutData event only");
    EXPECT_EQ(loader->LastRow(), -1);
    EXPECT_EQ(loader->Stored, 0);
}

TEST(QvLoader, DiscardRowStepsBackOverAnUnwrittenRow) {
    auto loader = PreparedLoader(1);
    loader->PutColumnData(0, 1, Variant(int32_t(1)));
    loader->DiscardRow();
    EXPECT_EQ(loader->LastRow(), -1);
    loader->PutColumnData(0, 1, Variant(int32_t(2)));
    EXPECT_EQ(loader->LastRow(), 0);
}

TEST(QvLoader, BlankTableNameFailsBeforeAnythingElse) {
    for (const char* name : {"", "   "}) {
        TCountingLoader loader;
        loader.SetTableName(name);
        EXPECT_EQ(MessageOf([&] { loader.Prepare(); }), "TableName must be defined");
        EXPECT_EQ(loader.LastRow(), 0);
    }
}

TEST(QvLoader, PropertiesQuoteNamesAndNullValuesAfterRow) {
    TQvLoader loader;
    EXPECT_FALSE(loader.QuoteNames());
    EXPECT_TRUE(loader.NullValuesAfterRow());
    EXPECT_TRUE(loader.SetProp(21, Variant(true)));
    EXPECT_TRUE(loader.SetProp(98, Variant(false)));
    Variant value;
    EXPECT_TRUE(loader.GetProp(21, value));
    EXPECT_TRUE(value.AsBoolean());
    EXPECT_TRUE(loader.GetProp(98, value));
    EXPECT_FALSE(value.AsBoolean());
    EXPECT_EQ(MessageOf([&] { loader.SetProp(5, Variant(true)); }),
              "Internal error in TQvLoader.SetProp.\r\nInvalid Prop: 5");
    EXPECT_EQ(MessageOf([&] { loader.GetProp(5, value); }),
              "Internal error in TQvLoader.GetProp.\r\nInvalid Prop: 5");
}

TEST(QvLoaderColumns, LookupIgnoresCaseAndIndexesAreChecked) {
    auto loader = PreparedLoader(2);
    loader->Columns().GetItem(1)->Name = "NAME";
    TQvLoaderColumns& columns = loader->Columns();
    EXPECT_EQ(columns.IndexOf("name"), 1);
    EXPECT_EQ(columns.IndexOf("absent"), -1);
    EXPECT_EQ(columns.FindColumn("absent"), nullptr);
    EXPECT_EQ(MessageOf([&] { columns.ColumnByName("absent"); }), "Invalid column name");
    EXPECT_EQ(MessageOf([&] { columns.GetItem(2); }), "List index out of bounds (2)");
    EXPECT_EQ(columns.GetItem(0)->ActualFieldNo, -1);
}

// Each reference the loader takes is dropped by exactly one release.
TEST(QvLoader, HoldsAndReleasesSharedValuesOnce) {
    TQvLoader loader;
    TSharedObject* shared = new TVariantObject();
    Variant ref;
    shared->ToVariant(ref);
    loader.HoldObjectValue(Variant(int32_t(3)));
    EXPECT_FALSE(loader.HasObjectValues());
    loader.HoldObjectValue(ref);
    EXPECT_TRUE(loader.HasObjectValues());
    EXPECT_EQ(shared->RefCount(), 2);
    loader.ReleaseObjectValue(ref);
    loader.ReleaseObjectValue(Variant(int32_t(3)));
    EXPECT_EQ(shared->RefCount(), 1);
    TSharedObject::Free(shared);
}

} // namespace
} // namespace tessaly
