// The object serializer against Python's json module: run by
// tests/json/json_objects_python_oracle.py, which hands over property assignments for
// seeded random records and judges the texts written. The records are built through
// the property reflection, by each property's kind. Without its files the test does
// nothing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "JsonObjectsTestUtil.h"
#include "JsonTestUtil.h"
#include "runtime/RtlDateTime.h"
#include "json/HxJsonSerializator.h"

namespace tessaly {
namespace {

using namespace testutil;

// Replays records described as text through the serializer, for an outside script to judge. In the
// first test each input line is a property name, a tab and a value, and "--" ends a record;
// SetValue converts the value by the property's kind, using small decoders for lists, hex strings
// and dates. The second test goes the other way: JSON texts cut from a file at NUL bytes are read
// by two deserializers and written again. Both tests end every output with a NUL, so output order
// and number must stay in step with the input.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// A lone "-" stands for the empty string, because an empty word would vanish when Words splits a
// list. Otherwise two digits make one byte, so "4a6b" gives "Jk".
std::string FromHex(const std::string& hex) {
    if (hex == "-")
        return std::string();
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TDateTime DateOfParts(const std::string& text) {
    std::istringstream in(text);
    int y, m, d, h, n, s, z;
    in >> y >> m >> d >> h >> n >> s >> z;
    return EncodeDateTime(y, m, d, h, n, s, z);
}

// One value into a property of `obj` (or the wrapper's Value), by the property's kind.
void SetValue(TObject* obj, const TPropInfo& prop, const std::string& text) {
    switch (prop.Kind()) {
    case tkInteger:
    case tkEnumeration:
    case tkInt64:
        SetOrdProp(obj, prop, std::stoll(text));
        break;
    case tkFloat:
        // Dates share the tkFloat kind with plain numbers, so only the type name tells whether the
        // text holds seven date parts or one number.
        SetFloatProp(obj, prop,
                     prop.TypeName() == "TDateTime" ? DateOfParts(text) : std::strtod(text.c_str(), nullptr));
        break;
    case tkLString:
    case tkWString:
        SetStrProp(obj, prop, FromHex(text));
        break;
    case tkDynArray: {
        const TTypeInfo& type = *prop.PropType;
        void* array = GetPropField(obj, prop);
        // "-" alone: an empty array that is there (a wrapper's).
        std::vector<std::string> words = Words(text);
        if (words.size() == 1 && words[0] == "-")
            words.clear();
        DynArraySetLength(type, array, words.size());
        for (size_t i = 0; i < words.size(); ++i) {
            void* at = DynArrayElement(type, array, i);
            // The element pointer is untyped, so each cast must match the element's width: 4 bytes
            // for tkInteger, 8 for tkInt64 and tkFloat, and one byte for the kinds left to the
            // default.
            switch (type.ElementType->Kind) {
            case tkInteger:
                *static_cast<int32_t*>(at) = static_cast<int32_t>(std::stoll(words[i]));
                break;
            case tkInt64:
                *static_cast<int64_t*>(at) = std::stoll(words[i]);
                break;
            case tkFloat:
                *static_cast<double*>(at) = std::strtod(words[i].c_str(), nullptr);
                break;
            default:
                *static_cast<uint8_t*>(at) = static_cast<uint8_t>(std::stoi(words[i]));
                break;
            }
        }
        break;
    }
    case tkClass: {
        const TClassInfo* declared = prop.PropType->ClassType;
        if (declared->InheritsFrom("TNullable")) {
            // A new wrapper starts out null, so "null" needs no further step. Other text goes
            // through SetValue again, aimed at the wrapper's Value, and so takes the same format
            // as a plain property of that kind.
            std::unique_ptr<TObject> wrapper = declared->Create();
            if (text != "null")
                SetValue(wrapper.get(), FindPropInfo(wrapper.get(), "Value"), text);
            SetObjectProp(obj, prop, wrapper.release());
        } else if (declared->InheritsFrom("TSerializedList")) {
            auto list = std::make_unique<TSerializedList>(ClassInfoOf<TTestNode>());
            for (const std::string& level : Words(text)) {
                auto* node = new TTestNode;
                node->FLevel = static_cast<int32_t>(std::stoll(level));
                list->Add(node);
            }
            SetObjectProp(obj, prop, list.release());
        } else {
            // The string list already belongs to the record, so lines are added in place and no
            // new object is set.
            auto* lines = dynamic_cast<TStrings*>(GetObjectProp(obj, prop));
            for (const std::string& hex : Words(text))
                lines->Add(FromHex(hex));
        }
        break;
    }
    default:
        // FAIL() returns from this function only; the calling test is marked failed but goes on to
        // the next input line.
        FAIL() << "no rule for " << prop.Name;
    }
}

TEST(HxJsonObjectsOracle, AgainstPythonJson) {
    const char* in = std::getenv("TESSALY_JSON_OBJECTS_IN");
    const char* out = std::getenv("TESSALY_JSON_OBJECTS_OUT");
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/json/json_objects_python_oracle.py";
    RegisterTestClasses();
    std::ifstream input(in);
    std::ofstream result(out, std::ios::binary);
    TSerializedList records(ClassInfoOf<TTestRecord>());
    auto record = std::make_unique<TTestRecord>();
    TObjectSerializer serializer;
    for (std::string line; std::getline(input, line);) {
        if (line == "--") {
            // The text is made before release() empties the pointer. The list then owns the
            // record, which it needs for the closing ListToJSON: n records give n + 1 texts.
            result << serializer.ObjectToJSON(record.get()) << '\0';
            records.Add(record.release());
            record = std::make_unique<TTestRecord>();
            continue;
        }
        const size_t tab = line.find('\t');
        ASSERT_NE(std::string::npos, tab) << line;
        SetValue(record.get(), FindPropInfo(record.get(), line.substr(0, tab)), line.substr(tab + 1));
    }
    result << serializer.ListToJSON(&records) << '\0';
}

// A NUL ends a record rather than separating two, so "a", NUL, NUL, "b" yields "a" and an empty
// record, and the unended "b" is dropped.
std::vector<std::string> ReadRecords(const std::string& path) {
    const std::string all = ReadWholeFile(path);
    std::vector<std::string> records;
    size_t start = 0;
    for (size_t at = all.find('\0'); at != std::string::npos; at = all.find('\0', start)) {
        records.push_back(all.substr(start, at - start));
        start = at + 1;
    }
    return records;
}

// Python's texts read by both front ends into records and written again.
TEST(HxJsonObjectsOracle, ReadBackFromPythonJson) {
    const char* in = std::getenv("TESSALY_JSON_OBJECTS_READ_IN");
    const char* out = std::getenv("TESSALY_JSON_OBJECTS_READ_OUT");
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/json/json_objects_python_oracle.py";
    RegisterTestClasses();
    std::ofstream result(out, std::ios::binary);
    TTextToObjectDeserializer text;
    TJSONToObjectDeserializer tree;
    TJSONDeserializer reader;
    TObjectSerializer serializer;
    for (const std::string& json : ReadRecords(in)) {
        // Each input fills two output slots, the direct route first and the one through a value
        // tree second. The text is finished before it is streamed, so an exception leaves only its
        // "error: " text in the slot and the pairs stay aligned.
        try {
            result << serializer.ObjectToJSON(text.ToObject(json, ClassInfoOf<TTestRecord>()).get());
        } catch (const Exception& e) {
            result << "error: " << e.what();
        }
        result << '\0';
        try {
            TQvJSONValuePtr value = reader.FromText(json);
            result << serializer.ObjectToJSON(tree.ToObject(value.get(), ClassInfoOf<TTestRecord>()).get());
        } catch (const Exception& e) {
            result << "error: " << e.what();
        }
        result << '\0';
    }
}

} // namespace
} // namespace tessaly
