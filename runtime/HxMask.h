#pragma once
// Wildcard masks: "*" (any run of characters), "?" (one character) and bracket sets
// ("[a-f]", "[!0-9]"), compiled once into a list of states and then tested against
// names. Names and masks are byte strings: a byte is a character, a text ends at its
// first NUL, and only the ASCII letters a to z compare without regard to case.
//
// Not for certificate host names: a full mask lets "*" stand anywhere and match any
// run of characters, while a certificate name may only carry a wildcard as the whole
// left-most label (RFC 6125, section 6.4.3).

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/RtlObject.h"

namespace tessaly {

namespace HxMaskConsts {
constexpr const char* SInvalidMask = "'%s' is an invalid mask at (%d)";
} // namespace HxMaskConsts

enum TMaskStateKind : uint8_t { mskLiteral, mskAny, mskSet };

using TMaskCharSet = std::bitset<256>;

struct TMaskState {
    bool AfterStar = false;
    TMaskStateKind Kind = mskLiteral;
    uint8_t Literal = 0;
    bool Negated = false;
    std::unique_ptr<TMaskCharSet> Chars;
};

// A retry point of the matcher: where the newest starred state tries again.
struct TStackRec {
    size_t NamePos = 0;
    int32_t StateIndex = 0;
};

// The most starred states one mask may hold.
constexpr int MaxStarGroups = 30;

class THxMask : public TObject {
    TESSALY_CLASS(THxMask, TObject)
public:
    // Raises Exception "'<mask>' is an invalid mask at (<position>)" for a malformed mask.
    explicit THxMask(std::string_view mask);
    ~THxMask() override = default;
    THxMask(const THxMask&) = delete;
    THxMask& operator=(const THxMask&) = delete;

    // True when the whole name matches. Safe to call from several threads at once.
    bool Matches(std::string_view name) const;

    size_t StateCount() const { return FStates.size(); }

private:
    std::vector<TMaskState> FStates;
};

bool MatchesMask(std::string_view name, std::string_view mask);

} // namespace tessaly
