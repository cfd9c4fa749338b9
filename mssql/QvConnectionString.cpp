/*
 * Turns a connection string into calls of a setter callback and turns current values back into a
 * string. A builder holds a list of parameter descriptions. Reading splits the text into key and
 * value pairs, adds pairs given apart from it, assigns them by priority, lets an extension builder
 * take what is left, and raises on a key nobody knows. Writing walks the same list and leaves out
 * values equal to their defaults, so reading must set the defaults before it applies a text.
 * Construct has to store the two callbacks before a string is read or written, and the unit's
 * keyword list must be started before a parser is made.
 */
#include "mssql/QvConnectionString.h"

#include <tuple>
#include <unordered_set>

#include "runtime/QvDateFunctions.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

using namespace QvConnectionStringConsts;

namespace {

TUnitObject<TLexemList> GConnectionStringKeywords{"The connection-string keywords", "QvConnectionString"};

// These two have to equal the codes GetNext gives for the separators, because ReadSegment
// recognises the end of a key or value by them alone.
constexpr int32_t lxSemicolon = 17;
constexpr int32_t lxEqual = 19;

std::string TrimmedCopy(std::string_view s) {
    return std::string(TrimText(s));
}

// Appends lexemes to `text` up to ";" (and "=" when `atEqual`) or the end; returns
// the code that stopped it, whose lexeme is left in `lexem`. Applying a string and
// masking one split their pairs with this one rule.
int32_t ReadSegment(TConnectionStringParser& parser, std::string& text, std::string& lexem, bool atEqual) {
    // With "Server=a=b;" a first call with atEqual stops at the first "=" and yields "Server"; a
    // second call without it yields "a=b", so a value may hold further equal signs. The text is
    // appended to, not cleared, so callers pass an empty string.
    for (;;) {
        const int32_t code = parser.GetNext(lexem);
        if (code == lcEnd || code == lxSemicolon || (atEqual && code == lxEqual))
            return code;
        text += lexem;
    }
}

} // namespace

// ---- TConnectionStringParam ----------------------------------------------------------

TConnectionStringParam::TConnectionStringParam(TConnectionStringParamPriotity priority, std::string name,
                                               std::vector<std::string> synonyms, int32_t code,
                                               TVarType dataType, Variant defValue, Variant altDefValues,
                                               const TEnumTypeInfo* enumType, std::string enumPrefix)
    : Priority(priority), Name(std::move(name)), UpperName(UpperCase(Name)), Synonyms(std::move(synonyms)),
      Code(code), DataType(dataType), DefValue(std::move(defValue)), AltDefValues(std::move(altDefValues)),
      EnumType(enumType), EnumPrefix(std::move(enumPrefix)) {
    // The upper-case forms are made once here so that lookups can compare with plain equality.
    // UpperName is computed from the member Name, as the argument has been moved from by then,
    // which needs Name to be declared ahead of UpperName.
    UpperSynonyms.reserve(Synonyms.size());
    for (const std::string& synonym : Synonyms)
        UpperSynonyms.push_back(UpperCase(synonym));
}

// The key must already be in upper case; no folding is done here, so a mixed-case key would simply
// not match.
bool TConnectionStringParam::IsName(std::string_view upperKey) const {
    if (upperKey == UpperName)
        return true;
    for (const std::string& synonym : UpperSynonyms)
        if (upperKey == synonym)
            return true;
    return false;
}

// The result is the position in the type's name list, or -1 for no match or no enum type. The text
// is tried as given and then with the prefix in front: with prefix "px" and names pxA and pxB,
// both "pxB" and "b" give 1.
int32_t TConnectionStringParam::EnumNameToValue(std::string_view text) const {
    if (EnumType == nullptr)
        return -1;
    const auto find = [this](std::string_view name) -> int32_t {
        for (size_t i = 0; i < EnumType->Names.size(); ++i)
            if (SameText(EnumType->Names[i], name))
                return static_cast<int32_t>(i);
        return -1;
    };
    int32_t result = find(text);
    if (result < 0 && !EnumPrefix.empty())
        result = find(EnumPrefix + std::string(text));
    return result;
}

// Reverses EnumNameToValue by cutting the prefix off: value 1 of pxA, pxB is written "B", which
// the prefixed second search finds again on reading. A value outside the list raises instead of
// indexing past its end.
std::string TConnectionStringParam::EnumValueToName(int32_t value) const {
    if (EnumType == nullptr || value < 0 || static_cast<size_t>(value) >= EnumType->Names.size())
        throw Exception(SCouldNotConvertEnum);
    const std::string& name = EnumType->Names[static_cast<size_t>(value)];
    if (!EnumPrefix.empty() && name.compare(0, EnumPrefix.size(), EnumPrefix) == 0)
        return name.substr(EnumPrefix.size());
    return name;
}

