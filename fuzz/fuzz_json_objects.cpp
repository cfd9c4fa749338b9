// Outside JSON into objects: the text front end (ToObject into the test target, ToList
// of test nodes), the value-tree front end over the tree the text reads to, and
// JSONValueToVariant of that tree for every type code of its table. Nothing may crash
// or leak, and only the exception classes of the conversions, the reader and the
// deserializers may escape.

#include <cstring>

#include "FuzzUtil.h"
#include "tests/json/JsonObjectsTestUtil.h"
#include "json/HxJson.h"
#include "json/HxJsonSerializator.h"
#include "json/JsonUnits.h"

using namespace tessaly;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RegisterJsonUnits();
    StartUnits();
    testutil::RegisterTestClasses();
    return 0;
}

namespace {

void Allowed(const Exception& e) {
    static const char* const classes[] = {"JSONException", "ArgumentException", "EConvertError",
                                          "EPropertyConvertError", "InvalidDataException",
                                          // The lexer's own error for a byte it cannot place.
                                          "Exception"};
    for (const char* name : classes)
        if (std::strcmp(e.ClassName(), name) == 0)
            return;
    std::fprintf(stderr, "%s: %s\n", e.ClassName(), e.what());
    fuzz::Broken("only the named exception classes escape");
}

template <class F> void Guarded(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        Allowed(e);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const TClassInfo* target = ClassInfoOf<testutil::TTestTarget>();
    const TClassInfo* node = ClassInfoOf<testutil::TTestNode>();
    TTextToObjectDeserializer textReader;
    Guarded([&] { textReader.ToObject(text, target); });
    Guarded([&] {
        auto list = textReader.ToList(text, node);
        TObjectSerializer serializer;
        serializer.ListToJSON(list.get());
    });

    TQvJSONValuePtr tree;
    Guarded([&] {
        TJSONDeserializer reader;
        tree = reader.FromText(text);
    });
    if (tree == nullptr)
        return 0;
    TJSONToObjectDeserializer treeReader;
    Guarded([&] { treeReader.ToObject(tree.get(), target); });
    static const TVarType types[] = {varEmpty,    varNull,     varSmallint, varInteger,  varSingle,
                                     varDouble,   varCurrency, varDate,     varOleStr,   varBoolean,
                                     varShortInt, varByte,     varWord,     varLongWord, varInt64,
                                     varUInt64,   varString,   varUString,  varByRef};
    for (TVarType type : types)
        Guarded([&] {
            Variant v;
            treeReader.JSONValueToVariant(v, tree.get(), type, node);
            // An object value belongs to whoever holds the Variant.
            if (v.VType() == varByRef)
                delete static_cast<TObject*>(v.RawRef());
        });
    return 0;
}
