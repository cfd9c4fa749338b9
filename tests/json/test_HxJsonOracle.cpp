// The text reader and writer against Python's json module: run by
// tests/json/json_python_oracle.py, which hands over Python's texts and judges ours.
// Without its files the test does nothing.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "JsonTestUtil.h"
#include "runtime/RtlUnicode.h"
#include "json/HxJson.h"

namespace tessaly {
namespace {

std::vector<std::string> ReadRecords(const std::string& path) {
    const std::string all = testutil::ReadWholeFile(path);
    std::vector<std::string> records;
    size_t start = 0;
    for (size_t at = all.find('\0'); at != std::string::npos; at = all.find('\0', start)) {
        records.push_back(all.substr(start, at - start));
        start = at + 1;
    }
    return records;
}

class TTreeMaker {
public:
    explicit TTreeMaker(uint32_t seed) : FRandom(seed) {}

    TQvJSONValuePtr Make(TQvJSONValue* parent, int depth) {
        const int kind = Pick(depth < 4 ? 9 : 7);
        switch (kind) {
        case 0:
            return std::make_unique<TQvJSONNull>(parent);
        case 1:
            return std::make_unique<TQvJSONBoolean>(parent, Pick(2) == 1);
        case 2:
            return std::make_unique<TQvJSONInt32>(parent, static_cast<int32_t>(FRandom()));
        case 3: {
            double d;
            do {
                uint64_t bits = (uint64_t(FRandom()) << 32) | FRandom();
                std::memcpy(&d, &bits, sizeof d);
            } while (!std::isfinite(d));
            return std::make_unique<TQvJSONDouble>(parent,
                                                   Pick(2) ? d : static_cast<double>(Pick(100000)) / 8);
        }
        case 4: {
            std::string digits = Pick(2) ? "-" : "";
            digits += std::to_string(1 + Pick(9));
            for (int i = Pick(40); i > 0; --i)
                digits += static_cast<char>('0' + Pick(10));
            return std::make_unique<TQvJSONNumber>(parent, digits, jtInt64);
        }
        case 5:
        case 6: {
            if (Pick(2))
                return std::make_unique<TQvJSONAnsiString>(parent, Text());
            auto wide = std::make_unique<TQvJSONWideString>(parent);
            wide->SetAsAnsiString(Text());
            return wide;
        }
        case 7: {
            auto array = std::make_unique<TQvJSONArray>(parent);
            for (int i = Pick(5); i > 0; --i)
                array->AddElement(Make(array.get(), depth + 1));
            return array;
        }
        default: {
            auto object = std::make_unique<TQvJSONObject>(parent);
            for (int i = Pick(5); i > 0; --i) {
                TQvJSONPairPtr pair(
                    new TQvJSONPair(object.get(), Text(), Pick(2) ? jsAnsiString : jsWideString));
                pair->SetValue(Make(pair.get(), depth + 1));
                object->AddPair(std::move(pair));
            }
            return object;
        }
        }
    }

private:
    int Pick(int n) { return static_cast<int>(FRandom() % static_cast<uint32_t>(n)); }

    // Text with what needs escaping (quotes, backslashes, control bytes) and characters
    // of every UTF-8 length.
    std::string Text() {
        static const char32_t CSpecial[] = {U'"',   U'\\',   U'/',     U'\b', U'\f', U'\n', U'\r',
                                            U'\t',  0,       1,        0x1F,  0x7F,  0xE9,  0x20AC,
                                            0xFFFF, 0x1F600, 0x10FFFF, U' ',  U'a'};
        std::string out;
        for (int i = Pick(12); i > 0; --i) {
            char32_t cp;
            switch (Pick(4)) {
            case 0:
                cp = CSpecial[Pick(static_cast<int>(std::size(CSpecial)))];
                break;
            case 1:
                cp = 0x20 + static_cast<char32_t>(Pick(0x5F));
                break;
            case 2:
                do
                    cp = static_cast<char32_t>(Pick(0x10000));
                while (cp >= 0xD800 && cp <= 0xDFFF);
                break;
            default:
                cp = 0x10000 + static_cast<char32_t>(Pick(0x100000));
                break;
            }
            AppendUtf8(out, cp);
        }
        return out;
    }

    std::mt19937 FRandom;
};

TEST(HxJsonOracle, AgainstPythonJson) {
    const char* in = std::getenv("TESSALY_JSON_ORACLE_IN");
    const char* out = std::getenv("TESSALY_JSON_ORACLE_OUT");
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/json/json_python_oracle.py";
    std::ofstream result(out, std::ios::binary);
    // Python's texts, read back: their canonical forms.
    for (const std::string& text : ReadRecords(in)) {
        std::string canonical;
        try {
            TJSONDeserializer d;
            canonical = testutil::Canonical(d.FromText(text).get());
        } catch (const Exception& e) {
            canonical = std::string("error: ") + e.what();
        }
        result << canonical << '\0';
    }
    // Seeded trees of our own: their text and canonical form, for Python to load.
    TTreeMaker maker(20261214);
    TJSONSerializer serializer;
    for (int i = 0; i < 400; ++i) {
        auto tree = maker.Make(nullptr, 0);
        result << serializer.ToText(tree.get()) << '\0' << testutil::Canonical(tree.get()) << '\0';
    }
    // Python's corpus of texts near JSON: whatever our reader takes (in 8-bit string
    // mode, so bytes that are not UTF-8 stay), written again, with the canonical form
    // of what was read; "-" for a text refused.
    const char* corpus = std::getenv("TESSALY_JSON_ORACLE_CORPUS");
    if (corpus == nullptr)
        return;
    for (const std::string& text : ReadRecords(corpus)) {
        std::string written;
        std::string canonical;
        try {
            TJSONDeserializer d;
            auto tree = d.FromText(text, nullptr, jsAnsiString);
            if (tree) {
                written = serializer.ToText(tree.get());
                canonical = testutil::Canonical(tree.get(), true);
            }
        } catch (const Exception&) {
        }
        if (canonical.empty())
            result << "-" << '\0' << '\0';
        else
            result << written << '\0' << canonical << '\0';
    }
    // Documents behind byte order marks and blanks: the canonical form of what the
    // (lenient) reader reads, or its error; Python must take exactly the same ones.
    const char* marks = std::getenv("TESSALY_JSON_ORACLE_MARKS");
    if (marks == nullptr)
        return;
    for (const std::string& text : ReadRecords(marks)) {
        std::string canonical;
        try {
            TJSONDeserializer d;
            auto tree = d.FromText(text);
            canonical = tree ? testutil::Canonical(tree.get()) : std::string("<none>");
        } catch (const Exception& e) {
            canonical = std::string("error: ") + e.what();
        }
        result << canonical << '\0';
    }
}

} // namespace
} // namespace tessaly