// Builds the list of choices for the error on an unknown name. The last separator differs, so
// three names read "A, B or C" and two read "A or B"; without an enum type the text is empty.
std::string TConnectionStringParam::EnumNamesText() const {
    std::string result;
    const size_t count = EnumType != nullptr ? EnumType->Names.size() : 0;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            result += i + 1 == count ? " or " : ", ";
        result += EnumValueToName(static_cast<int32_t>(i));
    }
    return result;
}

// Callers rely on the kind of error raised: SetParamStrValue adds the parameter's name and value
// to a plain conversion error, but passes on an EConnectionStringError, as the enumeration case
// raises, because that one names them already.
Variant TConnectionStringParam::ConvertStrToVariant(const std::string& text) const {
    switch (DataType) {
    case varInteger: {
        int32_t value = 0;
        if (!TryStrToInt(text, value))
            throw EConvertError(FormatArgs, QvDateConsts::SInvalidInteger, text);
        return Variant(value);
    }
    case varBoolean: {
        // Yes and no as well as true, false and numbers, in any letter case.
        const std::string_view t = TrimText(text);
        if (SameText(t, "yes"))
            return Variant(true);
        if (SameText(t, "no"))
            return Variant(false);
        bool value = false;
        if (!TryStrToBool(text, value))
            throw EConvertError(FormatArgs, SInvalidBoolean, text);
        return Variant(value);
    }
    case varString:
        return Variant(text);
    case varEnumeration: {
        // A name outside the set is refused: taken as the default, a misspelt value
        // would silently mean another one.
        const int32_t value = EnumNameToValue(TrimText(text));
        if (value < 0)
            throw EConnectionStringError(FormatArgs, SEnumValueUnknown, Name, text, EnumNamesText());
        return Variant(value);
    }
    default:
        throw Exception(SUnknownParamType);
    }
}

// Text is passed through unconverted whatever the parameter's type, so a getter may hand back a
// value that is already written out. Empty, null and unknown variants raise, which is why
// WriteParam tests for null before it calls this.
std::string TConnectionStringParam::ConvertVariantToStr(const Variant& value) const {
    if (VarIsEmpty(value))
        throw Exception(SValueCantBeEmpty);
    if (VarIsNull(value))
        throw Exception(SValueCantBeNull);
    if ((VarType(value) & varTypeMask) == varUnknown)
        throw Exception(SValueCantBeUnknown);
    const bool isText = VarIsStr(value);
    switch (DataType) {
    case varInteger:
        if (isText)
            return value.AsString();
        if (VarIsOrdinal(value))
            return std::to_string(value.AsInt64());
        throw Exception(SCouldNotConvertOrdinal);
    case varBoolean:
        if (isText)
            return value.AsString();
        // This spelling is also compared with the default's text in WriteParam. A getter that
        // returns the text "true" does not match a boolean default of true, written "True", and so
        // the parameter is written out.
        if (VarType(value) == varBoolean)
            return value.AsBoolean() ? "True" : "False";
        throw Exception(SCouldNotConvertBoolean);
    case varString:
        return isText ? value.AsString() : VarToStr(value);
    case varEnumeration:
        if (isText)
            return value.AsString();
        // Booleans are kept out explicitly: taken as an ordinal, one would be written as the name
        // of an element.
        if (VarIsOrdinal(value) && VarType(value) != varBoolean)
            return EnumValueToName(value.AsInteger());
        throw Exception(SCouldNotConvertEnum);
    default:
        throw Exception(SUnknownParamType);
    }
}

// ---- TConnectionStringBuilder --------------------------------------------------------

TConnectionStringBuilder::~TConnectionStringBuilder() = default;

// InitParams runs before the callbacks are stored, so it can register parameters but cannot read
// or set a value through them.
void TConnectionStringBuilder::Construct(TGetConnectionStringParamMethod getParam,
                                         TSetConnectionStringParamMethod setParam) {
    InitParams();
    Assert(getParam != nullptr && setParam != nullptr, SCallbackMissing);
    FGetParamMethod = std::move(getParam);
    FSetParamMethod = std::move(setParam);
}

// Keeps codes unique: a parameter whose code is already listed replaces the old one in the same
// position, so redefining one does not change its place in the written string. Takes ownership of
// the object.
void TConnectionStringBuilder::AddParamObject(std::unique_ptr<TConnectionStringParam> param) {
    for (int32_t i = FParams.Count() - 1; i >= 0; --i) {
        if (Param(i)->Code == param->Code) {
            // The list frees the entry it replaces.
            FParams.SetItems(i, param.release());
            DropNameIndex();
            return;
        }
    }
    // The pointer is released only after the list has taken it; if Add raises, the unique_ptr
    // still frees the object.
    FParams.Add(param.get());
    param.release();
    DropNameIndex();
}

// The index stores positions in FParams, so each change of that list has to call this. Lookups
// then scan the list until UseNameIndex builds the index again.
void TConnectionStringBuilder::DropNameIndex() {
    if (FNameIndexBuilt) {
        FNameIndex.clear();
        FNameIndexBuilt = false;
    }
}

