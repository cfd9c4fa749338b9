#include "runtime/HxMask.h"

#include "runtime/RtlException.h"

namespace tessaly {

namespace {

inline uint8_t UpCase(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
}

// Everything up to the first NUL: that is where a byte string ends.
std::string_view UpToNul(std::string_view s) {
    const size_t nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// One pass over the mask. The counting pass only learns how many states there are;
// the filling pass stores them and alone applies the star limit, so that a set error
// anywhere in the mask is reported before a star overflow.
class TMaskCompiler {
public:
    TMaskCompiler(std::string_view mask, std::vector<TMaskState>* states) : FMask(mask), FStates(states) {}

    size_t Run() {
        for (FPos = 0; FPos < FMask.size(); ++FPos) {
            const uint8_t c = static_cast<uint8_t>(FMask[FPos]);
            switch (c) {
            case '*':
                FPending.AfterStar = true;
                break;
            case '?':
                // "*?" acts as "*": the pending star already covers the character.
                if (!FPending.AfterStar)
                    Emit(mskAny, 0);
                break;
            case '[':
                ParseCharSet();
                Emit(mskSet, 0);
                break;
            default:
                Emit(mskLiteral, c);
                break;
            }
        }
        // The end marker: a NUL literal, which only the end of a name matches.
        Emit(mskLiteral, 0);
        return FCount;
    }

private:
    struct TPending {
        bool AfterStar = false;
        bool Negated = false;
        TMaskCharSet Chars;
    };

    uint8_t At(size_t pos) const { return pos < FMask.size() ? static_cast<uint8_t>(FMask[pos]) : 0; }

    [[noreturn]] void Invalid() const {
        throw Exception(FormatArgs, HxMaskConsts::SInvalidMask, FMask, static_cast<int64_t>(FPos) + 1);
    }

    void ParseCharSet() {
        ++FPos;
        if (At(FPos) == '!') {
            FPending.Negated = true;
            ++FPos;
        }
        int lastSingle = -1;
        while (At(FPos) != 0 && At(FPos) != ']') {
            const uint8_t c = At(FPos);
            if (c != '-') {
                lastSingle = UpCase(c);
                FPending.Chars.set(static_cast<size_t>(lastSingle));
            } else if (lastSingle < 0) {
                Invalid();
            } else {
                ++FPos;
                if (At(FPos) == 0)
                    break; // unterminated: reported below at the end of the mask
                // A "-" right before "]" takes that "]" as its upper end.
                for (int v = lastSingle; v <= UpCase(At(FPos)); ++v)
                    FPending.Chars.set(static_cast<size_t>(v));
            }
            ++FPos;
        }
        if (At(FPos) != ']' || FPending.Chars.none())
            Invalid();
    }

    void Emit(TMaskStateKind kind, uint8_t literal) {
        if (FPending.AfterStar && FStates != nullptr && ++FStarCount > MaxStarGroups)
            Invalid();
        if (FStates != nullptr) {
            TMaskState& s = FStates->emplace_back();
            s.AfterStar = FPending.AfterStar;
            s.Kind = kind;
            s.Literal = UpCase(literal);
            if (kind == mskSet) {
                s.Negated = FPending.Negated;
                s.Chars = std::make_unique<TMaskCharSet>(FPending.Chars);
            }
        }
        ++FCount;
        FPending = TPending();
    }

    std::string_view FMask;
    std::vector<TMaskState>* FStates;
    size_t FPos = 0;
    size_t FCount = 0;
    int FStarCount = 0;
    TPending FPending;
};

bool InSet(const TMaskState& s, uint8_t c) {
    return s.Chars->test(UpCase(c)) != s.Negated;
}

} // namespace

THxMask::THxMask(std::string_view mask) {
    mask = UpToNul(mask);
    const size_t count = TMaskCompiler(mask, nullptr).Run();
    FStates.reserve(count);
    TMaskCompiler(mask, &FStates).Run();
}

// Backtracking goes only to the newest starred state. A star that matched further
// left can never help once a later star has been reached: the later star can absorb
// whatever the earlier one would have given up, as every other state takes exactly
// one character. Keeping one retry point gives the same answers as keeping one per
// starred state, in time bounded by name length times state count, where retrying
// every star would be exponential in the number of stars (a crafted certificate name
// would stall a handshake).
bool THxMask::Matches(std::string_view nameText) const {
    const std::string_view name = UpToNul(nameText);
    const auto at = [&name](size_t pos) -> uint8_t {
        return pos < name.size() ? static_cast<uint8_t>(name[pos]) : 0;
    };
    TStackRec retry;
    bool haveRetry = false;
    size_t pos = 0;
    size_t state = 0;
    for (;;) {
        bool failed = false;
        for (; state < FStates.size(); ++state, ++pos) {
            const TMaskState& s = FStates[state];
            if (s.AfterStar) {
                if (s.Kind == mskLiteral) {
                    while (at(pos) != 0 && UpCase(at(pos)) != s.Literal)
                        ++pos;
                } else if (s.Kind == mskSet) {
                    while (at(pos) != 0 && !InSet(s, at(pos)))
                        ++pos;
                }
                haveRetry = at(pos) != 0;
                if (haveRetry)
                    retry = {pos + 1, static_cast<int32_t>(state)};
            }
            bool ok = false;
            switch (s.Kind) {
            case mskLiteral:
                ok = UpCase(at(pos)) == s.Literal;
                break;
            case mskAny:
                ok = at(pos) != 0;
                break;
            case mskSet:
                ok = at(pos) != 0 && InSet(s, at(pos));
                break;
            }
            if (!ok) {
                failed = true;
                break;
            }
        }
        if (!failed)
            return true;
        if (!haveRetry)
            return false;
        pos = retry.NamePos;
        state = static_cast<size_t>(retry.StateIndex);
    }
}

bool MatchesMask(std::string_view name, std::string_view mask) {
    return THxMask(mask).Matches(name);
}

} // namespace tessaly
