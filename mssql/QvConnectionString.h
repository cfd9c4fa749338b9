#pragma once
// Connection strings: pairs of a key and a value joined by "=" and separated by ";".
//
// A builder holds a table of the keys it knows, each standing for one property of
// its owner (addressed by an integer code), with synonyms, a value type, a default
// and a priority. Applying a string sets the owner's properties through a callback;
// writing one reads them back through another and writes only the keys whose values
// differ from their defaults. The builder keeps no copy of the values.
//
// A builder may carry an extension builder whose keys it serves as its own: its own
// keys are applied and written first, then the extension's.
//
// Quoting: a value holding a double quote, ";" or "=" is written between double
// quotes with inner double quotes doubled, whatever it looks like, so every value
// reads back exactly as it was (a value that merely looks quoted, such as "a";x="b",
// must not be able to add keys of its own).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/QvParser.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlException.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

namespace QvConnectionStringConsts {
constexpr const char* SConnectParamNameMissing = "Connection parameter name missing";
constexpr const char* SConnectParamAddedTwice = "Connection parameter can't be added twice: %s";
constexpr const char* SConnectParamSynonymTwice =
    "Connection parameter can't be added twice: %s, given also as %s (two names of one key)";
constexpr const char* SConnectParamQuoteOpen =
    "The value of connection parameter %s opens a double quote that is not closed where the value ends";
constexpr const char* SConnectParamNul = "The value of connection parameter %s contains a NUL character";
constexpr const char* SConnectParamNameUnknown = "Connection parameter name is unknown: %s";
constexpr const char* SConnectParamUnknownAfterSecret =
    "Connection parameter name is unknown: the key after the value of %s, not shown as it may be a piece of "
    "that value (a value holding ';' is written in double quotes: %s=\"a;b\")";
constexpr const char* SInvalidConnectParamValue = "Invalid connection parameter or value:\r\n  %s=%s";
constexpr const char* SInvalidConnectParamAfterSecret =
    "Invalid connection parameter or value:\r\n  %s, the key after the value of %s: its value is not shown "
    "as it "
    "may be a piece of that value (a value holding ';' is written in double quotes: %s=\"a;b\")";
constexpr const char* SConnectParamInternalError = "Internal error\r\nConnection parameter: %s";
constexpr const char* SValueCantBeEmpty = "Value can't be Empty";
constexpr const char* SValueCantBeNull = "Value can't be Null";
constexpr const char* SValueCantBeUnknown = "Value can't be Unknown";
constexpr const char* SCouldNotConvertOrdinal = "Could not convert into ordinal value";
constexpr const char* SCouldNotConvertBoolean = "Could not convert into boolean value";
constexpr const char* SCouldNotConvertEnum = "Could not convert into enumeration";
constexpr const char* SUnknownParamType = "Unknown parameter type";
constexpr const char* SInvalidBoolean = "'%s' is not a valid boolean value";
constexpr const char* SEnumValueUnknown = "The connection parameter %s does not take '%s': it takes %s";
constexpr const char* SEncryptStrict =
    "Encrypt=strict needs TDS 8 (TLS before any TDS byte), which this driver does not speak: use "
    "Encrypt=mandatory (or True) with a certificate check";
constexpr const char* SCallbackMissing = "A connection-string builder needs both property callbacks";
constexpr const char* SConnectParamInvalidChar =
    "Invalid character '%s' in non-quoted connection parameter value";
// Stands for the value of a secret key in every message.
constexpr const char* SSecretValueMask = "***";
} // namespace QvConnectionStringConsts

TESSALY_DECLARE_EXCEPTION(EConnectionStringError, Exception)

// The order in which keys are applied and written: ppHighest first.
enum TConnectionStringParamPriotity : uint8_t { ppLowest, ppLow, ppNormal, ppHigh, ppHighest };

// Value types of keys: the variant codes of a 32-bit integer, a Boolean and an
// 8-bit text, and one of the builder's own for enumerations (whose values travel as
// their ordinals).
constexpr TVarType varEnumeration = 0x01FF;