// Builds the map only on demand, when enough keys are waiting to repay the cost. It must give the
// same answers as the scan in FindName: for a name shared by several parameters, the earliest in
// the list wins, both overall and within each priority.
void TConnectionStringBuilder::UseNameIndex() {
    if (FNameIndexBuilt)
        return;
    FNameIndex.clear();
    for (int32_t i = 0; i < FParams.Count(); ++i) {
        const TConnectionStringParam* param = Param(i);
        const auto add = [&](const std::string& upperName) {
            // A new entry starts with negative positions, meaning none found. The tests below fill
            // a position only once, so a synonym that repeats its own parameter's name does no
            // harm.
            TNameIndexEntry& entry = FNameIndex[upperName];
            if (entry.First < 0)
                entry.First = i;
            if (entry.ByPriority[param->Priority] < 0)
                entry.ByPriority[param->Priority] = i;
        };
        add(param->UpperName);
        for (const std::string& synonym : param->UpperSynonyms)
            add(synonym);
    }
    FNameIndexBuilt = true;
}

// Expects an upper-case key. If a name belongs to parameter 2 at one priority and to parameter 5
// at another, First is 2 and ByPriority holds 2 and 5 in their own slots, the rest staying
// negative. A name nobody has gives an entry with all positions negative, not an error.
TConnectionStringBuilder::TNameIndexEntry
TConnectionStringBuilder::FindName(const std::string& upperKey) const {
    if (FNameIndexBuilt) {
        const auto found = FNameIndex.find(upperKey);
        return found != FNameIndex.end() ? found->second : TNameIndexEntry{};
    }
    TNameIndexEntry entry;
    for (int32_t i = 0; i < FParams.Count(); ++i) {
        const TConnectionStringParam* param = Param(i);
        if (!param->IsName(upperKey))
            continue;
        if (entry.First < 0)
            entry.First = i;
        if (entry.ByPriority[param->Priority] < 0)
            entry.ByPriority[param->Priority] = i;
    }
    return entry;
}

// The null passed for the alternative defaults means there are none; WriteParam then compares with
// the main default only.
void TConnectionStringBuilder::AddParam(TConnectionStringParamPriotity priority, const std::string& name,
                                        std::vector<std::string> synonyms, int32_t code, TVarType dataType,
                                        Variant defValue, const TEnumTypeInfo* enumType,
                                        const std::string& enumPrefix) {
    AddParamObject(std::make_unique<TConnectionStringParam>(priority, name, std::move(synonyms), code,
                                                            dataType, std::move(defValue), Variant::Null(),
                                                            enumType, enumPrefix));
}

// Two alternatives become a variant array with bounds 0 and 1. WriteParam leaves out a value equal
// to one of them, and reading that string back sets the main default instead, so each alternative
// has to mean the same as the default. They are looked at only when the main default is not null.
void TConnectionStringBuilder::AddParamEx(TConnectionStringParamPriotity priority, const std::string& name,
                                          std::vector<std::string> synonyms, int32_t code, TVarType dataType,
                                          Variant defValue, const std::vector<Variant>& altDefValues,
                                          const TEnumTypeInfo* enumType, const std::string& enumPrefix) {
    Variant alt = VarArrayCreate({0, static_cast<int32_t>(altDefValues.size()) - 1}, varVariant);
    for (size_t i = 0; i < altDefValues.size(); ++i)
        VarArrayPut(alt, altDefValues[i], {static_cast<int32_t>(i)});
    AddParamObject(std::make_unique<TConnectionStringParam>(priority, name, std::move(synonyms), code,
                                                            dataType, std::move(defValue), std::move(alt),
                                                            enumType, enumPrefix));
}

// Stopping at the first match is enough because AddParamObject keeps codes unique. A code that is
// not listed is ignored.
void TConnectionStringBuilder::DeleteParam(int32_t code) {
    for (int32_t i = 0; i < FParams.Count(); ++i) {
        if (Param(i)->Code == code) {
            FParams.Delete(i);
            DropNameIndex();
            return;
        }
    }
}

// The old extension goes first, and an unassigned class just leaves none. The new one is given
// this builder's own callbacks, so they must have been stored by then for it to reach any value.
void TConnectionStringBuilder::SetExtBuilderClass(const TConnectionStringBuilderClass& builderClass) {
    FreeExtBuilder();
    FExtBuilderClass = builderClass;
    if (builderClass.Assigned())
        FExtBuilder = builderClass.Create(FGetParamMethod, FSetParamMethod);
}

void TConnectionStringBuilder::FreeExtBuilder() {
    FExtBuilder.reset();
}

// The bound test protects the array lookup: a priority above ppHighest has no slot and answers -1,
// the same as a name that is not found.
int32_t TConnectionStringBuilder::FindParamIndex(const std::string& key,
                                                 TConnectionStringParamPriotity priority) const {
    return priority <= ppHighest ? FindName(UpperCase(key)).ByPriority[priority] : -1;
}

