// Evaluation of parsed conditions on a record, the record set's filter, and the
// constraint checks.

#include <cmath>
#include <limits>

#include "dataset/MemData.h"
#include "dataset/MemDataFilter.h"
#include "dataset/QvSQLInfo.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

// lrGiveUp says that the value ran out while pattern was left. Starting later leaves even less of
// the value, so the wildcard loops stop on it, whereas lrNoMatch lets them try the next position.
enum TLikeResult { lrMatch, lrNoMatch, lrGiveUp };

bool IsWildcard(char c) {
    return c == '%' || c == '*';
}

// Matches v from i against p from j, byte by byte and with regard to case. For "abc" and "a%c" the
// letter a matches, then the wildcard tries the remaining "c" at b, fails, tries it at c and
// succeeds.
TLikeResult Like(const std::string& v, size_t i, const std::string& p, size_t j) {
    while (j < p.size()) {
        // Once the value is used up only wildcards can still match. This test also guarantees that
        // v[i] is within the text in the comparison below.
        if (i >= v.size() && !IsWildcard(p[j]))
            break;
        if (!IsWildcard(p[j])) {
            bool escaped = false;
            // A backslash makes a following wildcard, underscore or backslash literal. Before
            // another character, or at the end of the pattern, it stands for itself.
            if (p[j] == '\\' && j + 1 < p.size() &&
                (IsWildcard(p[j + 1]) || p[j + 1] == '_' || p[j + 1] == '\\')) {
                ++j;
                escaped = true;
            }
            // An unescaped underscore accepts whichever byte stands at i, while an escaped one has
            // to be equal like an ordinary character.
            if (p[j] != v[i] && (escaped || p[j] != '_'))
                return lrNoMatch;
            ++i;
            ++j;
            continue;
        }
        // A wildcard at the very end takes whatever remains, even nothing, so no recursion is
        // needed.
        if (j == p.size() - 1)
            return lrMatch;
        for (;;) {
            // The rest of the pattern is tried at each position from i on, including the end of
            // the value, since a wildcard may stand for nothing. A match or a give-up ends the
            // search at once.
            const TLikeResult rest = Like(v, i, p, j + 1);
            if (rest != lrNoMatch)
                return rest;
            if (i >= v.size())
                return lrGiveUp;
            ++i;
        }
    }
    // The pattern is used up but text is left over, which an earlier wildcard may still absorb by
    // starting later; hence lrNoMatch and not lrGiveUp.
    if (i < v.size())
        return lrNoMatch;
    if (j < p.size())
        return lrGiveUp;
    return lrMatch;
}

bool IsText(const Variant& v) {
    return VarIsStr(v);
}

bool IsDateTime(const Variant& v) {
    return (v.VType() & varTypeMask) == varDate;
}

bool IsDateType(uint16_t dataType) {
    return dataType == dtDate || dataType == dtTime || dataType == dtDateTime;
}

bool IsCalculated(const TFieldDesc* field) {
    return field->FieldDescKind() == fdkCalculated || field->FieldDescKind() == fdkInternalCalc;
}

// Whole milliseconds of a date-time, sign kept: -1.5 and 1.5 are different days.
int64_t Milliseconds(double dateTime) {
    // Adding one half before floor rounds to the nearest millisecond, so tiny differences between
    // doubles vanish: 1.5 days become 129600000 and -1.5 days become -129600000.
    return static_cast<int64_t>(std::floor(dateTime * 86400000.0 + 0.5));
}

Variant TextToDateTime(const Variant& text) {
    double value = 0;
    // The default format settings are tried first; text they do not accept goes to the general
    // variant conversion.
    if (TryStrToDateTime(text.AsString(), value, DefaultFormatSettings()))
        return Variant::FromDate(value);
    return VarAsType(text, varDate);
}

double DateOf(const Variant& x) {
    if (IsText(x)) {
        double value = 0;
        // Text that is not a plain date is converted as a full date-time, so the result may carry
        // a time part.
        if (!TryStrToDate(x.AsString(), value, DefaultFormatSettings()))
            return VarAsType(x, varDate).AsDateTime();
        return value;
    }
    return x.AsDateTime();
}

double TimeOf(const Variant& x) {
    if (IsText(x)) {
        double value = 0;
        if (!TryStrToTime(x.AsString(), value, DefaultFormatSettings()))
            return VarAsType(x, varDate).AsDateTime();
        return value;
    }
    return x.AsDateTime();
}

