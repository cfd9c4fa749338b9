#pragma once
// Conditions over a record set's fields: the local filter, aggregate and
// internal-calculation expressions, and constraints. A condition's text parses into
// a tree of expression nodes (recursive descent over the TBoolParser lexer); the
// record set evaluates the tree on a record (TData::Eval).
//
// The filter language, loosest binding first: OR, AND, NOT, one comparison (=, <>,
// <, >, <=, >=, IS [NOT] NULL, [NOT] LIKE, [NOT] IN (list), [NOT] BETWEEN a AND b),
// + and -, * and /, then primaries: constants, field names (dotted, or in [ ]
// brackets with blanks), parentheses, unary - and +, NOT, GETDATE and the functions
// LOWER, UPPER, YEAR ... SECOND, DATE, TIME, TRIM, TRIMLEFT, TRIMRIGHT, SUBSTRING.
//
// Two rules kept on purpose: "=" and "<>" on text follow the LIKE wildcards, and
// "IS NULL" is true for an empty text as well as for Null.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/MemData.h"
#include "dataset/MemDataBoolParser.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

namespace MemDataFilterConsts {
constexpr const char* SIllegalFilter = "Illegal filter expression";
constexpr const char* SIllegalAggregate = "Illegal aggregate expression";
constexpr const char* SIllegalInternalCalc = "Illegal internal calc expression";
constexpr const char* SIllegalConstraint = "Illegal constraint expression";
} // namespace MemDataFilterConsts

enum TExpressionType : uint8_t {
    ntUnknown,
    ntEqual,
    ntMore,
    ntLess,
    ntMoreEqual,
    ntLessEqual,
    ntNoEqual,
    ntAnd,
    ntOr,
    ntNot,
    ntField,
    ntValue,
    ntTrue,
    ntFalse,
    ntLike,
    ntNotLike,
    ntIn,
    ntNotIn,
    ntLower,
    ntUpper,
    ntBetween,
    ntNotBetween,
    ntYear,
    ntMonth,
    ntDay,
    ntHour,
    ntMinute,
    ntSecond,
    ntDate,
    ntTime,
    ntTrim,
    ntTrimLeft,
    ntTrimRight,
    ntSubstring,
    ntPlus,
    ntMinus,
    ntMul,
    ntDiv,
    ntMatch,
    ntGlob,
    ntRegExp,
    ntIsNull,
    ntIsNotNull
};

// One node of a parsed condition. The links are references: a node may be the
// operand of two nodes (both halves of a BETWEEN share the tested operand), so the
// condition owns every node through its own list and never frees by walking.
class TExpressionNode : public TObject {
    TESSALY_CLASS(TExpressionNode, TObject)
public:
    TExpressionNode* NextNode = nullptr;
    TExpressionType NodeType = ntUnknown;
    // The operand of NOT; the left operand of two-operand nodes; on a field or value
    // node, the function applied to it.
    TExpressionNode* LeftOperand = nullptr;
    // The right operand; on a field or value node carrying a function, the
    // function's next argument.
    TExpressionNode* RightOperand = nullptr;
    // On a value node standing for a nested function call: that call.
    TExpressionNode* NestedOperand = nullptr;
    TFieldDesc* FieldDesc = nullptr;
    Variant Value;
    // On the root: some field read by the expression is calculated.
    bool UseCalcFields = false;
};

class TCondition : public TObject {
    TESSALY_CLASS(TCondition, TObject)
public:
    TCondition(TData* data, std::string text) : Data(data), Text(std::move(text)) {}
    ~TCondition() override;
    TCondition(const TCondition&) = delete;
    TCondition& operator=(const TCondition&) = delete;

    [[noreturn]] virtual void RaiseError() const = 0;
    virtual TFieldDesc* FindField(const std::string& name);
    // Parses Text into Expression; a blank text gives none. On failure nothing of
    // the tree is left and the error passes on.
    virtual void Parse();
    virtual void ClearExpression();

    TData* Data;
    TExpressionNode* Expression = nullptr;
    std::string Text;

protected:
    TExpressionNode* CreateNode(TExpressionType type = ntUnknown);

private:
    void Read();
    TExpressionType GetNodeType(int32_t op);
    TExpressionType GetFunctionType();
    TExpressionNode* ParseOr();
    TExpressionNode* ParseAnd();
    TExpressionNode* ParseNot();
    TExpressionNode* ParseCondition();
    TExpressionNode* ParseBetween(TExpressionNode* node);
    TExpressionNode* ParseSum();
    TExpressionNode* ParseProduct();
    TExpressionNode* ParsePrimary();
    std::string ParseFieldName();
    TExpressionNode* ParseBracketedField();
    TExpressionNode* ParseValueList();
    TExpressionNode* ParseFunction(int minArgs, int maxArgs);
    TFieldDesc* FieldOrError(const std::string& name);
    [[noreturn]] void Fail() const;

    std::vector<std::unique_ptr<TExpressionNode>> FNodes;
    TBoolParser* FParser = nullptr;
    int32_t FCode = 0;
    std::string FLexeme;
};

class TFilter : public TCondition {
    TESSALY_CLASS(TFilter, TCondition)
public:
    using TCondition::TCondition;
    [[noreturn]] void RaiseError() const override;
};

class TAggregateExpression : public TCondition {
    TESSALY_CLASS(TAggregateExpression, TCondition)
public:
    using TCondition::TCondition;
    [[noreturn]] void RaiseError() const override;
};

class TInternalCalcExpression : public TCondition {
    TESSALY_CLASS(TInternalCalcExpression, TCondition)
public:
    using TCondition::TCondition;
    [[noreturn]] void RaiseError() const override;
};

class TConstraint : public TCondition {
    TESSALY_CLASS(TConstraint, TCondition)
public:
    TConstraint(TData* data, std::string text, std::string errorMessage, bool parseNow);
    [[noreturn]] void RaiseError() const override;
    void Parse() override;
    void ClearExpression() override;
    // Raises the stored message exactly as it stands.
    [[noreturn]] void RaiseViolation() const;

    std::string ErrorMessage;
    // The first name no field answers to: it stands for the constrained field.
    std::string FieldAlias;
    bool UsesOtherFields = false;

protected:
    // For TFieldConstraint, whose field must be set before a parse runs.
    struct TDeferParse {};
    TConstraint(TData* data, std::string text, std::string errorMessage, TDeferParse);
};

// A constraint on one field, checked before a value is written into it.
class TFieldConstraint : public TConstraint {
    TESSALY_CLASS(TFieldConstraint, TConstraint)
public:
    TFieldConstraint(TData* data, std::string text, std::string errorMessage, TFieldDesc* fieldDesc,
                     bool parseNow);
    TFieldDesc* FindField(const std::string& name) override;

    TFieldDesc* FieldDesc;
};

// The LIKE match of the filter language: "%" and "*" any run, "_" one character,
// a backslash makes the next "%", "*", "_" or backslash literal; byte for byte,
// case-sensitive, over the whole value.
bool MatchesLike(const std::string& value, const std::string& pattern);

} // namespace tessaly