Variant TConnectionStringBuilder::GetParamValue(TConnectionStringParam& param) {
    return FGetParamMethod(param.Code);
}

void TConnectionStringBuilder::SetParamValue(TConnectionStringParam& param, const Variant& value) {
    FSetParamMethod(param.Code, value);
}

std::string TConnectionStringBuilder::ConvertVariantToStr(TConnectionStringParam& param,
                                                          const Variant& value) {
    return param.ConvertVariantToStr(value);
}

Variant TConnectionStringBuilder::ConvertStrToVariant(TConnectionStringParam& param,
                                                      const std::string& value) {
    return param.ConvertStrToVariant(value);
}

// Accepts everything here. ExtractParams calls it with the unquoted value and whether quotes stood
// around it, before the pair is listed, so raising from it stops the reading before any parameter
// is assigned.
void TConnectionStringBuilder::CheckParamValue(const std::string&, const std::string&, bool) {}

// No parameter is secret by this answer. A true answer makes MaskSecrets hide the value, keeps the
// blanks inside its quotes, and makes errors about the key that follows name the secret instead.
bool TConnectionStringBuilder::IsSecretParam(const TConnectionStringParam&) {
    return false;
}

// Answering false makes WriteParam put quotes around a value that would not need them for its
// characters alone.
bool TConnectionStringBuilder::IsValueAllowedUnquoted(const std::string&, const std::string&) {
    return true;
}

// A null default means the parameter has none: InitDefaultValues then leaves its value untouched,
// and WriteParam writes it whenever it is not null.
Variant TConnectionStringBuilder::GetParamDefValue(TConnectionStringParam& param) {
    return param.DefValue;
}

// Answering true makes ProcessExtraParams drop the key silently, so it is accepted without being
// assigned and does not end in the unknown-name error.
bool TConnectionStringBuilder::IsExtraParamName(const std::string&, const std::string&) {
    return false;
}

// ---- quoting

bool TConnectionStringBuilder::IsQuoted(std::string_view value) {
    // The length test keeps a single quote character from counting as both the opening and the
    // closing one.
    return value.size() >= 2 && value.front() == '"' && value.back() == '"';
}

bool TConnectionStringBuilder::HasSpecialChars(std::string_view value) {
    return value.find_first_of(GetSpecialChars()) != std::string_view::npos;
}

std::string TConnectionStringBuilder::UnquoteValue(std::string_view value, bool& quoted) {
    return UnquoteValue(value, quoted, false);
}

// Unquoted text comes back unchanged. Otherwise the outer quotes go and each doubled quote inside
// becomes one: "a""b" gives a"b. With keepBlanks, blanks just inside the quotes stay; without it
// they are trimmed too. The caller must have checked that the quoting closes properly, since only
// both ends are looked at here.
std::string TConnectionStringBuilder::UnquoteValue(std::string_view value, bool& quoted, bool keepBlanks) {
    quoted = IsQuoted(value);
    if (!quoted)
        return std::string(value);
    const std::string_view inner =
        keepBlanks ? value.substr(1, value.size() - 2) : TrimText(value.substr(1, value.size() - 2));
    std::string result;
    result.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        result += inner[i];
        // The second quote of a pair is stepped over after the first has been copied; three in a
        // row therefore give two.
        if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"')
            ++i;
    }
    return result;
}

namespace {

// Outside quotes, "/*" opens a comment that runs to its "*/" or to the end, and a
// control character stops the lexer: such values are quoted like the special ones.
bool NeedsQuotes(std::string_view value) {
    if (TConnectionStringBuilder::HasSpecialChars(value) || value.find("/*") != std::string_view::npos)
        return true;
    // Blanks at either end are kept only inside quotes.
    if (!value.empty() &&
        (static_cast<uint8_t>(value.front()) <= 32 || static_cast<uint8_t>(value.back()) <= 32))
        return true;
    for (const char c : value)
        if (static_cast<uint8_t>(c) < 32)
            return true;
    return false;
}

} // namespace

std::string TConnectionStringBuilder::QuoteValue(std::string_view value) {
    return QuoteValue(value, false);
}

// Writes the form UnquoteValue undoes: with always set, a"b becomes "a""b". The reserved size
// counts the outer quotes only, so doubled quotes may make the string grow.
std::string TConnectionStringBuilder::QuoteValue(std::string_view value, bool always) {
    // Also a value that already begins and ends with a quote: written unchanged it
    // would lose those quotes on reading, and could close its quoting early.
    if (!always && !NeedsQuotes(value))
        return std::string(value);
    std::string result;
    result.reserve(value.size() + 2);
    result += '"';
    for (const char c : value) {
        result += c;
        if (c == '"')
            result += '"';
    }
    result += '"';
    return result;
}

bool TConnectionStringBuilder::IsNameInList(std::string_view name, const std::vector<std::string>& names) {
    for (const std::string& item : names)
        if (SameText(item, name))
            return true;
    return false;
}