std::u16string TrimUnits(const std::u16string& s, bool left, bool right) {
    size_t b = 0;
    size_t e = s.size();
    // Units up to 32 are stripped, which takes in tabs and line breaks as well as spaces. The
    // bounds stop at each other, so blank text ends up empty.
    while (left && b < e && s[b] <= 32)
        ++b;
    while (right && e > b && s[e - 1] <= 32)
        --e;
    return s.substr(b, e - b);
}

int32_t ArgumentValue(const TExpressionNode* argument) {
    // Positions have to be plain constants; a field or a computed expression in their place raises
    // a conversion error.
    if (argument->NodeType != ntValue || argument->NestedOperand != nullptr)
        throw EConvertError("SUBSTRING takes constant positions");
    return argument->Value.AsInteger();
}

// The function carried by an operand node, applied to its value X.
Variant ApplyFunction(const TExpressionNode* operand, const Variant& x) {
    // An operand node carries its function in LeftOperand, so HasFunction must have been checked
    // before this is called.
    const TExpressionNode* function = operand->LeftOperand;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
    switch (function->NodeType) {
    case ntLower:
        return Variant(LowerCase(x.AsString()));
    case ntUpper:
        return Variant(UpperCase(x.AsString()));
    case ntYear:
    case ntMonth:
    case ntDay:
        // Decoding fills all three parts, and the node type then picks the one to return.
        DecodeDate(DateOf(x), year, month, day);
        return Variant(static_cast<uint16_t>(function->NodeType == ntYear    ? year
                                             : function->NodeType == ntMonth ? month
                                                                             : day));
    case ntHour:
    case ntMinute:
    case ntSecond:
        DecodeTime(TimeOf(x), hour, minute, second, msec);
        return Variant(static_cast<uint16_t>(function->NodeType == ntHour     ? hour
                                             : function->NodeType == ntMinute ? minute
                                                                              : second));
    case ntDate:
        // trunc cuts the time off a date-time number: 2.75 becomes 2. The time function below
        // keeps the other part, 0.75.
        return Variant::FromDate(IsText(x) ? DateOf(x) : std::trunc(x.AsDateTime()));
    case ntTime: {
        if (IsText(x))
            return Variant::FromDate(TimeOf(x));
        const double value = x.AsDateTime();
        return Variant::FromDate(value - std::trunc(value));
    }
    case ntTrim:
        return Variant(TrimUnits(x.AsWideString(), true, true));
    case ntTrimLeft:
        return Variant(TrimUnits(x.AsWideString(), true, false));
    case ntTrimRight:
        return Variant(TrimUnits(x.AsWideString(), false, true));
    case ntSubstring: {
        const std::string text = x.AsString();
        Assert(operand->RightOperand != nullptr, "SUBSTRING");
        // The arguments form a chain: the start hangs on the operand's RightOperand and the
        // optional count on the start's RightOperand. Positions count from 1, so start 3 and count
        // 2 take "cd" from "abcdef"; a start below 1 means the beginning.
        const int32_t start = ArgumentValue(operand->RightOperand);
        const TExpressionNode* countNode = operand->RightOperand->RightOperand;
        const size_t from = start < 1 ? 0 : static_cast<size_t>(start - 1);
        // A start beyond the text yields empty text; without this test substr would throw
        // out_of_range.
        if (from >= text.size())
            return Variant(std::string());
        if (countNode == nullptr)
            return Variant(text.substr(from));
        const int32_t count = ArgumentValue(countNode);
        // A negative count becomes 0, as the conversion to size_t would otherwise make it huge and
        // return the whole rest. A count that is too large is clamped by substr.
        return Variant(text.substr(from, count < 0 ? 0 : static_cast<size_t>(count)));
    }
    default:
        Assert(false, "Eval: function");
        return x;
    }
}

// Only field and value nodes keep a function in LeftOperand; in operator nodes the same link is
// the left operand.
bool HasFunction(const TExpressionNode* node) {
    return (node->NodeType == ntField || node->NodeType == ntValue) && node->LeftOperand != nullptr;
}

} // namespace

bool MatchesLike(const std::string& value, const std::string& pattern) {
    return Like(value, 0, pattern, 0) == lrMatch;
}

// ---------------------------------------------------------------------------
// TData

