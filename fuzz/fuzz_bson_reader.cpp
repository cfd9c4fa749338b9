// BSON bytes through the reader: a document the reader accepts writes back to the
// very same bytes, and reading never leaves the input.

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

// Regular expressions (their option letters are written sorted), Decimal128 values
// (a non-canonical encoding comes back canonical) and arrays (their element names are
// written as the indexes, whatever they were) may change their bytes.
bool Holds(const TQvJSONValue* value, const TQvJSONTag* tags, size_t count) {
    // An explicit stack replaces recursion, so a deeply nested tree does not use up the call
    // stack. The order of visits does not matter, as one match settles the answer.
    std::vector<const TQvJSONValue*> stack{value};
    while (!stack.empty()) {
        const TQvJSONValue* v = stack.back();
        stack.pop_back();
        // Children are pushed without a test, so null ones are dropped here.
        if (v == nullptr)
            continue;
        for (size_t i = 0; i < count; ++i)
            if (v->Tag() == tags[i])
                return true;
        if (v->Tag() == jtObject)
            for (const TQvJSONPair* pair : static_cast<const TQvJSONObject*>(v)->Pairs())
                stack.push_back(pair->Value());
        else if (v->Tag() == jtArray)
            for (const TQvJSONValue* e : static_cast<const TQvJSONArray*>(v)->Elements())
                stack.push_back(e);
        else if (v->Tag() == jtJavaScopeCode)
            stack.push_back(static_cast<const TQvJSONJavaScopeCode*>(v)->Scope());
    }
    return false;
}

// Excuses a document only from the comparison with its input bytes; the later checks still apply.
bool MayNormalise(const TQvJSONValue* value) {
    static const TQvJSONTag CTags[] = {jtArray, jtRegex, jtDecimal128};
    return Holds(value, CTags, 3);
}

// Sorting the option letters changes the value itself.
bool HoldsRegex(const TQvJSONValue* value) {
    // Arrays and Decimal128 values are not listed: their bytes may change, but the tree read back
    // must still be equal.
    static const TQvJSONTag CTags[] = {jtRegex};
    return Holds(value, CTags, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMemoryStream input;
    input.WriteBuffer(data, static_cast<int32_t>(size));
    input.SetPosition(0);
    TJSONDeserializer reader;
    TQvJSONValuePtr tree;
    try {
        tree = reader.FromBinaryStream(&input);
    } catch (const Exception&) {
        return 0;
    }
    fuzz::Check(tree != nullptr, "an accepted document gives a tree");
    // Five bytes is the smallest BSON document: a four-byte length and the closing zero. Input may
    // go on after the document, so only the bytes up to this position are compared with the
    // output.
    fuzz::Check(input.Position() >= 5 && input.Position() <= static_cast<int64_t>(size),
                "the reader stays inside the input");
    const auto used = static_cast<size_t>(input.Position());
    TMemoryStream output;
    TJSONSerializer writer;
    try {
        writer.ToBinary(tree.get(), &output);
    } catch (const Exception& e) {
        // Unlike a refusal by the reader, a writer error counts as a failure, and its message is
        // printed first.
        std::fprintf(stderr, "%s\n", e.what());
        fuzz::Broken("an accepted document writes");
    }
    TBytes written(static_cast<size_t>(output.Size()));
    output.SetPosition(0);
    output.ReadBuffer(written.data(), static_cast<int32_t>(written.size()));
    if (!MayNormalise(tree.get()))
        fuzz::Check(written == TBytes(data, data + used), "an accepted document writes back to its bytes");
    TMemoryStream again;
    again.WriteBuffer(written.data(), static_cast<int32_t>(written.size()));
    again.SetPosition(0);
    // No handler here: an exception while reading the writer's own output must end the run.
    TQvJSONValuePtr back = reader.FromBinaryStream(&again);
    fuzz::Check(back != nullptr, "the written bytes read back");
    if (!HoldsRegex(tree.get()))
        fuzz::Check(back->IsEqual(tree.get()), "the written bytes read back to an equal tree");
    TMemoryStream twice;
    writer.ToBinary(back.get(), &twice);
    TBytes rewritten(static_cast<size_t>(twice.Size()));
    twice.SetPosition(0);
    twice.ReadBuffer(rewritten.data(), static_cast<int32_t>(rewritten.size()));
    // Holds for normalised documents as well, because the first write has already settled their
    // form: regex options "xi" become "ix" once and then stay.
    fuzz::Check(rewritten == written, "what was written reads and writes back to the same bytes");
    return 0;
}
