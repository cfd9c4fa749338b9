#pragma once
// Lexeme lists for the tests of the lexer and of the lexers built on it.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/QvParser.h"

namespace tessaly::testutil {

struct TLex {
    int32_t Code;
    std::string Text;
    bool operator==(const TLex& other) const { return Code == other.Code && Text == other.Text; }
};

inline void PrintTo(const TLex& lex, std::ostream* os) {
    *os << "{" << lex.Code << ", \"" << lex.Text << "\"}";
}

// Every lexeme up to and including the end (bounded, should a lexer never reach it).
inline std::vector<TLex> LexAll(TParser& p) {
    std::vector<TLex> result;
    for (int guard = 0; guard < 100000; ++guard) {
        std::string lexem;
        const int32_t code = p.GetNext(lexem);
        result.push_back({code, lexem});
        if (code == lcEnd)
            break;
    }
    return result;
}

} // namespace tessaly::testutil