// The member names of an enumeration, indexed by ordinal.
struct TEnumTypeInfo {
    const char* Name;
    std::vector<std::string> Names;
};

class TConnectionStringParam : public TObject {
    TESSALY_CLASS(TConnectionStringParam, TObject)
public:
    TConnectionStringParam(TConnectionStringParamPriotity priority, std::string name,
                           std::vector<std::string> synonyms, int32_t code, TVarType dataType,
                           Variant defValue, Variant altDefValues, const TEnumTypeInfo* enumType,
                           std::string enumPrefix);

    // `upperKey` is a key already upper-cased in ASCII.
    bool IsName(std::string_view upperKey) const;
    // The ordinal of the member named `text` (ASCII case ignored), tried again with
    // EnumPrefix in front; -1 when none matches.
    int32_t EnumNameToValue(std::string_view text) const;
    // The member's name without EnumPrefix.
    std::string EnumValueToName(int32_t value) const;
    // Every member's name as a message lists them: "a, b or c".
    std::string EnumNamesText() const;
    Variant ConvertStrToVariant(const std::string& text) const;
    std::string ConvertVariantToStr(const Variant& value) const;

    TConnectionStringParamPriotity Priority;
    std::string Name;
    std::string UpperName;
    std::vector<std::string> Synonyms;
    std::vector<std::string> UpperSynonyms;
    int32_t Code;
    TVarType DataType;
    Variant DefValue;
    Variant AltDefValues;
    const TEnumTypeInfo* EnumType;
    std::string EnumPrefix;
};

using TGetConnectionStringParamMethod = std::function<Variant(int32_t propCode)>;
using TSetConnectionStringParamMethod = std::function<void(int32_t propCode, const Variant& propValue)>;

class TConnectionStringBuilder;

// Class reference of a builder family: creates a builder of the class it was taken
// from, with its keys registered.
class TConnectionStringBuilderClass {
public:
    using TCreate = std::unique_ptr<TConnectionStringBuilder> (*)(TGetConnectionStringParamMethod getParam,
                                                                  TSetConnectionStringParamMethod setParam);
    TConnectionStringBuilderClass() = default;
    TConnectionStringBuilderClass(const char* name, TCreate create) : FName(name), FCreate(create) {}
    template <class T> static TConnectionStringBuilderClass Of() {
        return TConnectionStringBuilderClass(
            T::StaticClassName(),
            [](TGetConnectionStringParamMethod g,
               TSetConnectionStringParamMethod s) -> std::unique_ptr<TConnectionStringBuilder> {
                return T::template Create<T>(std::move(g), std::move(s));
            });
    }
    bool Assigned() const { return FCreate != nullptr; }
    const char* ClassName() const { return FName; }
    std::unique_ptr<TConnectionStringBuilder> Create(TGetConnectionStringParamMethod getParam,
                                                     TSetConnectionStringParamMethod setParam) const {
        return FCreate(std::move(getParam), std::move(setParam));
    }

private:
    const char* FName = "";
    TCreate FCreate = nullptr;
};

class TConnectionStringBuilder : public TObject {
    TESSALY_CLASS(TConnectionStringBuilder, TObject)
public:
    ~TConnectionStringBuilder() override;
    TConnectionStringBuilder(const TConnectionStringBuilder&) = delete;
    TConnectionStringBuilder& operator=(const TConnectionStringBuilder&) = delete;

    // Builds a builder of class T: the empty table, T's InitParams, then the two
    // callbacks (both required).
    template <class T>
    static std::unique_ptr<T> Create(TGetConnectionStringParamMethod getParam,
                                     TSetConnectionStringParamMethod setParam) {
        std::unique_ptr<T> builder(new T());
        builder->Construct(std::move(getParam), std::move(setParam));
        return builder;
    }

    using TPairs = std::vector<std::pair<std::string, std::string>>;