// This builder's own parameters answer first, and the extension is asked only about a name unknown
// here. A key neither of them knows counts as not secret.
bool TConnectionStringBuilder::IsSecretKey(const std::string& key) {
    if (const TNameIndexEntry entry = FindName(UpperCase(TrimText(key))); entry.First >= 0)
        return IsSecretParam(*Param(entry.First));
    return FExtBuilder && FExtBuilder->IsSecretKey(key);
}

// Rebuilds the text from the segments as they were written, with quotes, inner blanks, comments
// and separators kept, and replaces only the values of secret keys. Because it splits as
// ExtractParams does, what it hides is what would be applied as the value.
std::string TConnectionStringBuilder::MaskSecrets(const std::string& text) {
    std::unique_ptr<TConnectionStringParser> parser = TConnectionStringParser::Create(TrimmedCopy(text));
    std::string result;
    std::string lexem;
    int32_t code = lcBlank;
    try {
        while (code != lcEnd) {
            std::string key;
            code = ReadSegment(*parser, key, lexem, true);
            result += key;
            if (code != lcEnd)
                result += lexem;
            const bool secret = !TrimText(key).empty() && IsSecretKey(key);
            // A key that ended at ";" without an "=" still takes the next segment as its value, as
            // it does in ExtractParams, so in "Password;x" the x is masked when Password is
            // secret. Only an empty segment or the end of the text has no value to read.
            if (code == lcEnd || (TrimText(key).empty() && code == lxSemicolon))
                continue;
            std::string value;
            code = ReadSegment(*parser, value, lexem, false);
            // An empty secret value is copied as it stands, so the masked text still shows that
            // none was given.
            result += secret && !TrimText(value).empty() ? std::string(SSecretValueMask) : value;
            if (code != lcEnd)
                result += lexem;
        }
    } catch (const Exception&) {
        // A character the lexer refuses (a control character outside quotes) ends
        // what can be split: the rest may hold a secret and is not shown. Applying
        // the text fails on the same character, with its own error.
        result += SSecretValueMask;
    }
    return result;
}

// ---- applying a string

namespace {

// A key as the pending list compares keys: ASCII letters in one case.
std::string FoldedKey(std::string_view key) {
    std::string folded(key);
    for (char& c : folded)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return folded;
}

// The key of the segment a NUL stands in: the text between the last ';' before it and
// the first '=' of that segment.
std::string KeyBeforeNul(std::string_view text, size_t nul) {
    // For "User=a;Pass=b" followed by a NUL at position 13, the last ";" is at 6 and the next "="
    // at 11, which gives "Pass". When no "=" comes before the NUL, the text from the segment's
    // start up to the NUL is taken as the key.
    const size_t start = text.rfind(';', nul);
    const size_t from = start == std::string_view::npos ? 0 : start + 1;
    const size_t equal = text.find('=', from);
    const size_t to = equal == std::string_view::npos || equal > nul ? nul : equal;
    return std::string(TrimText(text.substr(from, to - from)));
}

} // namespace

