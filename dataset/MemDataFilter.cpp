/*
 * Turns the text of a filter, constraint or calculated expression into a tree of nodes by
 * recursive descent. Parse creates a lexer, reads one token ahead and enters at ParseOr; each
 * level calls the next tighter one and builds its node once its operand is back. The levels share
 * the current token in FCode and FLexeme, and each returns with the first token it did not use
 * already loaded. Nodes belong to the condition's list, so tree links are plain pointers that die
 * with ClearExpression. Derived kinds supply the error text and may change how names resolve to
 * fields.
 */
#include "dataset/MemDataFilter.h"

#include "dataset/JmConsts.h"
#include "dataset/QvSQLInfo.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

// The range tests rely on the lexer numbering these codes without gaps. A code accepted here must
// also have a case in GetFunctionType, or ParseFunction fails on it.
bool IsOneArgFunction(int32_t code) {
    return code == blLower || code == blUpper || (code >= blYear && code <= blSecond) ||
           (code >= blDate && code <= blTrimRight);
}

// The text between apostrophes: each doubled apostrophe is one, and the text ends
// at the first single apostrophe.
std::string DequoteApostrophes(const std::string& text) {
    // Example: O''Brien becomes O'Brien, because the index skips the second apostrophe of a pair.
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            if (i + 1 < text.size() && text[i + 1] == '\'') {
                result += '\'';
                ++i;
                continue;
            }
            break;
        }
        result += text[i];
    }
    return result;
}

// Tries a whole number first, so "12" is stored as an integer and "1.5" as a double. Digits too
// large for 64 bits, or text over 255 characters, go on to the floating point attempt, which
// raises if it fails too.
Variant NumberValue(const std::string& text) {
    int64_t i = 0;
    if (text.size() <= 255 && TryStrToInt64(text, i))
        return Variant(i);
    double d = 0;
    if (!TryStrToFloat(text, d))
        throw EConvertError(FormatArgs, "'%s' is not a valid floating point value", text);
    return Variant(d);
}

} // namespace

// ---------------------------------------------------------------------------
// TCondition

TCondition::~TCondition() {
    FNodes.clear();
}

// Virtual so that a constraint can give its own meaning to names the record set does not know.
// Null means not found; the callers decide which error to raise.
TFieldDesc* TCondition::FindField(const std::string& name) {
    return Data->FindField(name);
}

// Each node is held by its own unique_ptr, so the returned address stays valid while the vector
// grows. NextNode points at the node created just before, which chains them from newest to oldest.
TExpressionNode* TCondition::CreateNode(TExpressionType type) {
    auto node = std::make_unique<TExpressionNode>();
    node->NodeType = type;
    node->NextNode = FNodes.empty() ? nullptr : FNodes.back().get();
    FNodes.push_back(std::move(node));
    return FNodes.back().get();
}

void TCondition::ClearExpression() {
    FNodes.clear();
    // Expression points into the list just emptied, so it must be reset with it.
    Expression = nullptr;
}

void TCondition::Parse() {
    ClearExpression();
    if (TrimBlanks(Text).empty())
        return;
    std::unique_ptr<TBoolParser> parser = TBoolParser::Create(Text);
    // FParser only borrows the local lexer, which is why both ways out of the try block set it
    // back to null.
    FParser = parser.get();
    try {
        FParser->ToBegin();
        // Loads the first token; every parse method expects its first token to be current already.
        Read();
        Expression = ParseOr();
        // One calculated field anywhere is enough to mark the root, so the search covers the node
        // list instead of walking the tree, where operands can be shared.
        for (const auto& node : FNodes)
            if (node->NodeType == ntField && node->FieldDesc != nullptr &&
                (node->FieldDesc->FieldDescKind() == fdkCalculated ||
                 node->FieldDesc->FieldDescKind() == fdkInternalCalc)) {
                Expression->UseCalcFields = true;
                break;
            }
        // Text left over after a complete expression is an error: in "A = 1 = 2" the second "=" is
        // still the current token here.
        if (FCode != lcEnd)
            Fail();
    } catch (...) {
        FParser = nullptr;
        // The call is virtual, so a constraint also drops its alias and flag when the parse fails.
        ClearExpression();
        throw;
    }
    FParser = nullptr;
}

void TCondition::Read() {
    FLexeme.clear();
    FCode = FParser->GetNext(FLexeme);
}

// A virtual call is not known never to return; this is.
void TCondition::Fail() const {
    RaiseError();
    throw Exception(MemDataFilterConsts::SIllegalFilter);
}

