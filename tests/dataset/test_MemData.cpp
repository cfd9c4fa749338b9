/*
 * Exercises the in-memory record layer: where fields sit in a record, how descriptors are named
 * and nested, how values and BLOBs are written and read, and how data objects share storage. A
 * small data class turns a list of columns into descriptors when InitFields runs, and a guard
 * struct supplies one record buffer of that layout. The value tests write through PutField or the
 * blob object, then read back through GetField or look at the raw bytes. The lifecycle tests link
 * data objects with SetSourceData or HandOverStorage and check who still holds the fields. A
 * record has to be released before the data object it came from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dataset/MemData.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlStrings.h"

using namespace tessaly;

namespace {

// One column of a test result. Length counts characters or bytes without prefix and terminator;
// the room in the record is worked out later by GetFieldDataSize.
struct TColumn {
    std::string Name;
    uint16_t DataType;
    uint16_t Length = 0;
    TFieldDescKind Kind = fdkData;
    bool Fixed = false;
};

// A record set whose result has the given columns and which keeps one stored record.
class TTestData : public TData {
    TESSALY_CLASS(TTestData, TData)
public:
    TTestData() = default;
    // Frees only the raw bytes of the stored record. A test that let the stored record hold blobs
    // or heap strings has to call FreeComplexFields on Stored() first, while the descriptors still
    // exist.
    ~TTestData() override { std::free(FStored); }

    std::vector<TColumn> Columns;
    // Runs inside InitFields once all plain columns are in the list, so nested descriptors it adds
    // land behind every column.
    std::function<void(TTestData&)> CreateExtra;
    int ChangedCalls = 0;
    bool ConvertEOL = false;
    bool NeedConvertEOL() const override { return ConvertEOL; }

    // InitFields calls back into InternalCreateFieldDescs, which reads Columns, so the columns
    // must be set first.
    void Describe(std::vector<TColumn> columns) {
        Columns = std::move(columns);
        InitFields();
    }
    // Returns a buffer the caller owns. InitRecord does not create blob objects or other
    // out-of-record values; TRecord does that as a separate step.
    void* NewRecord() {
        void* rec = nullptr;
        AllocRecBuf(rec);
        InitRecord(rec);
        return rec;
    }
    // Needs an earlier PutRecord or UpdateRecord: until then FStored is null and there is nothing
    // to copy.
    void GetRecord(void* recBuf) override { std::memcpy(recBuf, FStored, static_cast<size_t>(RecordSize())); }
    void PutRecord(void* recBuf) override { UpdateRecord(recBuf); }
    // Copies bytes only, so pointers to blobs and heap strings end up in both records without
    // being counted. The caller adds the second holder with AddRefComplexFields on Stored(). The
    // buffer is allocated once, at the record size of that moment, so the columns must not change
    // after the first store.
    void UpdateRecord(void* recBuf) override {
        if (FStored == nullptr)
            FStored = std::malloc(static_cast<size_t>(RecordSize()));
        std::memcpy(FStored, recBuf, static_cast<size_t>(RecordSize()));
    }
    void* Stored() const { return FStored; }
    void SetChanged(TFieldDesc*, void*, bool) override { ++ChangedCalls; }

protected:
    void InternalCreateFieldDescs() override {
        for (const TColumn& c : Columns) {
            std::unique_ptr<TFieldDesc> f = CreateFieldDesc();
            f->SetName(c.Name);
            f->SetActualName(c.Name);
            f->SetDataType(c.DataType);
            f->SetLength(c.Length);
            f->SetFixed(c.Fixed);
            f->SetFieldDescKind(c.Kind);
            // The size depends on both type and length: a dtString of length 10 takes 13 bytes, a
            // 2-byte length, 10 characters and a terminator.
            f->SetSize(GetFieldDataSize(c.DataType, c.Length));
            // Numbers start at 1, so this has to be taken before the descriptor joins the list;
            // the first column sees a count of 0 and gets 1.
            f->SetFieldNo(static_cast<uint16_t>(Fields().Count() + 1));
            // Ownership passes to the field list, which is why the pointer is released rather than
            // copied.
            Fields().Add(f.release());
        }
        if (CreateExtra)
            CreateExtra(*this);
    }

private:
    void* FStored = nullptr;
};

// Frees a record buffer and its out-of-record values.
struct TRecord {
    // Declare it after the data object it refers to: the destructor still needs the descriptors to
    // find the values to free. With complex set to false no out-of-record values are created, yet
    // the destructor still walks the complex fields.
    TTestData& D;
    void* R;
    explicit TRecord(TTestData& d, bool complex = true) : D(d), R(d.NewRecord()) {
        if (complex)
            D.CreateComplexFields(R, true);
    }
    ~TRecord() {
        // Has to come before the buffer is freed, because the pointers to the values are stored in
        // that buffer.
        D.FreeComplexFields(R, true);
        TData::FreeRecBuf(R);
    }
    uint8_t* B() const { return static_cast<uint8_t*>(R); }
};

// Returns data that has its descriptors and layout but is neither prepared nor opened, which is
// enough for tests that work on a single record buffer.
std::unique_ptr<TTestData> Make(std::vector<TColumn> columns) {
    auto d = TData::Create<TTestData>();
    d->Describe(std::move(columns));
    return d;
}

std::vector<std::string> Names(const TData& d) {
    std::vector<std::string> names;
    for (int i = 0; i < d.Fields().Count(); ++i)
        names.push_back(d.Fields()[i]->Name());
    return names;
}

} // namespace

// ---- layout ---------------------------------------------------------------------------

TEST(RecordLayout, OffsetsSizesAndIndicators) {
    struct Case {
        std::vector<TColumn> columns;
        std::vector<int32_t> offsets, dataOffsets;
        int32_t dataSize, recordSize;
    };
    // In the first case s takes 13 bytes, and the inline wide string then starts at the next even
    // offset, 14. It takes 2 + 6 * 2 = 14 bytes, so the data ends at 28, and two indicator bytes
    // make 30. The last case shows that other types are not aligned: the GUID fills 2 to 43 and
    // the memo starts right there at 43. Its 85 data bytes and 4 indicators make 89, rounded up to
    // 90.
    const std::vector<Case> cases = {
        {{{"s", dtString, 10}, {"w", dtWideString, 5}}, {0, 14}, {2, 16}, 28, 30},
        {{{"i", dtInt32}, {"r", dtWideStringByRef}}, {0, 4}, {0, 6}, 14, 16},
        {{}, {}, {}, 0, 0},
        {{{"b", dtBoolean}, {"g", dtGuid}, {"m", dtWideMemo}, {"d", dtDecimalBCD}},
         {0, 2, 43, 51},
         {0, 4, 43, 51},
         85,
         90},
    };
    for (const Case& c : cases) {
        auto d = Make(c.columns);
        // Offset is where the slot starts. DataOffset is 2 higher for types that store a length in
        // front of the value and equal to Offset for the others.
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            EXPECT_EQ(d->Fields()[static_cast<int>(i)]->Offset(), c.offsets[i]);
            EXPECT_EQ(d->Fields()[static_cast<int>(i)]->DataOffset(), c.dataOffsets[i]);
        }
        EXPECT_EQ(d->DataSize(), c.dataSize);
        EXPECT_EQ(d->RecordSize(), c.recordSize);
        EXPECT_EQ(d->CalcRecordSize(), 0);
    }
}

// The largest length, 65535, shows that sizes are computed wider than 16 bits: a wide string needs
// 2 + 65536 * 2 = 131074 bytes. A variable binary has a length prefix but no terminator, so it
// needs 65537 where a string needs 65538.
TEST(RecordLayout, SlotSizesOfEveryKindOfCode) {
    struct Case {
        uint16_t DataType;
        uint16_t Length;
        int32_t Size;
    };
    // Length-bearing codes, fixed ones, codes without a slot of their own (8 bytes) and
    // the two extension codes above the type table.
    const Case cases[] = {
        {dtString, 10, 13},
        {dtWideString, 5, 14},
        {dtVarBinary, 65535, 65537},
        {dtString, 65535, 65538},
        {dtWideString, 65535, 131074},
        {dtInt8, 0, 2},
        {dtDecimalBCD, 0, 34},
        {dtGuid, 0, 41},
        {dtVarBinaryByRef, 0, 10},
        {dtUnknown, 0, 8},
        {dtLastDataType + 1, 0, 8},
        {251, 0, 12},
        {252, 0, 16},
        {UINT16_MAX, 0, 8},
    };
    const auto d = Make({});
    for (const Case& c : cases)
        EXPECT_EQ(d->GetFieldDataSize(c.DataType, c.Length), c.Size) << c.DataType;
}

TEST(RecordLayout, CalculatedFieldsFollowTheRecord) {
    auto d =
        Make({{"a", dtInt32}, {"c1", dtInt16, 0, fdkCalculated}, {"c2", dtWideString, 1, fdkCalculated}});
    TFieldDesc* c1 = d->FieldByName("c1");
    TFieldDesc* c2 = d->FieldByName("c2");
    EXPECT_EQ(d->RecordSize(), 8); // 4 bytes + 3 indicators, even
    // Calculated fields are numbered on their own from 1, and that number selects their indicator
    // byte in the calculated part.
    EXPECT_EQ(c1->ActualFieldNo(), 1);
    EXPECT_EQ(c2->ActualFieldNo(), 2);
    // The calculated part starts where the 8-byte record ends, and offsets count from the start of
    // the whole buffer: c1 takes 8 to 10, and c2 follows with 2 + 2 * 2 = 6 bytes.
    EXPECT_EQ(c1->Offset(), 8);
    EXPECT_EQ(c2->Offset(), 10);
    EXPECT_EQ(d->CalcDataSize(), 2 + 6);
    // 8 data bytes plus one indicator for each of the two calculated fields.
    EXPECT_EQ(d->CalcRecordSize(), 10);

    // One buffer holds the record and its calculated part, 8 + 10 = 18 bytes.
    std::vector<uint8_t> rec(static_cast<size_t>(d->RecordSize() + d->CalcRecordSize()), 0);
    d->SetNull(c2, rec.data(), true);
    // The indicators of calculated fields follow the calculated data, so c2, the second of them,
    // is marked at byte 8 + 8 + 1 = 17. The value 1 means null.
    EXPECT_EQ(rec[static_cast<size_t>(d->RecordSize() + d->CalcDataSize() + 1)], 1);
}

// The traits follow the data type and change with each SetDataType. A by-reference binary is
// complex because its value lies outside the record, but it is not a BLOB, and it keeps a length
// in its slot.
TEST(FieldDesc, NewDescriptorAndTraits) {
    TFieldDesc f(DataClass());
    EXPECT_EQ(f.DataType(), dtUnknown);
    EXPECT_FALSE(f.IsBlob() || f.IsObject() || f.IsComplexType() || f.IsComplex() || f.HasValueLen());
    EXPECT_EQ(f.ActualFieldNo(), -1);
    EXPECT_TRUE(f.Included());
    f.SetDataType(dtMemo);
    EXPECT_TRUE(f.IsBlob() && f.IsComplexType() && f.IsComplex());
    f.SetDataType(dtVarBinaryByRef);
    EXPECT_TRUE(f.IsComplex() && f.HasValueLen() && !f.IsBlob());
}

namespace {
// A record-set class of a driver that stores dtXml as a BLOB.
class TXmlClass : public TDataClassFunctions {
public:
    // Adds one type to the base answer and passes all others on, so the ordinary BLOB types keep
    // their meaning.
    bool IsBlobDataType(uint16_t t) const override {
        return t == dtXml || TDataClassFunctions::IsBlobDataType(t);
    }
};
} // namespace

TEST(FieldDesc, AssignCopiesTheSourceClassTraits) {
    // The descriptor asks this object again when SetDataType is called, so it has to outlive the
    // descriptors; being static ensures that.
    static const TXmlClass xmlClass;
    TFieldDesc source(&xmlClass);
    source.SetName("x");
    source.SetDataType(dtXml);
    TFieldDesc target(DataClass());
    target.SetReadOnly(true);
    target.Assign(source);
    EXPECT_EQ(target.Name(), "x");
    // The target was built with the base class functions, and its own type never went through the
    // XML class. It can report a BLOB only because Assign takes the traits as the source had
    // worked them out.
    EXPECT_TRUE(target.IsBlob());
    EXPECT_TRUE(target.IsComplex());
    // The source was never marked read-only, so this shows that Assign does not clear a mark
    // already set on the target.
    EXPECT_TRUE(target.ReadOnly());
}

TEST(FieldDesc, ObjectTypeReferenceIsCountedOnce) {
    // The new object starts with one reference, which belongs to the test and is given up by the
    // Free at the end.
    auto* type = new TObjectType();
    {
        TFieldDesc f(DataClass());
        f.SetObjectType(type);
        // Setting the same type again must not add a reference: the count stays at 2, one for the
        // test and one for the descriptor.
        f.SetObjectType(type);
        EXPECT_EQ(type->RefCount(), 2);
        f.SetObjectType(nullptr);
        EXPECT_EQ(type->RefCount(), 1);
        f.SetObjectType(type);
    }
    // The descriptor went out of scope holding the type, so its destructor has to return that
    // reference.
    EXPECT_EQ(type->RefCount(), 1);
    TSharedObject::Free(type);
}

// ---- field list -----------------------------------------------------------------------

TEST(FieldList, DuplicateAndEmptyNamesBecomeUnique) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> expected;
    };
    // Names clash regardless of case, and the first holder keeps its name. Later ones take a
    // suffix from a counter kept per name: in the second case id would become id_1, but the fourth
    // column owns that name, so it gets id_2 and the next one ID_3. Empty names have no unsuffixed
    // form and start at _0.
    const std::vector<Case> cases = {
        {{"ID", "id", "ID"}, {"ID", "id_1", "ID_2"}},
        {{"ID", "id", "ID", "ID_1"}, {"ID", "id_2", "ID_3", "ID_1"}},
        {{"", ""}, {"_0", "_1"}},
        {{"A", "B"}, {"A", "B"}},
        {{"", "A", "a", "B", "b"}, {"_0", "A", "a_1", "B", "b_1"}},
        // Names beyond ASCII fold by the wider rules.
        {{"\xC3\x89", "\xC3\xA9", "\xC3\x89_1"}, {"\xC3\x89", "\xC3\xA9_2", "\xC3\x89_1"}},
    };
    for (const Case& c : cases) {
        std::vector<TColumn> cols;
        for (const auto& n : c.names)
            cols.push_back({n, dtInt32});
        auto d = Make(cols);
        EXPECT_EQ(Names(*d), c.expected);
    }
    auto plain = Make({{"A", dtInt32}, {"B", dtInt32}});
    EXPECT_FALSE(plain->Fields()[0]->DuplicateName());
    EXPECT_FALSE(plain->Fields()[1]->DuplicateName());
}

TEST(FieldList, AWideResultOfCollidingNamesGetsUniqueNamesInOnePass) {
    // c, c_0, c, c_1, ...: every candidate of a later "c" is taken by a column already
    // (65,534 such columns took minutes when each candidate was looked up one by one).
    std::vector<TColumn> cols;
    constexpr int Pairs = 3000;
    for (int i = 0; i < Pairs; ++i) {
        cols.push_back({"c", dtInt32});
        cols.push_back({"C_" + std::to_string(i), dtInt32});
    }
    // Names arrive as c, C_0, c, C_1 and so on up to C_2999. The second c finds c_1 to c_2999
    // taken, since case is ignored, and becomes c_3000. The search must carry on from there for
    // the next c instead of starting over.
    auto d = Make(cols);
    const std::vector<std::string> names = Names(*d);
    EXPECT_EQ(names[0], "c");
    // Folding before the insert makes two names that differ only in case count as one, so equal
    // sizes prove the names unique under the rule FindField uses.
    std::set<std::string> folded;
    for (const std::string& n : names)
        folded.insert(UpperCase(n));
    EXPECT_EQ(folded.size(), names.size());
    EXPECT_EQ(names[2], "c_" + std::to_string(Pairs));
}

TEST(FieldList, FindFieldByNameCaseAndNesting) {
    auto d = Make({{"A", dtInt32}});
    auto nested = d->CreateFieldDesc();
    nested->SetName("A");
    nested->SetActualName("P.A");
    // Both fields are now called A. The plain name has to find the top-level field, and the nested
    // one is reached by its full path P.A.
    nested->SetParentField(d->Fields()[0]);
    TFieldDesc* n = nested.get();
    d->Fields().Add(nested.release());
    EXPECT_EQ(d->FindField("a"), d->Fields()[0]);
    EXPECT_EQ(d->FindField("p.a"), n);
    // FindField answers an unknown name with null, while FieldByName raises an exception that
    // carries the name as the caller wrote it.
    EXPECT_EQ(d->FindField("zz"), nullptr);
    try {
        d->FieldByName("x");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "Exception");
        EXPECT_EQ(e.Message(), "Field x not found");
    }
}

TEST(FieldList, StructuredColumnsExpandIntoNestedFields) {
    auto* arrayType = new TObjectType();
    arrayType->SetDataType(dtArray);
    // Larger than the number of elements that get a descriptor: with 500 declared, the expansion
    // below yields 100 nested fields, or a single one when arrays expand as one.
    arrayType->SetSize(500);
    auto elem = std::make_unique<TAttribute>();
    elem->SetName("ELEMENT");
    elem->SetDataType(dtInt32);
    elem->SetSize(4);
    arrayType->AddAttribute(std::move(elem));

    auto* objType = new TObjectType();
    objType->SetDataType(dtObject);
    for (const char* name : {"Street", "City"}) {
        auto a = std::make_unique<TAttribute>();
        a->SetName(name);
        a->SetDataType(dtString);
        a->SetLength(20);
        objType->AddAttribute(std::move(a));
    }

    for (bool asOne : {false, true}) {
        auto d = TData::Create<TTestData>();
        d->SetExpandArraysAsOne(asOne);
        // Both descriptors are created as ordinary columns first; the callback then gives them
        // their types and children, still within InitFields.
        d->Columns = {{"Lines", dtArray}, {"Address", dtObject}};
        d->CreateExtra = [&](TTestData& self) {
            TFieldDesc* lines = self.Fields()[0];
            lines->SetObjectType(arrayType);
            self.CreateObjectFields(arrayType, lines);
            TFieldDesc* address = self.FieldByName("Address");
            // Set before the children are created, because they take the read-only mark from their
            // parent at that point. City is checked for it below.
            address->SetReadOnly(true);
            self.CreateObjectFields(objType, address);
        };
        d->InitFields();
        const int elements = asOne ? 1 : 100;
        // The list holds the two columns, then the array elements, then Street and City. With 100
        // elements that makes 104 fields: the last element is at index 101, and City is at index
        // 103 with field number 104.
        ASSERT_EQ(d->Fields().Count(), 2 + elements + 2);
        EXPECT_EQ(d->Fields()[2]->Name(), "[0]");
        EXPECT_EQ(d->Fields()[2]->ActualName(), "Lines[0]");
        EXPECT_EQ(d->Fields()[1 + elements]->Name(), "[" + std::to_string(elements - 1) + "]");
        TFieldDesc* city = d->Fields()[2 + elements + 1];
        EXPECT_EQ(city->Name(), "City");
        EXPECT_EQ(city->ActualName(), "Address.City");
        EXPECT_EQ(city->FieldNo(), 2 + elements + 2);
        EXPECT_TRUE(city->ReadOnly());
        // The path is given relative to the outermost field that is returned, so Address itself
        // does not appear in it.
        std::string path;
        EXPECT_EQ(d->GetChildFieldPath(city, path), d->FieldByName("Address"));
        EXPECT_EQ(path, "City");
        // Nested fields take no room in the record.
        EXPECT_EQ(d->DataSize(), 16);
        // A nested field without a structured value reads as null.
        // (Structured codes are not complex in the base, so the record starts undefined.)
        TRecord rec(*d, false);
        std::memset(rec.R, 0, static_cast<size_t>(d->RecordSize()));
        EXPECT_TRUE(d->GetNull(city, rec.R));
    }
    // Each data object dropped its references when it ended with its loop pass, so what goes here
    // are the two references the test has held since creating the types.
    TSharedObject::Free(arrayType);
    TSharedObject::Free(objType);
}

TEST(FieldList, InitFieldsNotifiesOnceAndKeepsFieldsWhenAsked) {
    // The counter outlives the record: its destructor clears the fields and notifies.
    int calls = 0;
    auto d = TData::Create<TTestData>();
    d->OnFieldsChanged = [&calls] { ++calls; };
    d->Describe({{"a", dtInt32}, {"m", dtMemo}});
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(d->HasBlobFields());
    // From here on InitFields leaves the descriptors alone. Clearing Columns proves it: a rebuild
    // would leave an empty list, but both fields are still there, and the listener is still told
    // once.
    d->SetCreateFieldsOnOpen(false);
    d->Columns.clear();
    d->InitFields();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(d->Fields().Count(), 2);
    d->ClearFields();
    EXPECT_EQ(calls, 3);
}

// ---- field values ---------------------------------------------------------------------

TEST(FieldValues, StringsAreCutInRecordButRefusedFromCallers) {
    auto d = Make({{"s", dtString, 5}, {"r", dtStringByRef, 5}, {"v", dtVarBinary, 3}});
    TRecord rec(*d);
    TFieldDesc* s = d->FieldByName("s");
    // This writes into the record without the caller checks: eight characters are cut to the five
    // the field holds, terminated, and the length 5 is put in front.
    d->PutDataToBuf(s, rec.B() + s->DataOffset(), rec.B() + s->Offset(), "abcdefgh", 8);
    EXPECT_EQ(std::memcmp(rec.B() + s->DataOffset(), "abcde\0", 6), 0);
    EXPECT_EQ(rec.B()[s->Offset()], 5);

    try {
        d->PutField(s, rec.R, "xyzxyzxy", 8);
        FAIL() << "a value longer than the field was accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Value for field s is too long: 8 given, at most 5 allowed");
    }
    EXPECT_EQ(std::memcmp(rec.B() + s->DataOffset(), "abcde", 5), 0); // nothing written
    // For a variable binary passed with length 0, the first two bytes give the length, low byte
    // first. Here they say 4, one more than the field allows.
    const uint8_t bin[] = {4, 0, 1, 2, 3, 4};
    EXPECT_THROW(d->PutField(d->FieldByName("v"), rec.R, bin, 0), Exception);
    EXPECT_THROW(d->PutField(d->FieldByName("r"), rec.R, "123456", 6), Exception);

    d->PutField(s, rec.R, "xyz", 3);
    char out[6];
    uint16_t len = 0;
    // Preset to the opposite of the expected answer, so the check fails if GetField leaves it
    // alone.
    bool blank = true;
    d->GetField(s, rec.R, out, len, false, blank);
    EXPECT_FALSE(blank);
    EXPECT_EQ(len, 3);
    EXPECT_STREQ(out, "xyz");
}

TEST(FieldValues, EmptyStringsAndTrimming) {
    auto d = Make({{"v", dtString, 10}, {"f", dtString, 10, fdkData, true}, {"w", dtWideStringByRef, 10}});
    TRecord rec(*d);
    TFieldDesc* v = d->FieldByName("v");
    TFieldDesc* f = d->FieldByName("f");
    d->PutField(v, rec.R, "", 0);
    EXPECT_FALSE(d->GetNull(v, rec.R));
    // The option takes effect when a value is put, so the same empty string that was stored as a
    // value above now becomes null.
    d->SetEmptyStringAsNull(true);
    d->PutField(v, rec.R, "", 0);
    EXPECT_TRUE(d->GetNull(v, rec.R));

    d->PutField(v, rec.R, "ab  ", 4);
    d->PutField(f, rec.R, "ab  ", 4);
    d->PutField(d->FieldByName("w"), rec.R, u"ab  ", 4);
    char out[11];
    char16_t wout[11];
    uint16_t len = 0;
    bool blank = false;
    // The values went in before any trimming was switched on, so it is GetField that trims. This
    // option touches only the column marked fixed; the two others keep their trailing blanks until
    // SetTrimVarChar.
    d->SetTrimFixedChar(true);
    d->GetField(v, rec.R, out, len, false, blank);
    EXPECT_EQ(len, 4);
    d->GetField(f, rec.R, out, len, false, blank);
    EXPECT_EQ(len, 2);
    d->SetTrimVarChar(true);
    d->GetField(v, rec.R, out, len, false, blank);
    EXPECT_EQ(len, 2);
    EXPECT_STREQ(out, "ab");
    d->GetField(d->FieldByName("w"), rec.R, wout, len, false, blank);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(std::u16string(wout), u"ab");
}

TEST(FieldValues, NumbersDatesAndBinary) {
    auto d = Make({{"u", dtUInt32},
                   {"f", dtSingle},
                   {"x", dtDouble},
                   {"t", dtTime},
                   {"dt", dtDateTime},
                   {"dd", dtDate},
                   {"fb", dtFixedBinary, 8},
                   {"vb", dtVarBinaryByRef, 10}});
    TRecord rec(*d);
    uint16_t len = 0;
    bool blank = false;

    const uint32_t u = 0xFFFFFFF0u;
    d->PutField(d->FieldByName("u"), rec.R, &u, 0);
    // The caller gives 4 bytes but receives 8. The value has its top bit set, so a sign-extended
    // read would return a different number.
    uint64_t u64 = 0;
    d->GetField(d->FieldByName("u"), rec.R, &u64, len, false, blank);
    EXPECT_EQ(u64, 0xFFFFFFF0ull);

    // Callers exchange single fields as doubles. One half is exact in both widths, so the
    // comparison can be exact.
    const double half = 0.5;
    d->PutField(d->FieldByName("f"), rec.R, &half, 0);
    double back = 0;
    d->GetField(d->FieldByName("f"), rec.R, &back, len, false, blank);
    EXPECT_EQ(back, 0.5);

    TFieldDesc* x = d->FieldByName("x");
    // With a scale, PutField rounds to that many decimals. The double nearest to 1.005 lies just
    // below it, so the result is 1.0 and not 1.01. The second put passes true as its last
    // argument, which skips the rounding.
    x->SetScale(2);
    const double v = 1.005;
    d->PutField(x, rec.R, &v, 0);
    d->GetField(x, rec.R, &back, len, false, blank);
    EXPECT_EQ(back, 1.0);
    d->PutField(x, rec.R, &v, 0, false, true);
    d->GetField(x, rec.R, &back, len, false, blank);
    EXPECT_EQ(back, 1.005);

    TFieldDesc* t = d->FieldByName("t");
    // Times cross the interface as milliseconds since midnight and are stored as a fraction of a
    // day: 3600000 / 86400000 = 1/24.
    const int32_t hour = 3600000;
    d->PutField(t, rec.R, &hour, 0);
    double stored = 0;
    std::memcpy(&stored, rec.B() + t->DataOffset(), 8);
    EXPECT_DOUBLE_EQ(stored, 1.0 / 24);
    int32_t hourBack = 0;
    d->GetField(t, rec.R, &hourBack, len, false, blank);
    EXPECT_EQ(hourBack, 3600000);

    const double msecs = (693594.0 + 2) * 86400000.0 + 43200000.0; // 1900-01-01 12:00
    d->PutField(d->FieldByName("dt"), rec.R, &msecs, 0);
    std::memcpy(&stored, rec.B() + d->FieldByName("dt")->DataOffset(), 8);
    // The caller's milliseconds are divided by 86400000 and 693594 days are taken off: 693596.5 -
    // 693594 = 2.5, that is day 2 at noon.
    EXPECT_DOUBLE_EQ(stored, 2.5);
    double msecsBack = 0;
    d->GetField(d->FieldByName("dt"), rec.R, &msecsBack, len, false, blank);
    EXPECT_EQ(msecsBack, msecs);
    const int32_t badDay = 0;
    EXPECT_THROW(d->PutField(d->FieldByName("dd"), rec.R, &badDay, 0), EConvertError);

    const uint8_t three[] = {1, 2, 3};
    d->PutField(d->FieldByName("fb"), rec.R, three, 3);
    uint8_t fb[8];
    // The filler shows that GetField clears the rest of the field itself: three bytes come back
    // with length 3, and the other five are overwritten with zeros.
    std::memset(fb, 0xEE, sizeof fb);
    d->GetField(d->FieldByName("fb"), rec.R, fb, len, false, blank);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(std::vector<uint8_t>(fb, fb + 8), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));

    const uint8_t vb[] = {2, 0, 9, 8};
    d->PutField(d->FieldByName("vb"), rec.R, vb, 0);
    // The value is returned with its 2-byte length in front, as it was passed in, so the buffer
    // needs 2 + 10 bytes and the data begins at index 2.
    uint8_t vout[12] = {};
    d->GetField(d->FieldByName("vb"), rec.R, vout, len, false, blank);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(vout[0], 2);
    EXPECT_EQ(vout[2], 9);
    EXPECT_EQ(vout[3], 8);
}

TEST(FieldValues, GuidTextNeverLeavesItsSlot) {
    // The slot holds 38 characters whatever length the column declares: a longer text
    // is refused from callers and cut in the record, never run into the next field.
    auto d = Make({{"g", dtGuid, 40}, {"i", dtInt32}});
    TRecord rec(*d);
    TFieldDesc* g = d->FieldByName("g");
    const int32_t marker = 0x11223344;
    // The integer starts right behind the 41-byte GUID slot, so even one byte written too far
    // would change it.
    d->PutField(d->FieldByName("i"), rec.R, &marker, 0);
    const std::string text = "{00000000-0000-0000-0000-000000000000}XY";
    try {
        d->PutField(g, rec.R, text.data(), static_cast<uint16_t>(text.size()));
        FAIL() << "a GUID text longer than its slot was accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Value for field g is too long: 40 given, at most 38 allowed");
    }
    d->PutDataToBuf(g, rec.B() + g->DataOffset(), rec.B() + g->Offset(), text.data(),
                    static_cast<uint16_t>(text.size()));
    int32_t back = 0;
    uint16_t len = 0;
    bool blank = false;
    d->GetField(d->FieldByName("i"), rec.R, &back, len, false, blank);
    EXPECT_EQ(back, marker);
    d->PutField(g, rec.R, text.data(), 38);
    char out[64] = {};
    d->GetField(g, rec.R, out, len, false, blank);
    EXPECT_EQ(len, 38);
    EXPECT_EQ(std::string(out), text.substr(0, 38));
}

TEST(FieldValues, NullsAndHandles) {
    auto d = Make({{"b", dtBlob}, {"r", dtStringByRef, 10}, {"var", dtVariant}});
    TRecord rec(*d);
    uint16_t len = 0;
    bool blank = false;
    EXPECT_TRUE(d->GetNull(d->FieldByName("r"), rec.R));
    // A caller may ask only whether the field is null, without a buffer. With a buffer, as below,
    // a null value leaves its content as it was.
    d->GetField(d->FieldByName("r"), rec.R, nullptr, len, false, blank);
    EXPECT_TRUE(blank);

    TObjectHandle handle = 0;
    d->GetField(d->FieldByName("b"), rec.R, &handle, len, false, blank);
    EXPECT_TRUE(blank);
    EXPECT_NE(handle, 0); // a null BLOB still hands out its object

    char text[11] = "untouched";
    d->GetField(d->FieldByName("r"), rec.R, text, len, false, blank);
    EXPECT_STREQ(text, "untouched");

    // The indicator says null but the BLOB holds data: the field reads as not null.
    TBlob* blob = d->GetBlob(d->FieldByName("b"), rec.R);
    blob->SetAsAnsiString("data");
    EXPECT_FALSE(d->GetNull(d->FieldByName("b"), rec.R));
    // Reading the null state also brings the indicator into line with the blob: the byte of this
    // first field, right after the data, is now 0.
    EXPECT_EQ(rec.B()[d->DataSize()], 0);

    // A variant field takes the address of a Variant object, not of the number inside it, and
    // GetField fills one in the same way.
    const Variant value(int32_t(42));
    d->PutField(d->FieldByName("var"), rec.R, &value, 0);
    Variant out;
    d->GetField(d->FieldByName("var"), rec.R, &out, len, false, blank);
    EXPECT_EQ(out.AsInteger(), 42);
}

TEST(FieldValues, RoundDouble) {
    struct Case {
        int scale;
        double value, expected;
    };
    // Scale 0 means no rounding at all, not rounding to whole numbers. Halves go away from zero:
    // 0.125 becomes 0.13, where rounding to even would give 0.12. The last value comes back
    // unchanged; multiplied by 100 it would pass the range in which a double can hold its half.
    const Case cases[] = {
        {2, 1.005, 1.0},
        {2, 2.5, 2.5},
        {0, 1.23456, 1.23456},
        {2, -1.006, -1.01},
        {2, 0.125, 0.13},
        {1, 0.0, 0.0},
        {2, std::ldexp(1.0, 51) + 0.5, std::ldexp(1.0, 51) + 0.5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RoundDouble(c.scale, c.value), c.expected) << c.scale << " " << c.value;
}

TEST(FieldValues, LineBreakExpansionStaysInsideTheBuffer) {
    struct Case {
        std::string source;
        int32_t destLen;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a\nb", 10, "a\r\nb"}, {"a\r\nb", 10, "a\r\nb"},
        {"ab\n", 3, "ab"}, // the pair does not fit whole: left out
        {"ab\n", 4, "ab\r\n"},  {std::string("a\0b", 3), 10, "a"},
    };
    for (const Case& c : cases) {
        // The limit does not count the terminator, so the buffer needs one more element. For
        // "ab\n" with limit 3 the text would become four characters; the function stops after
        // "ab", returns 2 and terminates there.
        std::vector<char> dest(static_cast<size_t>(c.destLen) + 1, 'Z');
        const int32_t n = CopyExpandLineBreaks(c.source.data(), static_cast<int32_t>(c.source.size()),
                                               dest.data(), c.destLen);
        EXPECT_EQ(std::string(dest.data(), static_cast<size_t>(n)), c.expected);
        EXPECT_EQ(dest[static_cast<size_t>(n)], 0);
    }
    std::u16string wdest(4, u'Z');
    const int32_t n = CopyExpandLineBreaksWide(u"ab\n", 3, wdest.data(), 3);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(wdest[2], 0);
    // Nothing behind the terminator is touched; the function does not pad the buffer.
    EXPECT_EQ(wdest[3], u'Z');
}

// ---- out-of-record values and BLOB fields ---------------------------------------------

TEST(ComplexFields, NewRecordHoldsACachedUnicodeBlob) {
    auto d = Make({{"m", dtWideMemo}});
    TRecord rec(*d);
    TFieldDesc* m = d->FieldByName("m");
    EXPECT_TRUE(d->GetNull(m, rec.R));
    TBlob* blob = d->GetBlob(m, rec.R);
    // TRecord created the blob together with the record, so a null field already has an object to
    // write to. Unicode follows from the wide memo type, and rollback is on so that an edit can be
    // cancelled.
    EXPECT_STREQ(blob->ClassName(), "TCompressedBlob");
    EXPECT_TRUE(blob->IsUnicode());
    EXPECT_TRUE(blob->RollbackEnabled());
    EXPECT_EQ(d->GetBlobSize(m, rec.R), 0);
}

TEST(ComplexFields, CopiesCountHoldersAndStayIndependent) {
    auto d = Make({{"m", dtMemo}, {"r", dtStringByRef, 10}, {"var", dtVariant}});
    TRecord first(*d);
    TFieldDesc* r = d->FieldByName("r");
    d->PutField(r, first.R, "hello", 5);
    d->GetBlob(d->FieldByName("m"), first.R)->SetAsAnsiString("blob");

    {
        std::vector<uint8_t> copy(first.B(), first.B() + d->RecordSize());
        // The byte copy has duplicated the pointers, so the copy must be counted as a second
        // holder before it releases anything; otherwise its release would free values the first
        // record still uses.
        d->AddRefComplexFields(copy.data(), true);
        void* buf = nullptr;
        std::memcpy(&buf, first.B() + r->DataOffset(), 8);
        // The mark went up with the second holder; it drops to 101 once the copy has let go and
        // only the first record remains.
        EXPECT_EQ(TStringHeap::BufMark(buf), 102);
        // Two holders: the copy's release keeps the pointer.
        d->FreeComplexField(copy.data(), r);
        void* after = nullptr;
        std::memcpy(&after, copy.data() + r->DataOffset(), 8);
        EXPECT_EQ(after, buf);
        EXPECT_EQ(TStringHeap::BufMark(buf), 101);
        // The copy is a plain vector with no guard, so its other out-of-record values have to be
        // released by hand as well.
        d->FreeComplexField(copy.data(), d->FieldByName("m"));
        d->FreeComplexField(copy.data(), d->FieldByName("var"));
    }
    char out[11];
    uint16_t len = 0;
    bool blank = false;
    d->GetField(r, first.R, out, len, false, blank);
    EXPECT_STREQ(out, "hello");
    EXPECT_EQ(d->GetBlob(d->FieldByName("m"), first.R)->GetAsAnsiString(), "blob");

    // An independent copy of a nil heap string.
    auto nil = Make({{"r", dtStringByRef, 10}});
    TRecord a(*nil), b(*nil);
    // The slot is still nil, so nothing is lost by filling it. The pattern shows that the copy
    // writes both length and pointer, and that pointer must be valid again because the destructor
    // of b will free it.
    std::memset(b.B(), 0x55, static_cast<size_t>(nil->DataSize()));
    nil->CopyComplexField(a.R, b.R, nil->FieldByName("r"));
    EXPECT_EQ(b.B()[0], 0);
    EXPECT_EQ(b.B()[1], 0);
    void* p = reinterpret_cast<void*>(1);
    std::memcpy(&p, b.B() + 2, 8);
    EXPECT_EQ(p, nullptr);
}

TEST(ComplexFields, PostCommitsAndCancelRestoresBlobs) {
    auto d = Make({{"m", dtMemo}});
    TFieldDesc* m = d->FieldByName("m");
    TRecord edit(*d);
    d->WriteBlob(m, edit.R, 0, 3, "one");
    // Makes "one" the state that a rollback returns to. Without it the later cancel would undo
    // this first write too.
    d->GetBlob(m, edit.R)->Commit();
    d->UpdateRecord(edit.R); // the stored record shares the blob
    d->AddRefComplexFields(d->Stored(), true);

    d->WriteBlob(m, edit.R, 0, 3, "two");
    // Both records point to the same blob, so rolling back the edited record is visible through
    // the stored one.
    d->CancelRecord(edit.R);
    EXPECT_EQ(d->GetBlob(m, d->Stored())->GetAsAnsiString(), "one");

    d->WriteBlob(m, edit.R, 0, 3, "six");
    d->PostRecord(edit.R);
    TBlob* blob = d->GetBlob(m, d->Stored());
    EXPECT_EQ(blob->GetAsAnsiString(), "six");
    // Posting commits the blob, so there is nothing left to go back to, and the flag that marks a
    // post in progress has been taken down again.
    EXPECT_FALSE(blob->CanRollback());
    EXPECT_FALSE(d->InPostRecord());
    // Gives back the stored record's share; the destructor of the data frees just the bytes.
    d->FreeComplexFields(d->Stored(), true);
}

TEST(BlobFields, ReadsAcrossWidthsAndRefusesOtherFields) {
    auto d = Make({{"w", dtWideMemo}, {"a", dtMemo}, {"i", dtInt32}});
    TRecord rec(*d);
    d->GetBlob(d->FieldByName("w"), rec.R)->SetAsWideString(u"abc");
    char out[8] = {};
    // Length 0 asks for the whole value. The UTF-16 text is converted for the narrow buffer, so
    // the count is 3 bytes, while the size query below reports 3 or 6 depending on whether its
    // last argument asks for the wide form.
    EXPECT_EQ(d->ReadBlob(d->FieldByName("w"), rec.R, 0, 0, out), 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(d->GetBlobSize(d->FieldByName("w"), rec.R, false, false), 3);
    EXPECT_EQ(d->GetBlobSize(d->FieldByName("w"), rec.R, false, true), 6);

    // Two characters asked for, four UTF-8 bytes available: only what fits the
    // caller's two bytes is copied, and no character is split.
    d->GetBlob(d->FieldByName("w"), rec.R)->SetAsWideString(u"\u00e9\u00e9x");
    std::vector<char> two(2);
    EXPECT_EQ(d->ReadBlob(d->FieldByName("w"), rec.R, 0, 2, two.data()), 2);
    EXPECT_EQ(std::string(two.data(), 2), "\xc3\xa9");
    std::vector<char> three(3);
    // Three bytes have room for the first two-byte character and half of the second, so the result
    // is still 2.
    EXPECT_EQ(d->ReadBlob(d->FieldByName("w"), rec.R, 0, 3, three.data()), 2);

    d->GetBlob(d->FieldByName("a"), rec.R)->SetAsAnsiString("xy");
    char16_t wout[4] = {};
    // Here the narrow text is widened for the caller, and the result counts bytes: two characters
    // give 4.
    EXPECT_EQ(d->ReadBlob(d->FieldByName("a"), rec.R, 0, 0, wout, false, true), 4);
    EXPECT_EQ(std::u16string(wout), u"xy");

    try {
        d->GetBlob(d->FieldByName("i"), rec.R);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Field is not BLOB");
    }
    EXPECT_EQ(d->TruncateBlob(d->FieldByName("a"), rec.R, 0), 0);
    EXPECT_TRUE(d->GetNull(d->FieldByName("a"), rec.R));
}

TEST(BlobFields, MissingBlobObjectIsAnInternalError) {
    auto d = Make({{"i", dtInt32}, {"m", dtMemo}});
    // Without the complex step the memo's slot has no blob object, which is the state GetBlob must
    // report instead of returning null.
    TRecord rec(*d, false);
    try {
        d->GetBlob(d->FieldByName("m"), rec.R);
        FAIL();
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), "Object for field m (1) = nil");
    }
}

// ---- bookmarks, lifecycle and clones --------------------------------------------------

TEST(DataLifecycle, BookmarksCompareWithNilsAtTheEnds) {
    auto d = Make({});
    TRecBookmark a, b;
    a.Order = 1;
    b.Order = 2;
    // Two real bookmarks compare by Order, and a null one counts as greater than a real one. A
    // bookmark that was only default-constructed is as invalid as a null pointer.
    EXPECT_EQ(d->CompareBookmarks(nullptr, &b), 1);
    EXPECT_EQ(d->CompareBookmarks(&b, nullptr), -1);
    EXPECT_EQ(d->CompareBookmarks(nullptr, nullptr), 0);
    EXPECT_EQ(d->CompareBookmarks(&a, &b), -1);
    EXPECT_FALSE(d->BookmarkValid(nullptr));
    TRecBookmark none;
    EXPECT_FALSE(d->BookmarkValid(&none));
}

TEST(DataLifecycle, ClonesShareStorageAndCloseWithTheSource) {
    auto source = Make({{"a", dtInt32}});
    source->Prepare();
    source->Open();
    auto clone = TData::Create<TTestData>();
    clone->SetSourceData(source.get());
    // The addresses are compared: a clone uses the source's own field list, not a copy with equal
    // content.
    EXPECT_EQ(&clone->Fields(), &source->Fields());
    clone->Open();
    int closed = 0;
    clone->OnSourceClose = [&closed] { ++closed; };
    source->Close();
    EXPECT_EQ(closed, 1);
    // The callback refers to a counter that is destroyed before the clone is, so it is removed
    // before any later close could call it.
    clone->OnSourceClose = nullptr;
    clone->Close();
    // Closing cuts the link: the clone falls back to an empty list of its own, and the source
    // keeps its field.
    EXPECT_FALSE(clone->HasSourceData());
    EXPECT_EQ(source->Fields().Count(), 1);
    EXPECT_EQ(clone->Fields().Count(), 0);
}

TEST(DataLifecycle, CloneOutlivesItsSource) {
    auto source = Make({{"a", dtInt32}, {"s", dtString, 10}});
    source->Prepare();
    auto clone = TData::Create<TTestData>();
    clone->SetSourceData(source.get());
    ASSERT_EQ(source->CloneCount(), 1);
    source.reset();
    // The fields and the string heap stay for the clone, which no longer has a source.
    EXPECT_FALSE(clone->HasSourceData());
    ASSERT_EQ(clone->Fields().Count(), 2);
    EXPECT_EQ(clone->FieldByName("s")->Name(), "s");
    void* text = clone->StringHeap().AllocStr("kept", 4);
    EXPECT_EQ(std::memcmp(text, "kept", 4), 0);
    clone->StringHeap().DisposeBuf(text);
    // With the source gone there is nothing to follow, and the call has to cope with that.
    clone->SyncWithSource();
    clone.reset();
}

TEST(DataLifecycle, HandOverDetachesEarlierClones) {
    auto d = Make({{"a", dtInt32}});
    d->Prepare();
    auto early = TData::Create<TTestData>();
    early->SetSourceData(d.get());
    auto heir = TData::Create<TTestData>();
    // The storage moves to the heir while another object still uses it. The early clone stays on
    // that storage but is counted by neither object afterwards.
    d->HandOverStorage(heir.get());
    // The early clone shares the heir's storage and is nobody's clone any more.
    EXPECT_EQ(&early->Fields(), &heir->Fields());
    EXPECT_FALSE(early->HasSourceData());
    EXPECT_EQ(d->CloneCount(), 0);
    EXPECT_EQ(heir->CloneCount(), 0);
    d.reset();
    heir.reset();
    // Both the former and the new owner are gone, so the early clone alone keeps the shared field
    // list alive.
    EXPECT_EQ(early->Fields().Count(), 1);
}

// Clones come and go on several threads while the source reads its clone list.
TEST(DataLifecycle, ClonesAttachAndDetachFromManyThreads) {
    auto source = Make({{"a", dtInt32}});
    source->Prepare();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&source] {
            for (int i = 0; i < 200; ++i) {
                auto clone = TData::Create<TTestData>();
                clone->SetSourceData(source.get());
                auto second = TData::Create<TTestData>();
                // A clone of a clone, so the links form a chain. Even passes destroy the middle
                // object first and leave the second without its source; odd passes release from
                // the far end.
                second->SetSourceData(clone.get());
                EXPECT_EQ(second->Fields().Count(), 1);
                if (i % 2 == 0)
                    clone.reset(); // the source of `second` goes first
                second.reset();
            }
        });
    for (int i = 0; i < 2000; ++i) {
        // The lock comes back already entered and may be null, so it is left only when there is
        // one.
        if (TCriticalSection* lock = source->LockClones())
            lock->Leave();
        // Each of the four threads holds at most one direct clone of the source at a time.
        EXPECT_LE(source->CloneCount(), 4);
    }
    // The threads use the source by reference, so they must end before it goes and before the
    // final count is taken.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(source->CloneCount(), 0);
}

TEST(DataLifecycle, AbstractRecordOperationsRaise) {
    class TBare : public TData {
    public:
        TBare() = default;
    };
    auto d = TData::Create<TBare>();
    uint8_t rec[4];
    EXPECT_THROW(d->GetRecord(rec), EAbstractError);
    // Other code may have advanced the counter already, so only the step between two calls is
    // checked.
    const int32_t first = NextRefreshIteration();
    EXPECT_EQ(NextRefreshIteration(), first + 1);
}

TEST(FieldValues, LineBreaksExpandOnReadWhenTheRecordSetAsks) {
    // The wide field sits at an odd offset: values are read without alignment.
    auto d = Make({{"c", dtString, 1}, {"s", dtString, 6}, {"w", dtWideStringByRef, 6}});
    // The put stores five characters as given; the expansion happens in GetField. There "a\nb\nc"
    // would grow to seven characters, one more than the field's six.
    d->ConvertEOL = true;
    TRecord rec(*d);
    d->PutField(d->FieldByName("s"), rec.R, "a\nb\nc", 5);
    d->PutField(d->FieldByName("w"), rec.R, u"a\nb\nc", 5);
    char out[7];
    char16_t wout[7];
    uint16_t len = 0;
    bool blank = false;
    d->GetField(d->FieldByName("s"), rec.R, out, len, false, blank);
    EXPECT_EQ(std::string(out, len), "a\r\nb\r\n"); // the last "c" does not fit in 6
    d->GetField(d->FieldByName("w"), rec.R, wout, len, false, blank);
    EXPECT_EQ(std::u16string(wout, len), u"a\r\nb\r\n");
    EXPECT_EQ(wout[len], 0);
}

TEST(FieldValues, MappedDataOfTheBaseIsTheRecordItself) {
    auto d = Make({{"i", dtInt32}, {"r", dtStringByRef, 4}});
    TRecord rec(*d);
    uint16_t len = 0, type = 0;
    bool parent = true, fixed = true, blank = false, native = false;
    // A null field has no data to point to, so the result is null. It also leaves blank set to
    // true, which makes the check after the second call meaningful.
    EXPECT_EQ(d->GetMappedFieldData(rec.R, d->FieldByName("r"), len, type, parent, fixed, blank, native),
              nullptr);
    EXPECT_TRUE(blank);
    const int32_t v = 7;
    d->PutField(d->FieldByName("i"), rec.R, &v, 0);
    void* p = d->GetMappedFieldData(rec.R, d->FieldByName("i"), len, type, parent, fixed, blank, native);
    // The result points into the record buffer itself, so it is valid only as long as that buffer
    // is.
    EXPECT_EQ(p, rec.B() + d->FieldByName("i")->DataOffset());
    EXPECT_EQ(type, dtInt32);
    EXPECT_FALSE(parent || fixed || blank);
    EXPECT_TRUE(native);
    EXPECT_TRUE(d->HasFieldsOfTypes({dtStringByRef}));
    // A code far above the type table has to be accepted and simply match no field.
    EXPECT_FALSE(d->HasFieldsOfTypes({dtBlob, 300}));
}

TEST(DataLifecycle, EventsCachedModeAndHandOver) {
    auto d = Make({{"a", dtInt32}});
    std::vector<std::string> fired;
    d->OnAppend = [&] { fired.push_back("append"); };
    d->OnDelete = [&] { fired.push_back("delete"); };
    d->OnUpdate = [&] { fired.push_back("update"); };
    // The handler reports its outcome through the action reference; the caller starts with urNone
    // and reads urApplied afterwards. The kind is logged as a number, and ukDelete shows up as 2.
    d->OnApplyRecord = [&](TUpdateRecKind kind, TUpdateRecAction& action, bool) {
        fired.push_back("apply" + std::to_string(kind));
        action = urApplied;
    };
    d->InternalAppend(nullptr);
    d->InternalDelete();
    d->InternalUpdate(nullptr);
    TUpdateRecAction action = urNone;
    d->DoApplyRecord(ukDelete, action, true);
    EXPECT_EQ(fired, (std::vector<std::string>{"append", "delete", "update", "apply2"}));
    EXPECT_EQ(action, urApplied);

    d->SetCachedUpdates(true);
    EXPECT_TRUE(d->CachedUpdates());
    // In cached mode deleted records are kept out of view, while unmodified, updated and appended
    // ones pass the filter.
    EXPECT_EQ(d->FilterItemTypes(), TItemTypes({isUnmodified, isUpdated, isAppended}));
    EXPECT_FALSE(d->FilterItemTypes().Has(isDeleted));

    auto heir = TData::Create<TTestData>();
    // Taken before the hand-over, so that the next check can show the very same list has moved to
    // the heir while the old owner is left with an empty one.
    TFieldDescs* fields = &d->Fields();
    d->HandOverStorage(heir.get());
    EXPECT_EQ(&heir->Fields(), fields);
    EXPECT_FALSE(heir->HasSourceData());
    EXPECT_EQ(d->Fields().Count(), 0);
}