// Appends the trimmed keys and unquoted values in the order of the text and sets no parameter yet.
// Entries already in params count as given, so a repeat of one of them raises. It also fills
// FKeysAfterSecret for the errors of the later stages.
void TConnectionStringBuilder::ExtractParams(const std::string& connectionString,
                                             TStrValueStringList& params) {
    // The lexer stops at a control character, and each key would read the rest its own
    // way: a NUL anywhere is refused, naming its key.
    if (const size_t nul = connectionString.find('\0'); nul != std::string::npos)
        throw EConnectionStringError(FormatArgs, SConnectParamNul, KeyBeforeNul(connectionString, nul));
    std::unique_ptr<TConnectionStringParser> parser =
        TConnectionStringParser::Create(TrimmedCopy(connectionString));
    // The keys given so far, each looked up once: a list searched for every key made
    // a long string cost its square.
    std::unordered_set<std::string> seen;
    for (int32_t i = 0; i < params.GetCount(); ++i)
        seen.insert(FoldedKey(params.GetKey(i)));
    std::string lexem;
    std::string afterSecret;
    int32_t code = lcBlank;
    while (code != lcEnd) {
        std::string key;
        code = ReadSegment(*parser, key, lexem, true);
        key = TrimmedCopy(key);
        // "=x" has a value but no name and raises, while an empty segment, as in "a=1;;b=2" or
        // after a closing ";", is passed over by the next test.
        if (code == lxEqual && key.empty())
            throw EConnectionStringError(SConnectParamNameMissing);
        if (key.empty())
            continue;
        // In "Password=ab;cd=1" the key cd may really be the tail of a password whose ";" was not
        // quoted. Remembering which secret stood before it lets a later error name Password and
        // not show cd.
        if (!afterSecret.empty())
            FKeysAfterSecret.emplace(FoldedKey(key), afterSecret);
        // Only the key directly after a secret is suspect, so a key that is not secret clears
        // this. Empty segments are skipped earlier and leave it set.
        afterSecret = IsSecretKey(key) ? key : std::string();
        // A key without "=" takes the next segment as its value.
        std::string value;
        if (code != lcEnd)
            code = ReadSegment(*parser, value, lexem, false);
        bool quoted = false;
        value = std::string(TrimText(value));
        // A quote that does not close where the value ends would take the rest of the
        // text (later keys among it) for the value, or leave a stray quote in it.
        if (!value.empty() && value.front() == '"') {
            // Steps over doubled quotes to the one that closes. For "a""b", six characters long, i
            // ends at 5 and 5 + 1 equals the size. For "a"b it ends at 2, and 3 is not 4, so it
            // raises; an unclosed value runs i up to the size and raises as well.
            size_t i = 1;
            while (i < value.size()) {
                if (value[i] == '"') {
                    if (i + 1 < value.size() && value[i + 1] == '"') {
                        i += 2;
                        continue;
                    }
                    break;
                }
                ++i;
            }
            if (i + 1 != value.size())
                throw EConnectionStringError(FormatArgs, SConnectParamQuoteOpen, key);
        }
        // Blanks inside the quotes of a secret may belong to it, so they are kept; for other keys
        // they are trimmed.
        value = UnquoteValue(value, quoted, IsSecretKey(key));
        CheckParamValue(key, value, quoted);
        // Compares folded keys, so "User" and "USER" collide here. Two different names of one
        // parameter pass this test and are dealt with in AssignParams.
        if (!seen.insert(FoldedKey(key)).second)
            throw EConnectionStringError(FormatArgs, SConnectParamAddedTwice, key);
        params.Add(key, value);
        // Below this number of keys, scanning the parameter list is good enough. Once built, the
        // index also serves the secret test of each further key, and repeated calls return at
        // once.
        if (seen.size() >= NameIndexFromKeys)
            UseNameIndex();
    }
}

// These pairs never pass the lexer, so a value such as a;b or one with quotes is taken literally
// and needs no quoting. They share the keys' rule with the text: a name given in both raises.
void TConnectionStringBuilder::AddPairs(const TPairs& pairs, TStrValueStringList& params) {
    // Counts the text's keys together with the new ones, as both are looked up later.
    if (pairs.size() + size_t(params.GetCount()) >= NameIndexFromKeys)
        UseNameIndex();
    std::unordered_set<std::string> seen;
    for (int32_t i = 0; i < params.GetCount(); ++i)
        seen.insert(FoldedKey(params.GetKey(i)));
    for (const auto& [name, given] : pairs) {
        const std::string key = TrimmedCopy(name);
        if (key.empty())
            throw EConnectionStringError(SConnectParamNameMissing);
        if (key.find('\0') != std::string::npos || given.find('\0') != std::string::npos)
            throw EConnectionStringError(FormatArgs, SConnectParamNul, key);
        // A secret is taken exactly as given, with blanks at its ends; other values are trimmed as
        // they are when read from text.
        const std::string value = IsSecretKey(key) ? given : std::string(TrimText(given));
        if (!seen.insert(FoldedKey(key)).second)
            throw EConnectionStringError(FormatArgs, SConnectParamAddedTwice, key);
        params.Add(key, value);
    }
}

// Takes out of params each key this builder knows and sets its parameter, from the highest
// priority down. What stays in the list is unknown here and is left for the extension or the extra
// names.
void TConnectionStringBuilder::AssignParams(TStrValueStringList& params) {
    // Each key once, whichever of its names gave it: a synonym given after its twin
    // would silently override it. A twin that repeats the value, or gives none (the
    // empty keyword arguments a caller passes for "not set"), changes nothing.
    std::vector<std::tuple<int32_t, std::string, std::string>> assigned;
    // Each pending key's entry of the name index, found once for every priority.
    if (size_t(params.GetCount()) >= NameIndexFromKeys)
        UseNameIndex();
    // Runs parallel to params: entry i belongs to key i, so a key removed from one must be removed
    // from the other at the same position.
    std::vector<TNameIndexEntry> entries(size_t(params.GetCount()));
    for (int32_t i = 0; i < params.GetCount(); ++i)
        entries[size_t(i)] = FindName(UpperCase(params.GetKey(i)));
    for (int priority = ppHighest; priority >= ppLowest; --priority) {
        int32_t i = 0;
        while (i < params.GetCount()) {
            // A name shared by parameters of different priority goes to the highest one, because
            // the key is deleted there and the later passes no longer see it.
            const int32_t index = entries[size_t(i)].ByPriority[priority];
            if (index < 0) {
                ++i;
                continue;
            }
            bool repeated = false;
            for (const auto& [seen, name, value] : assigned) {
                if (seen != index)
                    continue;
                // If Server and Host name one parameter, "Server=a;Host=a" and "Server=a;Host="
                // are accepted and "Server=a;Host=b" raises. Twins meet in the same pass, since
                // both lead to the one parameter and its one priority.
                const std::string_view again = TrimText(params.GetValue(i));
                if (!again.empty() && again != TrimText(value))
                    throw EConnectionStringError(FormatArgs, SConnectParamSynonymTwice, name,
                                                 params.GetKey(i));
                repeated = true;
            }
            if (!repeated) {
                assigned.emplace_back(index, params.GetKey(i), params.GetValue(i));
                const auto secret = FKeysAfterSecret.find(FoldedKey(params.GetKey(i)));
                SetParamStrValue(*Param(index), params.GetValue(i),
                                 secret != FKeysAfterSecret.end() ? secret->second : std::string());
            }
            // The next key moves into position i, so i is not advanced after a removal.
            params.Delete(i);
            entries.erase(entries.begin() + i);
        }
    }
}