struct TData::TEvalContext {
    // Points to the caller's flag and is shared by the whole recursion. It is set when a
    // calculated field is read and not reset during the evaluation.
    bool* UsesCalc;
    // The field whose value comes from the Value buffer below instead of the current record, so
    // that a new value can be tested before it is stored.
    TFieldDesc* Field;
    void* Value;
    uint16_t Len;
};

TExpressionNode* TData::GetFilterRoot() const {
    return FFilter ? FFilter->Expression : nullptr;
}

bool TData::FilterUsesCalcFields() const {
    const TExpressionNode* root = GetFilterRoot();
    return root != nullptr && root->UseCalcFields;
}

// Without a parsed expression each record passes. Otherwise field values are read from
// FFilterRecBuf, which has to point to the record in question before the call.
bool TData::FilterAccepts() {
    TExpressionNode* root = GetFilterRoot();
    return root == nullptr || Eval(root).AsBoolean();
}

void TData::SetFilterText(const std::string& text) {
    // While FSourceData is set the new text is ignored and the present filter stays as it is.
    if (FSourceData != nullptr)
        return;
    if (!FFilter)
        FFilter = std::make_shared<TFilter>(this, text);
    else
        FFilter->Text = text;
    // An inactive set only keeps the text, which ActivateFilter parses later. On an active one the
    // parse must come first, as the filter states are to reflect the new expression.
    if (FActive) {
        FFilter->Parse();
        RefreshFilterStates();
    }
}

std::string TData::FilterText() const {
    return FFilter ? FFilter->Text : std::string();
}

void TData::ActivateFilter() {
    if (!FFilter)
        return;
    if (!TrimBlanks(FFilter->Text).empty())
        FFilter->Parse();
}

void TData::DeactivateFilter() {
    // Only the expression is dropped; the text stays, so a later ActivateFilter can parse it
    // again.
    if (FFilter && FSourceData == nullptr)
        FFilter->ClearExpression();
}

Variant TData::Eval(TExpressionNode* node) {
    bool usesCalc = false;
    TEvalContext context{&usesCalc, nullptr, nullptr, 0};
    return EvalNode(node, context);
}

Variant TData::Eval(TExpressionNode* node, bool& usesCalc, TFieldDesc* field, void* value, uint16_t len) {
    // The evaluation only ever sets usesCalc to true, so the caller must clear it beforehand to
    // get a meaningful answer.
    TEvalContext context{&usesCalc, field, value, len};
    return EvalNode(node, context);
}

Variant TData::ReadEvalField(TFieldDesc* field, TEvalContext& context) {
    Variant value;
    if (IsCalculated(field))
        *context.UsesCalc = true;
    // The substitute value is used for this very field object and only if its pointer is not null;
    // other reads go to the record in FFilterRecBuf.
    if (context.Field == field && context.Value != nullptr)
        GetFieldDataAsVariant(field, context.Value, context.Len, value, InPostRecord(), true);
    else
        GetMappedFieldAsVariant(field, FFilterRecBuf, value, InPostRecord());
    return value;
}

Variant TData::EvalNode(TExpressionNode* node, TEvalContext& context) {
    Assert(node != nullptr, "Eval");
    switch (node->NodeType) {
    case ntEqual:
    case ntNoEqual:
    case ntLike:
    case ntNotLike:
    case ntIn:
    case ntNotIn:
    case ntMore:
    case ntLess:
    case ntMoreEqual:
    case ntLessEqual:
    case ntPlus:
    case ntMinus:
    case ntMul:
    case ntDiv:
        return EvalOperator(node, context);
    case ntAnd:
        // A false left side ends the evaluation, so calculated fields on the right are then not
        // read and do not set the flag. ntOr does the same on a true left side.
        if (!EvalNode(node->LeftOperand, context).AsBoolean())
            return Variant(false);
        return Variant(EvalNode(node->RightOperand, context).AsBoolean());
    case ntOr:
        if (EvalNode(node->LeftOperand, context).AsBoolean())
            return Variant(true);
        return Variant(EvalNode(node->RightOperand, context).AsBoolean());
    case ntNot:
        return Variant(!EvalNode(node->LeftOperand, context).AsBoolean());
    case ntField: {
        Variant value = ReadEvalField(node->FieldDesc, context);
        // Functions are not applied to null, which passes through unchanged; the value branch
        // below follows the same rule.
        if (HasFunction(node) && !value.IsNull())
            value = ApplyFunction(node, value);
        return value;
    }
    case ntValue: {
        Variant value = node->NestedOperand != nullptr ? EvalNode(node->NestedOperand, context) : node->Value;
        if (HasFunction(node) && !value.IsNull())
            value = ApplyFunction(node, value);
        return value;
    }
    case ntTrue:
        return Variant(true);
    case ntFalse:
        return Variant(false);
    default:
        Assert(false, "Eval: node type");
        return Variant();
    }
}

