#pragma once
// Helpers shared by the unit tests of every library: byte arrays written as a list
// or as hex text, and the one reader of the test-vector files under tests/vectors/
// ("Key = value" lines in blank-line separated blocks, "#" starting a comment line),
// which fails the program when a key of a file is read by no test.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::testutil {

inline std::vector<uint8_t> B(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    out.reserve(values.size());
    for (const int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// The value of a hex digit, or -1.
inline int HexNibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Pairs of hex digits into `out` (hex.size() / 2 bytes); a lone last digit is ignored.
// Vector files carry tens of megabytes of hex, so two digits are read directly; any
// other pair goes through std::stoi as it always did (and throws where it did).
inline void HexInto(std::string_view hex, uint8_t* out) {
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = HexNibble(hex[i]);
        const int lo = HexNibble(hex[i + 1]);
        *out++ = hi >= 0 && lo >= 0
                     ? static_cast<uint8_t>(hi << 4 | lo)
                     : static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
}

inline std::vector<uint8_t> FromHex(std::string_view hex) {
    std::vector<uint8_t> out(hex.size() / 2);
    HexInto(hex, out.data());
    return out;
}

inline std::string FromHexText(std::string_view hex) {
    std::string out(hex.size() / 2, '\0');
    HexInto(hex, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// The text's bytes in lower-case hex (FromHexText's inverse).
inline std::string HexText(const std::string& bytes) {
    return ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// tests/vectors/<area>/<name>; TESSALY_VECTORS_DIR names another vectors root.
inline std::filesystem::path VectorFile(const std::string& area, const std::string& name) {
    if (const char* dir = std::getenv("TESSALY_VECTORS_DIR"))
        return std::filesystem::path(dir) / area / name;
    return std::filesystem::path(__FILE__).parent_path() / "vectors" / area / name;
}

// Which keys of a vector file were read, over every test of the program: a key that
// no test reads is a check that silently never happens (a misspelt or forgotten
// field), so the program fails at its end when a full run leaves one unread. Keys that
// only label a case ("Source", "Case", "Comment") are exempt: a test streams them
// into a failure message, which is only evaluated when a check fails.
inline bool IsVectorLabelKey(const std::string& key) {
    return key == "Source" || key == "Case" || key == "Comment";
}

struct TVectorKeyUse {
    std::set<std::string> Keys;
    std::set<std::string> Read;
};

inline std::map<std::string, std::shared_ptr<TVectorKeyUse>>& VectorKeyUses() {
    static std::map<std::string, std::shared_ptr<TVectorKeyUse>> uses;
    return uses;
}

class TVectorKeyCheck : public ::testing::Environment {
public:
    void TearDown() override {
        // A filtered run leaves the keys of the tests it skipped unread.
        if (::testing::GTEST_FLAG(filter) != "*")
            return;
        for (const auto& [path, use] : VectorKeyUses())
            for (const std::string& key : use->Keys)
                if (!use->Read.count(key) && !IsVectorLabelKey(key))
                    ADD_FAILURE() << path << ": no test reads the key \"" << key << "\"";
    }
};

inline ::testing::Environment* const VectorKeyCheck =
    ::testing::AddGlobalTestEnvironment(new TVectorKeyCheck);

// One block of a vector file. Reading a key (at, [], count, find, contains) marks it
// read; walking the block (to describe a failing case) does not.
class TVectorBlock {
public:
    using TValues = std::map<std::string, std::string>;

    const std::string& at(const std::string& key) const {
        MarkRead(key);
        return FValues.at(key);
    }
    std::string& operator[](const std::string& key) {
        MarkRead(key);
        return FValues[key];
    }
    size_t count(const std::string& key) const {
        MarkRead(key);
        return FValues.count(key);
    }
    bool contains(const std::string& key) const { return count(key) != 0; }
    TValues::const_iterator find(const std::string& key) const {
        MarkRead(key);
        return FValues.find(key);
    }
    TValues::const_iterator begin() const { return FValues.begin(); }
    TValues::const_iterator end() const { return FValues.end(); }
    size_t size() const { return FValues.size(); }
    bool empty() const { return FValues.empty(); }

private:
    friend std::vector<TVectorBlock> ReadVectorFile(const std::filesystem::path& path);
    void MarkRead(const std::string& key) const {
        if (FUse)
            FUse->Read.insert(key);
    }

    TValues FValues;
    std::shared_ptr<TVectorKeyUse> FUse;
};

// The blocks of a vector file in file order; a missing file gives none, which the
// callers catch by asking for a minimum number of cases. A line that is neither a
// comment, blank, "Key = value" nor "Key =" fails the test that reads the file.
inline std::vector<TVectorBlock> ReadVectorFile(const std::filesystem::path& path) {
    std::shared_ptr<TVectorKeyUse>& use = VectorKeyUses()[path.lexically_normal().string()];
    if (!use)
        use = std::make_shared<TVectorKeyUse>();
    std::vector<TVectorBlock> blocks;
    std::ifstream in(path);
    TVectorBlock current;
    current.FUse = use;
    std::string line;
    size_t lineNo = 0;
    auto add = [&](std::string key, std::string value) {
        use->Keys.insert(key);
        current.FValues[std::move(key)] = std::move(value);
    };
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty()) {
            if (!current.empty())
                blocks.push_back(std::move(current));
            current = TVectorBlock();
            current.FUse = use;
            continue;
        }
        if (line[0] == '#')
            continue;
        const size_t eq = line.find(" = ");
        if (eq != std::string::npos)
            add(line.substr(0, eq), line.substr(eq + 3));
        else if (line.size() >= 3 && line.compare(line.size() - 2, 2, " =") == 0)
            add(line.substr(0, line.size() - 2), "");
        else
            ADD_FAILURE() << path << ":" << lineNo << ": not a vector line: " << line;
    }
    if (!current.empty())
        blocks.push_back(std::move(current));
    return blocks;
}

// Sets the TZ environment variable for one scope, so the machine's offset from UTC
// follows it; the old value comes back at the end.
class TZoneScope {
public:
    explicit TZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            FOld = old, FHad = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TZoneScope() {
        if (FHad)
            setenv("TZ", FOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TZoneScope(const TZoneScope&) = delete;
    TZoneScope& operator=(const TZoneScope&) = delete;

private:
    std::string FOld;
    bool FHad = false;
};

} // namespace tessaly::testutil
