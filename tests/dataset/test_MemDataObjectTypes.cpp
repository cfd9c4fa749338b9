// Attribute paths inside structured types: named steps, element steps, case, the
// failures, the chain's text and its ownership.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dataset/MemDataObjectTypes.h"
#include "datatypes/QvDataTypeMap.h"

namespace tessaly {
namespace {

// Releases the creator's reference on the way out of a test.
struct TTypeHolder {
    // A new type starts with one reference, the creator's, and the holder owns it.
    TObjectType* Type = new TObjectType();
    ~TTypeHolder() { TSharedObject::Free(Type); }
};

// The type takes ownership of the attribute; the pointer returned is only for looking at it and
// must not be deleted.
TAttribute* AddAttr(TObjectType* type, const std::string& name, uint16_t dataType,
                    TObjectType* objectType = nullptr) {
    auto attribute = std::make_unique<TAttribute>();
    attribute->SetName(name);
    attribute->SetDataType(dataType);
    attribute->SetObjectType(objectType);
    return type->AddAttribute(std::move(attribute));
}

// ADDRESS (object) -> STREET, LINES (array of LINE objects: CITY, ZIP), plus NOTE
// (a plain string); the array type on its own is returned too.
class AttributePaths : public testing::Test {
protected:
    void SetUp() override {
        Line.Type->SetName("LINE");
        AddAttr(Line.Type, "CITY", dtString);
        AddAttr(Line.Type, "ZIP", dtString);
        Lines.Type->SetName("LINES_T");
        Lines.Type->SetDataType(dtArray);
        // An array type has this single attribute, which stands for the element at whatever index
        // a path gives.
        AddAttr(Lines.Type, "ELEMENT", dtObject, Line.Type);
        Root.Type->SetName("ADDRESS_T");
        AddAttr(Root.Type, "STREET", dtString);
        AddAttr(Root.Type, "LINES", dtArray, Lines.Type);
        AddAttr(Root.Type, "NOTE", dtString);
    }
    // Members are destroyed in reverse order, so Root lets go before Lines, and Lines before Line.
    TTypeHolder Line, Lines, Root;
};

TEST_F(AttributePaths, NamedAndElementStepsResolveInTheNestedTypes) {
    // The path gives three links, LINES, ELEMENT with index 2 and CITY, and the last is returned.
    // It owns the whole chain, so the plain pointers taken from it below are good only while it
    // lives.
    std::unique_ptr<TAttributeChain> last = Root.Type->GetAttributeChain("Lines[2].City");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Attribute()->Name(), "CITY");
    // -1 marks a step made by name rather than by index.
    EXPECT_EQ(last->Index(), -1);
    TAttributeChain* element = last->Prev();
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->Attribute()->Name(), "ELEMENT");
    EXPECT_EQ(element->Attribute(), Lines.Type->GetAttributes(0));
    EXPECT_EQ(element->Index(), 2);
    ASSERT_NE(element->Prev(), nullptr);
    EXPECT_EQ(element->Prev()->Attribute()->Name(), "LINES");
    EXPECT_EQ(element->Prev()->Prev(), nullptr);
    // The text runs from the link asked to the end of the chain, which is why the element link
    // gives only "[2].CITY". Names appear as the types spell them, not as the path was typed.
    EXPECT_EQ(last->First()->AsString(), "LINES[2].CITY");
    EXPECT_EQ(element->AsString(), "[2].CITY");
}

TEST_F(AttributePaths, ResolvesOrFailsAsTheTableSays) {
    struct TCase {
        const char* Path;
        const char* Found; // null: the path does not resolve
    };
    // Spaces before a name are ignored, at the start and after a dot. An index on a type that is
    // not an array, a step below a plain string, an index that is not a number, an unclosed
    // bracket and an empty path all give null, without an exception.
    const TCase cases[] = {
        {"city", "CITY"},     {"  Zip", "ZIP"},     {"[3]", nullptr},         {"NOTE.X", nullptr},
        {"STREET", "STREET"}, {"LINES", "LINES"},   {"LINES[1]", "ELEMENT"},  {"LINES[x].CITY", nullptr},
        {"LINES[2", nullptr}, {"MISSING", nullptr}, {"LINES[1]. zip", "ZIP"}, {"", nullptr},
    };
    for (const TCase& c : cases) {
        // CITY and ZIP live in the line type, the rest in the address type.
        const std::string path = c.Path;
        TObjectType* type = (path == "city" || path == "  Zip") ? Line.Type : Root.Type;
        TAttribute* found = type->FindAttribute(path);
        if (c.Found == nullptr)
            EXPECT_EQ(found, nullptr) << path;
        else
            EXPECT_TRUE(found != nullptr && found->Name() == c.Found) << path;
    }
}

