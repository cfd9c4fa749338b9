// JSON text through the reader and the writer: whatever the deserializer accepts
// writes as text that reads back to an equal tree and the same text again, and
// skipping values walks the input without leaving it.

#include "FuzzUtil.h"
#include "json/HxJson.h"
#include "json/JsonUnits.h"

using namespace tessaly;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RegisterJsonUnits();
    StartUnits();
    return 0;
}

namespace {

void RoundTrip(const std::string& input, TJSONStringType type) {
    TJSONDeserializer reader;
    TQvJSONValuePtr tree;
    try {
        tree = reader.FromText(input, nullptr, type);
    } catch (const Exception&) {
        return;
    }
    if (!tree)
        return;
    TJSONSerializer writer;
    const std::string text = writer.ToText(tree.get());
    TQvJSONValuePtr again;
    try {
        again = reader.FromText(text, nullptr, type);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        fuzz::Broken("the written text reads back");
    }
    fuzz::Check(again != nullptr, "the written text holds a value");
    // The writer puts out JSON only: a number's leading "+" goes, and bytes of 8-bit
    // text that are no UTF-8 become U+FFFD; elsewhere the tree comes back equal.
    if (input.find('+') == std::string::npos && JSONValidUtf8(input) == input)
        fuzz::Check(tree->IsEqual(again.get()), "the text reads back to an equal tree");
    fuzz::Check(writer.ToText(again.get()) == text, "the tree read back writes the same text");
    auto copy = tree->Clone(nullptr, nullptr);
    fuzz::Check(copy->IsEqual(tree.get()), "a clone equals its source");
}

void Skip(const std::string& input) {
    TJSONTextReader reader;
    reader.SetText(input);
    try {
        // A text that starts with a UTF-16 or UTF-32 byte order mark is refused where
        // reading begins.
        reader.BeginRead();
        for (size_t i = 0; i <= input.size() + 1; ++i) {
            if (reader.ReadTag() == jtNone)
                break;
            reader.SkipValue();
            fuzz::Check(reader.GetPosition() >= 0 &&
                            static_cast<size_t>(reader.GetPosition()) <= input.size(),
                        "SkipValue stays inside the input");
        }
    } catch (const Exception&) {
    }
    reader.EndRead();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    RoundTrip(input, jsAnsiString);
    RoundTrip(input, jsWideString);
    Skip(input);
    return 0;
}
