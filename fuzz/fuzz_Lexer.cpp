// The base lexer over outside text, from a string and from a stream in UTF-8 or
// UTF-16: every read moves forward, the end comes or the lexer refuses with its error,
// and both sources give the same lexemes for valid UTF-8 text.

#include <memory>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "runtime/CLREncoding.h"
#include "runtime/QvParser.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlUnicode.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

namespace {

using TLexemes = std::vector<std::pair<int32_t, std::string>>;

// The lexemes up to the end; false when the lexer refuses the text with its error.
bool Lexemes(TParser& parser, size_t inputSize, TLexemes& out) {
    std::string lexem;
    try {
        // Each lexeme but the end takes at least one character.
        for (size_t n = 0; n <= inputSize + 1; ++n) {
            const int32_t code = parser.GetNext(lexem);
            if (code == lcEnd)
                return true;
            out.emplace_back(code, lexem);
        }
    } catch (const Exception&) {
        return false;
    }
    fuzz::Broken("the lexer does not reach the end");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(fuzz::AsText(data, size));
    std::unique_ptr<TParser> fromText = TParser::Create(text);
    fromText->SetOmitComment(size % 2 == 0);
    TLexemes lexemes;
    const bool read = Lexemes(*fromText, size, lexemes);

    TMemoryStream utf8;
    utf8.WriteBuffer(data, static_cast<int32_t>(size));
    utf8.SetPosition(0);
    std::unique_ptr<TParser> fromStream = TParser::CreateFromStreamToEnd(&utf8, Encoding::UTF8());
    fromStream->SetOmitComment(size % 2 == 0);
    TLexemes streamed;
    const bool streamRead = Lexemes(*fromStream, size, streamed);
    if (DecodeUtf8(text) == Utf8ToUtf16(text)) {
        fuzz::Check(read == streamRead, "stream and text lexers refuse alike on valid UTF-8");
        fuzz::Check(streamed == lexemes, "stream and text lexemes agree on valid UTF-8");
    }

    TMemoryStream utf16;
    utf16.WriteBuffer(data, static_cast<int32_t>(size));
    utf16.SetPosition(0);
    std::unique_ptr<TParser> wide = TParser::CreateFromStreamToEnd(&utf16, Encoding::Unicode());
    TLexemes ignored;
    Lexemes(*wide, size, ignored);
    return 0;
}