// Raises an error that names the field, where Fail would only report an illegal expression.
TFieldDesc* TCondition::FieldOrError(const std::string& name) {
    TFieldDesc* field = FindField(name);
    if (field == nullptr)
        throw Exception(FormatArgs, JmConsts::SFieldNotFound, name);
    return field;
}

// Runs after the operator has been read, so FCode is the token that follows it. It consumes the
// second word of two-word operators and leaves the first token of the right operand current.
TExpressionType TCondition::GetNodeType(int32_t op) {
    switch (op) {
    case blEqual:
    case blMore:
    case blLess:
    case blMoreEqual:
    case blLessEqual:
    case blNoEqual:
        // The cast needs the lexer's comparison codes to have the same numbers as the matching
        // enum members; reordering either side would silently change operators.
        return static_cast<TExpressionType>(op);
    case blMinus:
        return ntMinus;
    case blPlus:
        return ntPlus;
    case blMul:
        return ntMul;
    case blDiv:
        return ntDiv;
    case blAnd:
        return ntAnd;
    case blOr:
        return ntOr;
    case blIs:
        // The NULL token is left unread, so ParseSum then takes it as the right operand and "A IS
        // NULL" becomes A = Null.
        if (FCode == blNull)
            return ntEqual;
        if (FCode == blNot) {
            Read();
            if (FCode != blNull)
                Fail();
            return ntNoEqual;
        }
        Fail();
    case blLike:
        return ntLike;
    case blNot:
        if (FCode == blLike) {
            Read();
            return ntNotLike;
        }
        if (FCode == blIn) {
            Read();
            if (FCode != blLeftBracket)
                Fail();
            // Replaces the "(" code so that ParsePrimary goes to ParseValueList instead of reading
            // a parenthesised expression. No token is consumed by this.
            FCode = blInList;
            return ntNotIn;
        }
        if (FCode == blBetween) {
            Read();
            if (FCode != lcString && FCode != lcNumber && FCode != blMinus)
                Fail();
            return ntNotBetween;
        }
        Fail();
    case blIn:
        if (FCode != blLeftBracket)
            Fail();
        FCode = blInList;
        return ntIn;
    case blBetween:
        return ntBetween;
    default:
        Fail();
    }
}

TExpressionType TCondition::GetFunctionType() {
    switch (FCode) {
    case blLower:
        return ntLower;
    case blUpper:
        return ntUpper;
    case blYear:
        return ntYear;
    case blMonth:
        return ntMonth;
    case blDay:
        return ntDay;
    case blHour:
        return ntHour;
    case blMinute:
        return ntMinute;
    case blSecond:
        return ntSecond;
    case blDate:
        return ntDate;
    case blTime:
        return ntTime;
    case blTrim:
        return ntTrim;
    case blTrimLeft:
        return ntTrimLeft;
    case blTrimRight:
        return ntTrimRight;
    case blSubstring:
        return ntSubstring;
    default:
        Fail();
    }
}

// Looping instead of recursing makes the operator group to the left: "A OR B OR C" becomes (A OR
// B) OR C. ParseAnd builds its tree the same way.
TExpressionNode* TCondition::ParseOr() {
    TExpressionNode* left = ParseAnd();
    while (FCode == blOr) {
        Read();
        TExpressionNode* node = CreateNode(ntOr);
        node->LeftOperand = left;
        node->RightOperand = ParseAnd();
        left = node;
    }
    return left;
}

TExpressionNode* TCondition::ParseAnd() {
    TExpressionNode* left = ParseNot();
    while (FCode == blAnd) {
        Read();
        TExpressionNode* node = CreateNode(ntAnd);
        node->LeftOperand = left;
        node->RightOperand = ParseNot();
        left = node;
    }
    return left;
}

// Negates a whole comparison, so "NOT A = 1" means NOT (A = 1).
TExpressionNode* TCondition::ParseNot() {
    if (FCode != blNot)
        return ParseCondition();
    Read();
    TExpressionNode* node = CreateNode(ntNot);
    node->LeftOperand = ParseCondition();
    return node;
}

TExpressionNode* TCondition::ParseCondition() {
    TExpressionNode* left = ParseSum();
    const bool isOperator = (FCode >= blEqual && FCode <= blNoEqual) || FCode == blIs || FCode == blLike ||
                            FCode == blNot || FCode == blIn || FCode == blBetween;
    // Without an operator the sum stands alone, which lets a parenthesised condition or a logical
    // field serve as a condition.
    if (!isOperator)
        return left;
    // The operator has to be saved before Read overwrites FCode, because GetNodeType needs both it
    // and the token after it.
    const int32_t op = FCode;
    Read();
    TExpressionNode* node = CreateNode(GetNodeType(op));
    node->LeftOperand = left;
    if (node->NodeType == ntBetween || node->NodeType == ntNotBetween)
        return ParseBetween(node);
    node->RightOperand = ParseSum();
    return node;
}