    std::string GetConnectionString();
    void SetConnectionString(const std::string& value);
    // The text, then each pair as a key with its value exactly as given: no quoting,
    // splitting or comment of the text can reach a pair (a value's blanks at either
    // end go, as in the text, except for a secret's). A key given twice, in the text or
    // the pairs and under any of its names, is refused.
    void SetConnectionString(const std::string& value, const TPairs& pairs);

    void AddParam(TConnectionStringParamPriotity priority, const std::string& name,
                  std::vector<std::string> synonyms, int32_t code, TVarType dataType, Variant defValue,
                  const TEnumTypeInfo* enumType = nullptr, const std::string& enumPrefix = std::string());
    void AddParamEx(TConnectionStringParamPriotity priority, const std::string& name,
                    std::vector<std::string> synonyms, int32_t code, TVarType dataType, Variant defValue,
                    const std::vector<Variant>& altDefValues, const TEnumTypeInfo* enumType = nullptr,
                    const std::string& enumPrefix = std::string());
    void DeleteParam(int32_t code);

    virtual void SetExtBuilderClass(const TConnectionStringBuilderClass& builderClass);
    virtual void FreeExtBuilder();
    TConnectionStringBuilder* ExtBuilder() const { return FExtBuilder.get(); }

    int32_t ParamCount() const { return FParams.Count(); }
    TConnectionStringParam* Param(int32_t index) const {
        return static_cast<TConnectionStringParam*>(FParams.Items(index));
    }
    // The index of the first parameter of `priority` that `key` names, or -1.
    int32_t FindParamIndex(const std::string& key, TConnectionStringParamPriotity priority) const;

    // Quoting rules. No descendant changes them, so they need no builder.
    static bool IsQuoted(std::string_view value);
    static std::string_view GetSpecialChars() { return "\";="; }
    static bool HasSpecialChars(std::string_view value);
    // A quoted value loses its outer quotes, the blanks and control characters just
    // inside them, and every doubled quote becomes one.
    static std::string UnquoteValue(std::string_view value, bool& quoted);
    // keepBlanks keeps the blanks inside the quotes (a secret's every character counts).
    static std::string UnquoteValue(std::string_view value, bool& quoted, bool keepBlanks);
    static std::string QuoteValue(std::string_view value);
    // With `always`, quoted whatever it holds.
    static std::string QuoteValue(std::string_view value, bool always);
    static bool IsNameInList(std::string_view name, const std::vector<std::string>& names);

    // Whether `key` names a secret key of this builder or of its extension.
    bool IsSecretKey(const std::string& key);
    // The text as written, with the value of every secret key replaced by "***":
    // what may be shown of a connection string. Pairs are split as applying splits
    // them, so no value escapes the mask by its spelling.
    std::string MaskSecrets(const std::string& text);

protected:
    TConnectionStringBuilder() = default;

    virtual void InitParams() = 0;
    virtual Variant GetParamValue(TConnectionStringParam& param);
    virtual void SetParamValue(TConnectionStringParam& param, const Variant& value);
    virtual std::string ConvertVariantToStr(TConnectionStringParam& param, const Variant& value);
    virtual Variant ConvertStrToVariant(TConnectionStringParam& param, const std::string& value);
    virtual void CheckParamValue(const std::string& name, const std::string& value, bool quoted);
    virtual void ParseConnectionString(const std::string& connectionString);
    void ParseConnectionString(const std::string& connectionString, const TPairs& pairs);
    virtual Variant GetParamDefValue(TConnectionStringParam& param);
    virtual void InitDefaultValues();
    // afterSecret: the secret key whose value the key's text came behind; a refused
    // value is then not shown, as it may be a piece of the secret.
    virtual void SetParamStrValue(TConnectionStringParam& param, const std::string& value,
                                  const std::string& afterSecret = std::string());
    virtual bool IsExtraParamName(const std::string& name, const std::string& value);
    virtual void ProcessExtraParams(TStrValueStringList& params);
    virtual void WriteParam(std::string& result, TConnectionStringParam& param);
    // Keys whose values are secrets (passwords, tokens): a message shows "***" in
    // place of such a value. The written string keeps them, since applying it again
    // (the restore after a failed string, the pool) needs them.
    virtual bool IsSecretParam(const TConnectionStringParam& param);
    // Whether this builder's own CheckParamValue accepts `value` for `key` without
    // quotes. A value it would refuse is written quoted, so that whatever a builder
    // writes, the same builder reads back.
    virtual bool IsValueAllowedUnquoted(const std::string& key, const std::string& value);