Variant TData::EvalOperator(TExpressionNode* node, TEvalContext& context) {
    Assert(node->LeftOperand != nullptr && node->RightOperand != nullptr, "Eval: operands");
    const TExpressionType type = node->NodeType;
    const bool likeNode = type == ntLike || type == ntNotLike;
    // Set when a null comes from a calculated field or from a field under a function. The result
    // of the operator may then stay null, where it would otherwise turn into false at the end.
    bool keepNull = false;
    bool negateMatch = false;
    bool leftIsDate = false;
    bool rightIsDate = false;
    bool leftIsBoolean = false;

    // Fetches one operand without applying the function it carries: that waits until text facing a
    // date field has been converted, and must happen only once.
    auto operandValue = [&](TExpressionNode* operand, bool isLeft) {
        Variant value;
        switch (operand->NodeType) {
        case ntField:
            value = ReadEvalField(operand->FieldDesc, context);
            (isLeft ? leftIsDate : rightIsDate) = IsDateType(operand->FieldDesc->DataType());
            if (isLeft)
                leftIsBoolean = operand->FieldDesc->DataType() == dtBoolean;
            if (value.IsNull() && (IsCalculated(operand->FieldDesc) || HasFunction(operand)))
                keepNull = true;
            break;
        case ntValue:
            value = operand->NestedOperand != nullptr ? EvalNode(operand->NestedOperand, context)
                                                      : operand->Value;
            break;
        case ntNot:
            // A NOT on the left of LIKE belongs to the whole match, so its inner operand is
            // evaluated plainly and the outcome inverted in EvalMatch. Elsewhere the NOT is
            // evaluated as a boolean.
            if (isLeft && likeNode) {
                value = EvalNode(operand->LeftOperand, context);
                negateMatch = true;
            } else {
                value = EvalNode(operand, context);
            }
            break;
        case ntPlus:
        case ntMinus:
        case ntMul:
        case ntDiv:
            value = EvalNode(operand, context);
            break;
        default:
            break;
        }
        return value;
    };

    Variant left = operandValue(node->LeftOperand, true);
    Variant right = operandValue(node->RightOperand, false);
    // Text facing a date field is turned into a date-time, so that dates are compared and not
    // their spelling. This comes before the functions below, which therefore receive the converted
    // value.
    if (leftIsDate && IsText(right))
        right = TextToDateTime(right);
    if (rightIsDate && IsText(left))
        left = TextToDateTime(left);
    if (HasFunction(node->LeftOperand) && !left.IsNull())
        left = ApplyFunction(node->LeftOperand, left);
    if (HasFunction(node->RightOperand) && !right.IsNull())
        right = ApplyFunction(node->RightOperand, right);

    const bool anyNull = left.IsNull() || right.IsNull();
    Variant result;
    switch (type) {
    case ntMore:
    case ntLess:
    case ntMoreEqual:
    case ntLessEqual: {
        // An ordering against null is false whichever way it points, and keepNull has no say in
        // it.
        if (anyNull)
            return Variant(false);
        const TVariantRelationship r = VarCompareValue(left, right);
        bool value = false;
        if (type == ntMore)
            value = r == vrGreaterThan;
        else if (type == ntLess)
            value = r == vrLessThan;
        else if (type == ntMoreEqual)
            value = r == vrGreaterThan || r == vrEqual;
        else
            value = r == vrLessThan || r == vrEqual;
        result = Variant(value);
        break;
    }
    case ntPlus:
    case ntMinus:
    case ntMul:
    case ntDiv:
        // The flag covers the evaluation so far, not just this node, so a calculated field read
        // earlier also makes arithmetic with null give null here.
        if (*context.UsesCalc && anyNull)
            return Variant::Null();
        // A zero divisor does not reach VarDiv: 0 / 0 gives NaN, 5 / 0 positive infinity and -5 /
        // 0 negative infinity.
        if (type == ntPlus)
            result = VarAdd(left, right);
        else if (type == ntMinus)
            result = VarSub(left, right);
        else if (type == ntMul)
            result = VarMul(left, right);
        else if (!(right == Variant(static_cast<int32_t>(0))))
            result = VarDiv(left, right);
        else if (left == Variant(static_cast<int32_t>(0)))
            result = Variant(std::numeric_limits<float>::quiet_NaN());
        else if (VarCompareValue(left, Variant(static_cast<int32_t>(0))) == vrGreaterThan)
            result = Variant(std::numeric_limits<float>::infinity());
        else
            result = Variant(-std::numeric_limits<float>::infinity());
        break;
    default:
        result = Variant(EvalMatch(type, left, right, negateMatch, leftIsBoolean));
        break;
    }
    // A null result counts as not fulfilled unless it stems from a calculated field or a function,
    // whose null is handed on to the enclosing node.
    if (result.IsNull() && !keepNull)
        return Variant(false);
    return result;
}