// X BETWEEN A AND B is (X >= A) AND (X <= B); X NOT BETWEEN A AND B is
// (X < A) OR (X > B).
TExpressionNode* TCondition::ParseBetween(TExpressionNode* node) {
    // Must be taken before NodeType is overwritten below. "Age BETWEEN 18 AND 65" reuses the given
    // node as Age >= 18, adds Age <= 65 and returns an ntAnd over both.
    const bool negated = node->NodeType == ntNotBetween;
    node->RightOperand = ParseSum();
    // This AND belongs to BETWEEN and is consumed here, so ParseAnd never sees it. In "X BETWEEN 1
    // AND 5 AND Y = 2" only the second AND joins two conditions.
    if (FCode != blAnd)
        Fail();
    TExpressionNode* upper = CreateNode(negated ? ntMore : ntLessEqual);
    upper->LeftOperand = node->LeftOperand;
    node->NodeType = negated ? ntLess : ntMoreEqual;
    Read();
    if (FCode != lcString && FCode != lcNumber && FCode != blMinus)
        Fail();
    upper->RightOperand = ParseSum();
    TExpressionNode* joint = CreateNode(negated ? ntOr : ntAnd);
    joint->LeftOperand = node;
    joint->RightOperand = upper;
    return joint;
}

// Groups to the left, which matters for subtraction: 10 - 3 - 2 is built as (10 - 3) - 2 and gives
// 5, not 9.
TExpressionNode* TCondition::ParseSum() {
    TExpressionNode* left = ParseProduct();
    while (FCode == blPlus || FCode == blMinus) {
        const TExpressionType type = FCode == blPlus ? ntPlus : ntMinus;
        Read();
        TExpressionNode* node = CreateNode(type);
        node->LeftOperand = left;
        node->RightOperand = ParseProduct();
        left = node;
    }
    return left;
}

// Binds tighter than ParseSum by being its operand, and also groups to the left: 8 / 4 * 2 is (8 /
// 4) * 2, which is 4.
TExpressionNode* TCondition::ParseProduct() {
    TExpressionNode* left = ParsePrimary();
    while (FCode == blMul || FCode == blDiv) {
        const TExpressionType type = FCode == blMul ? ntMul : ntDiv;
        Read();
        TExpressionNode* node = CreateNode(type);
        node->LeftOperand = left;
        node->RightOperand = ParsePrimary();
        left = node;
    }
    return left;
}

// Cases that break still have their last token current, and the Read at the end moves past it.
// Cases that return have already advanced, so another Read would lose a token.
TExpressionNode* TCondition::ParsePrimary() {
    TExpressionNode* node = nullptr;
    switch (FCode) {
    case lcString:
        node = CreateNode(ntValue);
        node->Value = Variant(FLexeme.empty() ? std::string() : DequoteApostrophes(FLexeme));
        break;
    case lcNumber:
        node = CreateNode(ntValue);
        node->Value = NumberValue(FLexeme);
        break;
    case lcIdent: {
        const std::string name = ParseFieldName();
        node = CreateNode(ntField);
        node->FieldDesc = FieldOrError(name);
        return node;
    }
    case blLeftBracket:
        Read();
        // Starts again at the loosest level, so any full condition may stand inside parentheses.
        node = ParseOr();
        if (FCode != blRightBracket)
            Fail();
        break;
    case blInList:
        return ParseValueList();
    case blMinus: {
        Read();
        if (FCode != lcIdent && FCode != lcNumber && FCode != blLeftBracket && FCode != blPlus)
            Fail();
        // Negation is built as -1 times the next primary, so "-A * B" is (-1 * A) * B. A second
        // minus directly after the first is rejected above, while "-+5" is accepted.
        node = CreateNode(ntMul);
        TExpressionNode* minusOne = CreateNode(ntValue);
        minusOne->Value = Variant(static_cast<int8_t>(-1));
        node->LeftOperand = minusOne;
        node->RightOperand = ParsePrimary();
        return node;
    }
    case blPlus:
        Read();
        if (FCode != lcIdent && FCode != lcNumber && FCode != blLeftBracket && FCode != blPlus &&
            FCode != blMinus)
            Fail();
        return ParsePrimary();
    case blLeftSqBracket:
        return ParseBracketedField();
    case blFalse:
    case blTrue:
        node = CreateNode(ntValue);
        node->Value = Variant(FCode == blTrue);
        break;
    case blNull:
        node = CreateNode(ntValue);
        node->Value = Variant::Null();
        break;
    case blNot:
        // A NOT met inside an operand covers a single primary, unlike the one in ParseNot.
        Read();
        node = CreateNode(ntNot);
        node->LeftOperand = ParsePrimary();
        return node;
    case blGetDate:
        node = CreateNode(ntValue);
        // The clock is read while parsing, so the node holds that moment as a constant until the
        // text is parsed again.
        node->Value = Variant::FromDate(Now());
        break;
    case blSubstring:
        return ParseFunction(2, 3);
    default:
        if (IsOneArgFunction(FCode))
            return ParseFunction(1, 1);
        Fail();
    }
    Read();
    return node;
}

