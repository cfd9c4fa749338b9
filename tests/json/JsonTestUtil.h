#pragma once
// Helpers of the JSON tests: a canonical form of a tree that Python's json can be
// brought to as well (tests/json/json_canonical.py writes the same form), and text
// files read whole.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "json/HxJson.h"

namespace tessaly::testutil {

// null "n", true "t", false "f", integers "i<digits>", other numbers "d<%.17g>",
// strings "s<hex of UTF-8>", arrays "[a,b]", objects "{<hex name>:v,...}" where a
// repeated name keeps its first place and its last value, as a Python dict does.
// validUtf8: strings and names as the writer puts them out, every byte of no
// well-formed UTF-8 sequence as U+FFFD.
inline std::string Canonical(const TQvJSONValue* value, bool validUtf8 = false) {
    if (value == nullptr)
        return "?";
    switch (value->Tag()) {
    case jtNull:
        return "n";
    case jtBoolean:
        return static_cast<const TQvJSONBoolean*>(value)->Value() ? "t" : "f";
    case jtNumber: {
        const auto* number = static_cast<const TQvJSONNumber*>(value);
        std::string text = number->GetValue();
        if (number->NumberType() != jtDouble) {
            if (!text.empty() && text[0] == '+')
                text.erase(0, 1);
            if (text == "-0")
                text = "0";
            return "i" + text;
        }
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", std::strtod(text.c_str(), nullptr));
        return std::string("d") + buf;
    }
    case jtInt32:
        return "i" + std::to_string(static_cast<const TQvJSONInt32*>(value)->Value());
    case jtDouble: {
        // As the text it is written as: a whole number without point or exponent
        // ("4157") is an integer to a JSON reader.
        const double d = static_cast<const TQvJSONDouble*>(value)->Value();
        const std::string text = JSONDoubleToText(d);
        if (text.find_first_of(".E") == std::string::npos)
            return "i" + (text == "-0" ? std::string("0") : text);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return std::string("d") + buf;
    }
    case jtString:
        return "s" + HexText(validUtf8 ? JSONValidUtf8(static_cast<const TQvJSONString*>(value)->GetValue())
                                       : static_cast<const TQvJSONString*>(value)->GetValue());
    case jtArray: {
        std::string out = "[";
        bool first = true;
        for (const TQvJSONValue* e : static_cast<const TQvJSONArray*>(value)->Elements()) {
            if (!first)
                out += ",";
            first = false;
            out += Canonical(e, validUtf8);
        }
        return out + "]";
    }
    case jtObject: {
        std::vector<std::string> order;
        std::map<std::string, std::string> last;
        for (const TQvJSONPair* pair : static_cast<const TQvJSONObject*>(value)->Pairs()) {
            const std::string name = validUtf8 ? JSONValidUtf8(pair->NameText()) : pair->NameText();
            if (last.find(name) == last.end())
                order.push_back(name);
            last[name] = Canonical(pair->Value(), validUtf8);
        }
        std::string out = "{";
        for (size_t i = 0; i < order.size(); ++i) {
            if (i > 0)
                out += ",";
            out += HexText(order[i]) + ":" + last[order[i]];
        }
        return out + "}";
    }
    default:
        return std::string("x") + JSONTagName(value->Tag());
    }
}

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file of tests/vectors/<area>/ (TESSALY_VECTORS_DIR names another root).
inline std::filesystem::path JsonVectorFile(const std::string& area, const std::string& name) {
#ifdef TESSALY_VECTORS_ROOT
    if (std::getenv("TESSALY_VECTORS_DIR") == nullptr)
        return std::filesystem::path(TESSALY_VECTORS_ROOT) / area / name;
#endif
    return VectorFile(area, name);
}

} // namespace tessaly::testutil