TEST_F(AttributePaths, ElementOfAnArrayTypeAlone) {
    std::unique_ptr<TAttributeChain> last = Lines.Type->GetAttributeChain("[3]");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Attribute()->Name(), "ELEMENT");
    EXPECT_EQ(last->Index(), 3);
    EXPECT_EQ(last->AsString(), "[3]");
    EXPECT_FALSE(Lines.Type->GetAttributeChain("[x]"));
    // An index too large for 32 bits fails like one that is not a number, instead of wrapping
    // round to another element.
    EXPECT_FALSE(Lines.Type->GetAttributeChain("[99999999999]"));
}

TEST_F(AttributePaths, DottedPathThroughAPlainAttributeFails) {
    EXPECT_EQ(Root.Type->FindAttribute("NOTE.CITY"), nullptr);
    // LINES does exist in the address type, but a step after the dot is looked up only in the type
    // of the attribute before it, and STREET has none.
    EXPECT_EQ(Root.Type->FindAttribute("STREET.LINES"), nullptr);
}

TEST_F(AttributePaths, ByNameRaisesForAMissingPath) {
    EXPECT_EQ(Root.Type->AttributeByName("lines")->Name(), "LINES");
    try {
        Root.Type->AttributeByName("Lines[2].Town");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // The message repeats the path as the caller typed it, although Lines[2] resolves and only
        // Town is missing.
        EXPECT_STREQ(e.what(), "Attribute Lines[2].Town not found");
    }
    EXPECT_THROW(Root.Type->AttributeChainByName("NOTE.X"), Exception);
}

TEST_F(AttributePaths, ChainByNameHandsOverTheFirstLink) {
    // This call returns the first link, while GetAttributeChain returns the last; callers walk
    // with Next here and with Prev there.
    std::unique_ptr<TAttributeChain> first = Root.Type->AttributeChainByName("lines[2].city");
    EXPECT_EQ(first->Prev(), nullptr);
    EXPECT_EQ(first->AsString(), "LINES[2].CITY");
    EXPECT_EQ(first->Last()->Attribute()->Name(), "CITY");
}

// Run under AddressSanitizer: a leak or a double free of any link shows there.
TEST_F(AttributePaths, FreeingAnyLinkFreesTheWholeChain) {
    // Picks 0, 1 and 2 stand for the three links of the path, so the chain is freed once from each
    // end and once from the middle.
    for (int pick = 0; pick < 3; ++pick) {
        // The unique_ptr has to give up its link, or it would delete the chain a second time after
        // the delete below.
        TAttributeChain* first = Root.Type->AttributeChainByName("LINES[2].CITY").release();
        TAttributeChain* link = first;
        for (int i = 0; i < pick; ++i)
            link = link->Next();
        delete link;
    }
}

TEST(DBObject, BaseReportsEveryAttributeNullAndBlank) {
    TDBObject* object = new TDBObject();
    // The starting values differ from the expected results, so a call that set nothing would be
    // noticed. The pointer is only compared, never followed. The length keeps its 7, which shows
    // that it is left alone for a blank value.
    void* value = reinterpret_cast<void*>(1);
    uint16_t len = 7;
    bool isBlank = false;
    bool nativeBuffer = false;
    object->GetAttributeValue("ANY", value, len, isBlank, nativeBuffer);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(len, 7);
    EXPECT_TRUE(isBlank);
    EXPECT_TRUE(nativeBuffer);
    EXPECT_TRUE(object->GetAttrIsNull("ANY"));
    TSharedObject::Free(object);
}

} // namespace
} // namespace tessaly