void TConnectionStringBuilder::ProcessExtraParams(TStrValueStringList& params) {
    int32_t i = 0;
    while (i < params.GetCount()) {
        if (IsExtraParamName(params.GetKey(i), params.GetValue(i)))
            params.Delete(i);
        else
            ++i;
    }
}

void TConnectionStringBuilder::ParseConnectionString(const std::string& connectionString) {
    ParseConnectionString(connectionString, TPairs());
}

// Assigning comes before the test for unknown names, so a misspelt key raises only after the known
// ones have been set; SetConnectionString relies on its own restore for that. Extra names are
// dropped last, once both builders have had their chance to assign them.
void TConnectionStringBuilder::ParseConnectionString(const std::string& connectionString,
                                                     const TPairs& pairs) {
    TStrValueStringList params;
    // Has to happen before ExtractParams, which adds without replacing: an entry kept from an
    // earlier text would make an error about this one name the wrong secret.
    FKeysAfterSecret.clear();
    ExtractParams(connectionString, params);
    AddPairs(pairs, params);
    AssignParams(params);
    if (FExtBuilder) {
        // The keys the extension takes were read here: it learns which came after a
        // secret's value.
        FExtBuilder->FKeysAfterSecret = FKeysAfterSecret;
        FExtBuilder->AssignParams(params);
    }
    ProcessExtraParams(params);
    if (FExtBuilder)
        FExtBuilder->ProcessExtraParams(params);
    if (params.GetCount() > 0) {
        // A leftover key that stood right after a secret may be a piece of it, so the message
        // names the secret's key and keeps the unknown one out.
        const auto secret = FKeysAfterSecret.find(FoldedKey(params.GetKey(0)));
        if (secret != FKeysAfterSecret.end())
            throw EConnectionStringError(FormatArgs, SConnectParamUnknownAfterSecret, secret->second,
                                         secret->second);
        throw EConnectionStringError(FormatArgs, SConnectParamNameUnknown, params.GetKey(0));
    }
}

// Conversion and setter share the try block, so a value refused by the setter is reported like one
// that cannot be converted. The test on afterSecret comes before the rethrow because even an
// EConnectionStringError may quote the value.
void TConnectionStringBuilder::SetParamStrValue(TConnectionStringParam& param, const std::string& value,
                                                const std::string& afterSecret) {
    try {
        SetParamValue(param, ConvertStrToVariant(param, value));
    } catch (const std::exception& e) {
        // Neither the value nor the reason (which quotes it) is shown.
        if (!afterSecret.empty())
            throw EConnectionStringError(FormatArgs, SInvalidConnectParamAfterSecret, param.Name, afterSecret,
                                         afterSecret);
        if (dynamic_cast<const EConnectionStringError*>(&e) != nullptr)
            throw;
        const std::string shown = IsSecretParam(param) ? std::string(SSecretValueMask) : value;
        throw EConnectionStringError(Format(SInvalidConnectParamValue, param.Name, shown) + "\r\n" +
                                     e.what());
    }
}

void TConnectionStringBuilder::InitDefaultValues() {
    for (int32_t i = 0; i < FParams.Count(); ++i) {
        TConnectionStringParam& param = *Param(i);
        const Variant defValue = GetParamDefValue(param);
        if (!VarIsNull(defValue))
            SetParamValue(param, defValue);
    }
}

// Defaults go in first, so a parameter that the new text leaves out returns to its default instead
// of keeping what an earlier string gave it.
void TConnectionStringBuilder::ApplyConnectionString(const std::string& value, const TPairs& pairs) {
    if (FExtBuilder)
        FExtBuilder->InitDefaultValues();
    InitDefaultValues();
    if (pairs.empty())
        ParseConnectionString(value);
    else
        ParseConnectionString(value, pairs);
}

void TConnectionStringBuilder::SetConnectionString(const std::string& value) {
    SetConnectionString(value, TPairs());
}

