// The statement text as it goes out: the call escape turned into EXEC, "?" markers
// turned into named parameters, " TOP 0 " for describe-only batches. Every rewrite
// walks the text with the SQL Server lexer, so nothing inside a string literal, a
// quoted name or a comment is ever touched.

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "mssql/MSParser.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"
#include "tds/TdsConsts.h"
#include "tds/TdsProcCall.h"
#include "tds/TdsProtocol.h"

namespace tessaly {

using namespace TdsConsts;

namespace {

// A marker without a name of its own, or with a bracketed one, goes as P<n>.
bool IsUnnamedMarker(const std::string& name) {
    return name.empty() || (name.size() >= 2 && name.front() == '[' && name.back() == ']');
}

} // namespace

TSQLParserClass TTDSCommandContext::ParserClass() const {
    return FParserClass.Assigned() ? FParserClass : TMSParser::ClassRef();
}

void TTDSCommandContext::InitParamRef(TTDSParamRef& ref, TTdsParamType paramType, uint8_t tdsType,
                                      uint32_t userType, uint8_t status) {
    ref = TTDSParamRef();
    ref.ParamType = paramType;
    ref.TdsType = tdsType;
    ref.UserType = userType;
    ref.Status = status;
}

// The base knows no request format.
void TTDSCommandContext::WriteExecute(bool) {
    throw EAbstractError("Abstract Error");
}

void TTDSCommandContext::WriteStoredProcCall(const std::string&) {
    throw EAbstractError("Abstract Error");
}

void TTDSCommandContext::WritePrepare(int32_t, int32_t&) {
    throw EAbstractError("Abstract Error");
}

std::string TTDSCommandContext::ConvertCallEscape(const std::string& text) {
    std::string result(TrimText(text));
    if (result.size() <= 1 || result.front() != '{' || result.back() != '}')
        return result;
    result = result.substr(1, result.size() - 2);
    if (!ContainsLexem(result, {"CALL"}))
        return result;

    std::unique_ptr<TSQLParser> parser = CreateTextLexer(ParserClass(), result, false);
    std::string out;
    std::string prefix;
    bool afterCall = false;
    std::string lexem;
    while (parser->GetNext(lexem) != lcEnd) {
        const int32_t code = parser->Code();
        if (UpperCase(lexem) == "CALL") {
            out += "EXEC ";
            if (!prefix.empty())
                out += prefix + " = ";
            afterCall = true;
        } else if (!afterCall) {
            // The return-value marker in front of "=" (usually "?").
            if (code != lcBlank && lexem != "=")
                prefix += lexem;
        } else if (code == lxLeftBracket || code == lxRightBracket) {
            out += ' ';
        } else {
            out += lexem;
        }
    }
    return out;
}

namespace {

// The characters a name goes on with: letters (bytes above 127 are parts of UTF-8 ones),
// digits, "_", "@", "#" and "$".
bool ContinuesName(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
           u == '@' || u == '#' || u == '$' || u >= 128;
}

} // namespace

std::string TTDSCommandContext::ReplaceParamMarkers(const std::string& text) {
    if (FParamRefs.empty() || text.find('?') == std::string::npos)
        return text;
    std::unique_ptr<TSQLParser> parser = CreateTextLexer(ParserClass(), text, false);
    std::string out;
    std::unordered_set<std::string> given; // upper-cased names handed out so far
    int64_t copied = 0;
    int32_t index = 0;
    std::string lexem;
    while (parser->GetNext(lexem) != lcEnd) {
        if (lexem != "?")
            continue;
        const int64_t at = parser->GetPrevPos();
        out.append(text, size_t(copied), size_t(at - copied));
        copied = parser->GetCurrPos();
        if (index >= int32_t(FParamRefs.size()))
            throw Exception(FormatArgs, SParamIndexOutOfRange, index);
        TTDSParamRef& ref = FParamRefs[size_t(index)];
        std::string name = ref.Name;
        if (ref.SameAs >= 0 && ref.SameAs < index) {
            name = FParamRefs[size_t(ref.SameAs)].Name;
        } else {
            if (IsUnnamedMarker(name))
                name = "P" + std::to_string(index);
            if (given.count(UpperCase(name)) != 0)
                name += "_" + std::to_string(index);
            given.insert(UpperCase(name));
        }
        ref.Name = name;
        // A marker written right after a word (SELECT:a, THEN?) becomes a variable that
        // would continue that word: "@" is a name character after the first, and the
        // server would read one name "THEN@a".
        if (!out.empty() && ContinuesName(out.back()))
            out += ' ';
        out += "@" + name;
        ++index;
    }
    out.append(text, size_t(copied), std::string::npos);
    return out;
}

void TTDSCommandContext::MarkRepeatedNames() {
    // An array execution carries thousands of references: each finds the first of its
    // row and name in a map instead of a scan of all before it.
    std::unordered_map<std::string, int32_t> first;
    first.reserve(FParamRefs.size());
    std::string key;
    for (size_t i = 0; i < FParamRefs.size(); ++i) {
        TTDSParamRef& ref = FParamRefs[i];
        ref.SameAs = -1;
        if (ref.Direction == pdResult)
            continue;
        key = std::to_string(ref.ItemIdx);
        key += '\0';
        key += UpperCase(ref.Name);
        const auto [at, added] = first.try_emplace(key, int32_t(i));
        // An unnamed marker repeats nothing, but an earlier one still holds its name.
        if (!added && !IsUnnamedMarker(ref.Name))
            ref.SameAs = at->second;
    }
}

void TTDSCommandContext::ClearRepeatedNames() {
    for (TTDSParamRef& ref : FParamRefs)
        ref.SameAs = -1;
}

std::string TTDSCommandContext::AddTopZero(const std::string& text) {
    std::unique_ptr<TSQLParser> parser = CreateTextLexer(ParserClass(), text, false);
    std::string out;
    std::string lexem;
    while (parser->GetNext(lexem) != lcEnd) {
        out += lexem;
        if (parser->Code() == lxSelect)
            out += " TOP 0 ";
    }
    return out;
}

bool TTDSCommandContext::ContainsLexemCode(const std::string& text, const std::vector<int32_t>& codes) {
    std::unique_ptr<TSQLParser> parser = CreateTextLexer(ParserClass(), text, true);
    std::string lexem;
    int32_t code;
    while ((code = parser->GetNext(lexem)) != lcEnd)
        if (std::find(codes.begin(), codes.end(), code) != codes.end())
            return true;
    return false;
}

bool TTDSCommandContext::ContainsLexem(const std::string& text, const std::vector<std::string>& words) {
    std::unique_ptr<TSQLParser> parser = CreateTextLexer(ParserClass(), text, true);
    std::string lexem;
    while (parser->GetNext(lexem) != lcEnd) {
        const std::string upper = UpperCase(lexem);
        for (const std::string& word : words)
            if (upper == UpperCase(word))
                return true;
    }
    return false;
}

} // namespace tessaly