bool TData::EvalMatch(TExpressionType type, const Variant& left, const Variant& right, bool negateMatch,
                      bool leftIsBoolean) {
    std::vector<Variant> candidates;
    if (type == ntIn || type == ntNotIn) {
        // Each element of an IN list becomes a candidate and a single value forms a list of one.
        // An empty array leaves no candidates, so IN gives false and NOT IN true.
        if (VarIsArray(right)) {
            const int32_t low = VarArrayLowBound(right, 1);
            const int32_t high = VarArrayHighBound(right, 1);
            for (int32_t i = low; i <= high; ++i)
                candidates.push_back(VarArrayGet(right, {i}));
        } else {
            candidates.push_back(right);
        }
    } else {
        candidates.push_back(right);
    }
    bool result = false;
    for (const Variant& candidate : candidates) {
        // Text on the left is matched as a pattern even for a plain equality, so "abc" = "a%" is
        // true. If only the candidate is text, the pattern match is used for operators other than
        // ntEqual: the number 12 LIKE "1%" matches through its text.
        if ((IsText(left) && !IsDateTime(candidate)) || (IsText(candidate) && type != ntEqual)) {
            result = MatchesLike(VarToStr(left), VarToStr(candidate));
            // Applies the NOT found in front of the left operand. Together with ntNotLike the two
            // inversions cancel out.
            if (negateMatch)
                result = !result;
        } else if (!leftIsBoolean) {
            // Dates are compared in whole milliseconds, because two doubles for the same moment
            // can differ in their last bits.
            if (IsDateTime(left) && IsDateTime(candidate))
                result = Milliseconds(left.AsDateTime()) == Milliseconds(candidate.AsDateTime());
            else
                result = left == candidate;
        } else if (left.IsNull() || candidate.IsNull()) {
            // Null is kept away from AsBoolean, so it is not mistaken for one of the two truth
            // values.
            result = left == candidate;
        } else {
            result = left.AsBoolean() == candidate.AsBoolean();
        }
        if (result)
            break;
    }
    // The negated operators run the same search and invert its final result, so NOT IN is true
    // only if none of the candidates matched.
    if (type == ntNoEqual || type == ntNotLike || type == ntNotIn)
        result = !result;
    return result;
}

void TData::CheckFieldConstraint(TFieldDesc* field, void* recBuf, void* value, uint16_t len,
                                 TFieldConstraint* constraint) {
    // Set before the early return, so FFilterRecBuf points to this record after the call even if
    // there was nothing to check.
    FFilterRecBuf = recBuf;
    if (constraint == nullptr || constraint->Expression == nullptr)
        return;
    bool usesCalc = false;
    // The new value stands in for the field's stored one, while the other fields of the expression
    // are read from recBuf. With a null value pointer the field itself is read from recBuf as
    // well.
    const Variant result = Eval(constraint->Expression, usesCalc, field, value, len);
    if (VarNot(result).AsBoolean())
        constraint->RaiseViolation();
}

void TData::CheckRecordConstraints(void* recBuf, const std::vector<TConstraint*>& constraints) {
    for (TConstraint* constraint : constraints) {
        // Set anew for each constraint, so that an evaluation which moved the buffer cannot affect
        // the next one. No substitute value is passed here: the record must already hold the
        // values to be checked.
        FFilterRecBuf = recBuf;
        if (constraint == nullptr || constraint->Expression == nullptr)
            continue;
        if (VarNot(Eval(constraint->Expression)).AsBoolean())
            constraint->RaiseViolation();
    }
}

} // namespace tessaly