// The comparison is with the string this builder would write itself, so the same settings spelled
// differently are applied again. Given pairs are always applied, as they are not part of the
// compared text.
void TConnectionStringBuilder::SetConnectionString(const std::string& value, const TPairs& pairs) {
    // Read outside the try block: if it raises, nothing has been changed yet. It leaves out values
    // that equal their defaults, which is enough for restoring, as ApplyConnectionString sets the
    // defaults first.
    const std::string previous = GetConnectionString();
    if (previous == value && pairs.empty())
        return;
    try {
        ApplyConnectionString(value, pairs);
    } catch (...) {
        // One attempt to put the previous values back: a text that cannot be applied
        // again would otherwise fail the same way over and over. Its own failure is
        // dropped in favour of the first error.
        const std::exception_ptr first = std::current_exception();
        try {
            ApplyConnectionString(previous, TPairs());
        } catch (...) {
        }
        std::rethrow_exception(first);
    }
}

// ---- writing a string

void TConnectionStringBuilder::WriteParam(std::string& result, TConnectionStringParam& param) {
    try {
        const Variant value = GetParamValue(param);
        if (VarIsNull(value))
            return;
        // Empty text in a parameter that is not a string means no value. A string parameter goes
        // on: with a default of "x", an empty value must be written as "Name=", or reading it back
        // would give "x".
        if (param.DataType != varString && VarIsStr(value) && value.AsString().empty())
            return;
        const std::string text = ConvertVariantToStr(param, value);
        const Variant defValue = GetParamDefValue(param);
        if (!VarIsNull(defValue)) {
            // Compares the written forms and not the variants, so the number 15 and the text "15"
            // count as equal.
            if (text == ConvertVariantToStr(param, defValue))
                return;
            const Variant& alt = param.AltDefValues;
            if (VarIsArray(alt)) {
                for (int32_t i = VarArrayLowBound(alt, 1); i <= VarArrayHighBound(alt, 1); ++i)
                    if (text == ConvertVariantToStr(param, VarArrayGet(alt, {i})))
                        return;
            } else if (!VarIsNull(alt) && text == ConvertVariantToStr(param, alt)) {
                return;
            }
        }
        // The separator depends on the text so far, not on the parameter's position, so skipped
        // parameters leave no stray ";" and the extension's parameters join on correctly.
        if (!result.empty())
            result += ';';
        result += param.Name;
        result += '=';
        result += QuoteValue(text, !IsValueAllowedUnquoted(param.Name, text));
    } catch (const EConnectionStringError&) {
        throw;
    } catch (const std::exception& e) {
        throw EConnectionStringError(Format(SConnectParamInternalError, param.Name) + "\r\n" + e.what());
    }
}

// The outer loop makes the order depend on priority first and on the position in the list second,
// so the same values give the same text, which the comparison in SetConnectionString needs.
void TConnectionStringBuilder::WriteParams(std::string& result) {
    for (int priority = ppHighest; priority >= ppLowest; --priority)
        for (int32_t i = 0; i < FParams.Count(); ++i)
            if (Param(i)->Priority == priority)
                WriteParam(result, *Param(i));
}

std::string TConnectionStringBuilder::GetConnectionString() {
    std::string result;
    WriteParams(result);
    if (FExtBuilder)
        FExtBuilder->WriteParams(result);
    return result;
}

// ---- TConnectionStringParser ---------------------------------------------------------

void TConnectionStringParser::InitParser() {
    // The base goes first so that nothing it sets can undo the choices below.
    TParser::InitParser();
    // Blanks and comments must reach ReadSegment as lexemes: it joins them back, so a value of two
    // words keeps the blank between them and MaskSecrets can return the text as written.
    SetOmitBlank(false);
    SetOmitComment(false);
    SetDisableInlineComment(true);
    // ExtractParams expects a quoted value to arrive with its quotes still on, as it checks the
    // closing one and removes them itself.
    SetQuotedString(true);
    SetUppered(false);
    SetKeywordList(ConnectionStringKeywords());
}

bool TConnectionStringParser::IsStringQuote(char ch) {
    // An apostrophe is ordinary text, in agreement with IsQuoted and QuoteValue, which know the
    // double quote alone.
    return ch == '"';
}

// ---- unit ----------------------------------------------------------------------------

TLexemList* ConnectionStringKeywords() {
    // The unit object keeps ownership; callers borrow the pointer between
    // QvConnectionStringInitialize and QvConnectionStringFinalize.
    return &GConnectionStringKeywords.Get();
}

void QvConnectionStringInitialize() {
    // The list stays empty, so no word in a connection string is read as a keyword. It is sorted
    // and indexed before Start hands it over, so a parser meets it only in its finished state.
    auto keywords = std::make_unique<TLexemList>();
    keywords->Sort();
    keywords->BuildLengthIndex();
    GConnectionStringKeywords.Start(std::move(keywords));
}

void QvConnectionStringFinalize() {
    // Parsers were given a bare pointer to this list, so none may still be in use when it is
    // stopped.
    GConnectionStringKeywords.Stop();
}

} // namespace tessaly
