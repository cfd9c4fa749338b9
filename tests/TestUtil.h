#pragma once
// Helpers shared by the unit tests of every library: byte arrays written as a list
// or as hex text, and the one reader of the test-vector files under tests/vectors/
// ("Key = value" lines in blank-line separated blocks, "#" starting a comment line).

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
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

// Pairs of hex digits; a lone last digit is ignored.
inline std::vector<uint8_t> FromHex(std::string_view hex) {
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

inline std::string FromHexText(std::string_view hex) {
    const std::vector<uint8_t> bytes = FromHex(hex);
    return std::string(bytes.begin(), bytes.end());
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

// tests/vectors/<area>/<name>; TESSALY_VECTORS_DIR names another vectors root.
inline std::filesystem::path VectorFile(const std::string& area, const std::string& name) {
    if (const char* dir = std::getenv("TESSALY_VECTORS_DIR"))
        return std::filesystem::path(dir) / area / name;
    return std::filesystem::path(__FILE__).parent_path() / "vectors" / area / name;
}

using TVectorBlock = std::map<std::string, std::string>;

// The blocks of a vector file in file order; a missing file gives none, which the
// callers catch by asking for a minimum number of cases.
inline std::vector<TVectorBlock> ReadVectorFile(const std::filesystem::path& path) {
    std::vector<TVectorBlock> blocks;
    std::ifstream in(path);
    TVectorBlock current;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            if (!current.empty())
                blocks.push_back(std::move(current));
            current.clear();
            continue;
        }
        if (line[0] == '#')
            continue;
        const size_t eq = line.find(" = ");
        if (eq != std::string::npos)
            current[line.substr(0, eq)] = line.substr(eq + 3);
        else if (line.size() >= 3 && line.compare(line.size() - 2, 2, " =") == 0)
            current[line.substr(0, line.size() - 2)] = "";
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