    // Splits a text into (key as written, unquoted value) pairs.
    void ExtractParams(const std::string& connectionString, TStrValueStringList& params);
    // Applies and removes the pending pairs that this builder's table knows.
    void AssignParams(TStrValueStringList& params);
    void WriteParams(std::string& result);

private:
    void Construct(TGetConnectionStringParamMethod getParam, TSetConnectionStringParamMethod setParam);
    void AddParamObject(std::unique_ptr<TConnectionStringParam> param);
    void ApplyConnectionString(const std::string& value, const TPairs& pairs);
    void AddPairs(const TPairs& pairs, TStrValueStringList& params);

    // Each name and synonym of the table (upper case) and the first parameter of each
    // priority that it names. A handful of keys is looked up in the table itself:
    // every connect builds a table, pooled ones too, and indexing it would cost more
    // than those few lookups. A list of many keys has the index made once, so that a
    // string of any length costs in proportion to its keys; a change to the table
    // drops it.
    struct TNameIndexEntry {
        int32_t ByPriority[ppHighest + 1] = {-1, -1, -1, -1, -1};
        int32_t First = -1;
    };
    static constexpr size_t NameIndexFromKeys = 16;
    void UseNameIndex();
    void DropNameIndex();
    TNameIndexEntry FindName(const std::string& upperKey) const;

    TQvObjectList FParams;
    // The keys of the last parse that came right after a secret key's value (folded
    // key -> the secret key as written): "PWD=ab;cd" makes "cd" a key, and an error
    // naming it would show a piece of the password.
    std::unordered_map<std::string, std::string> FKeysAfterSecret;
    std::unordered_map<std::string, TNameIndexEntry> FNameIndex;
    bool FNameIndexBuilt = false;
    TGetConnectionStringParamMethod FGetParamMethod;
    TSetConnectionStringParamMethod FSetParamMethod;
    TConnectionStringBuilderClass FExtBuilderClass;
    std::unique_ptr<TConnectionStringBuilder> FExtBuilder;
};

// The base of the SQL Server builders; it registers no key of its own.
class TQvConnectionStringBuilder : public TConnectionStringBuilder {
    TESSALY_CLASS(TQvConnectionStringBuilder, TConnectionStringBuilder)
protected:
    friend class TConnectionStringBuilder;
    TQvConnectionStringBuilder() = default;
    void InitParams() override {}
};

using TQvConnectionStringBuilderClass = TConnectionStringBuilderClass;

// The lexer of connection strings: blank runs come back as lexemes, a string opens
// only with a double quote and keeps its quotes, no line comments, no keywords. The
// lexeme texts put together give back the input exactly.
class TConnectionStringParser : public TParser {
    TESSALY_CLASS(TConnectionStringParser, TParser)
public:
    static std::unique_ptr<TConnectionStringParser> Create(const std::string& text) {
        return Construct(std::unique_ptr<TConnectionStringParser>(new TConnectionStringParser()), text);
    }

protected:
    TConnectionStringParser() = default;
    void InitParser() override;
    bool IsStringQuote(char ch) override;
};

// The empty keyword list every connection-string lexer uses.
TLexemList* ConnectionStringKeywords();

void QvConnectionStringInitialize();
void QvConnectionStringFinalize();

} // namespace tessaly