// Joins dotted parts into one name, so Orders.Qty is looked up whole. It returns with the token
// after the name current.
std::string TCondition::ParseFieldName() {
    std::string name = FLexeme;
    Read();
    while (FLexeme == ".") {
        Read();
        if (FCode != lcIdent)
            break;
        name += "." + FLexeme;
        Read();
    }
    return name;
}

// [Order Date]: blanks and quote characters inside the brackets belong to the name;
// a missing "]" lets the name run to the end of the text.
TExpressionNode* TCondition::ParseBracketedField() {
    const bool omitBlank = FParser->OmitBlank();
    // Both settings must change before the first Read, so that the text right after "[" is already
    // read under them.
    FParser->SetOmitBlank(false);
    FParser->NoStringQuotes = true;
    std::string name;
    try {
        Read();
        while (FCode != blRightSqBracket && FCode != lcEnd) {
            name += FLexeme;
            Read();
        }
    } catch (...) {
        FParser->SetOmitBlank(omitBlank);
        FParser->NoStringQuotes = false;
        throw;
    }
    // Restored before the closing Read, because the token after "]" must be read under the normal
    // rules again.
    FParser->SetOmitBlank(omitBlank);
    FParser->NoStringQuotes = false;
    TExpressionNode* node = CreateNode(ntField);
    node->FieldDesc = FieldOrError(name);
    Read();
    return node;
}

TExpressionNode* TCondition::ParseValueList() {
    const char separator = FParser->DecSeparator();
    // With a point as decimal separator, the comma is left free to separate the items.
    FParser->SetDecSeparator('.');
    std::vector<Variant> items;
    try {
        Read();
        if (FCode == blRightBracket || FCode == lcEnd)
            Fail();
        while (FCode != blRightBracket && FCode != lcEnd) {
            // Commas are simply skipped between items.
            if (FLexeme == ",") {
                Read();
                continue;
            }
            std::string sign;
            if (FCode == blMinus || FCode == blPlus) {
                // Items are constants, not expressions, so a sign is joined to the digits before
                // conversion instead of building a multiplication node.
                sign = FLexeme;
                Read();
            }
            if (FCode == lcNumber)
                items.push_back(NumberValue(sign + FLexeme));
            else if (FCode == lcString)
                items.push_back(Variant(sign + FLexeme));
            else
                Fail();
            Read();
        }
        if (FCode != blRightBracket)
            Fail();
    } catch (...) {
        FParser->SetDecSeparator(separator);
        throw;
    }
    FParser->SetDecSeparator(separator);
    TExpressionNode* node = CreateNode(ntValue);
    // The list becomes one variant array: IN (1, -2) gives bounds 0 to 1 holding 1 and -2.
    node->Value = VarArrayCreate({0, static_cast<int32_t>(items.size()) - 1}, varVariant);
    for (size_t i = 0; i < items.size(); ++i)
        VarArrayPut(node->Value, items[i], {static_cast<int32_t>(i)});
    Read();
    return node;
}

// Returns the first argument's node, not the function's: the function hangs on its LeftOperand and
// further arguments chain through RightOperand. SUBSTRING(Name, 2, 3) returns the field node Name
// with ntSubstring on the left and 2 on the right, and that 2 has 3 on its right.
TExpressionNode* TCondition::ParseFunction(int minArgs, int maxArgs) {
    TExpressionNode* function = CreateNode(GetFunctionType());
    // Kept because the next Read replaces the lexeme, and the word may turn out to be a field
    // name.
    const std::string keyword = FLexeme;
    Read();
    int brackets = 0;
    while (FCode == blLeftBracket) {
        ++brackets;
        Read();
    }
    if (brackets == 0) {
        // Without "(" the word names a field (a field called Date, say).
        TFieldDesc* field = FindField(keyword);
        if (field == nullptr)
            Fail();
        function->NodeType = ntField;
        function->FieldDesc = field;
        return function;
    }
    TExpressionNode* first = nullptr;
    if (FCode == lcString || FCode == lcIdent) {
        first = ParsePrimary();
    } else if (IsOneArgFunction(FCode) || FCode == blSubstring) {
        const bool substring = FCode == blSubstring;
        // The inner call's result already uses its LeftOperand for the inner function, so a
        // separate value node carries the outer one. In UPPER(TRIM(Name)) this node has ntUpper on
        // the left and the TRIM result in NestedOperand.
        first = CreateNode(ntValue);
        first->NestedOperand = substring ? ParseFunction(2, 3) : ParseFunction(1, 1);
    } else {
        Fail();
    }
    first->LeftOperand = function;
    TExpressionNode* previous = first;
    for (int i = 1;; ++i) {
        // The list may close only once minArgs arguments are in; with maxArgs reached, anything
        // but ")" fails.
        if (i >= minArgs && FCode == blRightBracket)
            break;
        if (i == maxArgs)
            Fail();
        Read();
        if (FCode != lcNumber && FCode != lcIdent && FCode != lcString)
            Fail();
        TExpressionNode* argument = ParsePrimary();
        previous->RightOperand = argument;
        previous = argument;
    }
    int closed = 0;
    // Closes only as many brackets as were opened here. In "(UPPER(Name))" the last ")" is left
    // for ParsePrimary, which opened the outer one.
    while (closed < brackets && FCode == blRightBracket) {
        Read();
        ++closed;
    }
    if (closed < brackets)
        Fail();
    return first;
}

// ---------------------------------------------------------------------------
// Kinds

void TFilter::RaiseError() const {
    throw Exception(MemDataFilterConsts::SIllegalFilter);
}

void TAggregateExpression::RaiseError() const {
    throw Exception(MemDataFilterConsts::SIllegalAggregate);
}

void TInternalCalcExpression::RaiseError() const {
    throw Exception(MemDataFilterConsts::SIllegalInternalCalc);
}

// Parsing in the constructor body already reaches this class's overrides, but not those of a class
// derived from it.
TConstraint::TConstraint(TData* data, std::string text, std::string errorMessage, bool parseNow)
    : TCondition(data, std::move(text)), ErrorMessage(std::move(errorMessage)) {
    if (parseNow)
        Parse();
}

TConstraint::TConstraint(TData* data, std::string text, std::string errorMessage, TDeferParse)
    : TCondition(data, std::move(text)), ErrorMessage(std::move(errorMessage)) {}

void TConstraint::RaiseError() const {
    throw Exception(MemDataFilterConsts::SIllegalConstraint);
}

void TConstraint::Parse() {
    UsesOtherFields = false;
    TCondition::Parse();
}

void TConstraint::ClearExpression() {
    TCondition::ClearExpression();
    UsesOtherFields = false;
    // A new text may use another word for the constrained field, so the alias must not outlive the
    // parse that chose it.
    FieldAlias.clear();
}

void TConstraint::RaiseViolation() const {
    throw Exception(ErrorMessage);
}

TFieldConstraint::TFieldConstraint(TData* data, std::string text, std::string errorMessage,
                                   TFieldDesc* fieldDesc, bool parseNow)
    : TConstraint(data, std::move(text), std::move(errorMessage), TDeferParse{}), FieldDesc(fieldDesc) {
    // Parsing waits until here because only now is FieldDesc set and does the virtual FindField
    // reach this class's override.
    if (parseNow)
        Parse();
}

// Real fields win over the alias. If Value is no field but Max is, "Value > 0 AND Value < Max"
// makes Value the alias for FieldDesc, and Max sets UsesOtherFields. A second unknown name gives
// null, which ends the parse with an error.
TFieldDesc* TFieldConstraint::FindField(const std::string& name) {
    TFieldDesc* found = Data->FindField(name);
    if (found == nullptr) {
        if (FieldAlias.empty())
            FieldAlias = name;
        return SameText(name, FieldAlias) ? FieldDesc : nullptr;
    }
    if (FieldDesc == nullptr || !SameText(FieldDesc->Name(), name))
        UsesOtherFields = true;
    return found;
}

} // namespace tessaly
