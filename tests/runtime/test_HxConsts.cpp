/*
 * Ties the error codes to their numbers and message texts, and checks how EHxError and
 * EHxAlertError carry them. A hand-written sample guards against a shifted list, and the rows of
 * the .inc file are then compared with the enumeration and the table. The last tests cover the
 * ways of creating an error: from a code, from a format with arguments, and from free text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

struct TCodeText {
    THxErrorCode Code;
    int Value;
    const char* Text;
};

const TCodeText CodeTexts[] = {
    {seSuccess, 0, ""},
    {seInternalError, 1, "Internal Error"},
    {seInvalidInputArgs, 2, "Invalid input arguments"},
    {seInvalidInputArg, 3, "Invalid input argument: %s"},
    {seAssignError, 6, "Cannot assign a %s to a %s"},
    {seAuthenticationFailed, 37, "Authentication failed "},
    {seClientE_OutOfRange, 58, "Client kex \"e\" is out of range"},
    {seConnectionClosedWithMessage, 95, "Connection was closed by the other side with message: \r\n%s"},
    {seHashVerificationNotCorrespond, 98,
     "The computed hash verification does not correspond to the received"},
    {seFailureAlert, 114, "The other side has sent a failure alert: [%d]"},
    {seUnknownAlgorithm, 216, "Unknown algorithm %s"},
    {sePropertyNotDefined, 301, "The %s property is not defined"},
};

TEST(HxConsts, CodesHaveTheirValuesAndTableTexts) {
    EXPECT_EQ(HxErrorCodeCount, 305);
    // The code type is kept at two bytes.
    EXPECT_EQ(sizeof(THxErrorCode), 2u);
    for (const auto& c : CodeTexts) {
        EXPECT_EQ(static_cast<int>(c.Code), c.Value);
        EXPECT_STREQ(ErrorMessages[c.Code], c.Text) << c.Value;
    }
    EXPECT_STREQ(ErrorMessages[seUnknownAlgorithm], HxConsts::SUnknownAlgorithms);
}

TEST(HxConsts, EveryRowGivesItsCodeItsText) {
    struct TRow {
        THxErrorCode Code;
        int Number;
        const char* Text;
    };
    // Including the list under a local macro turns each entry into a row here; the name argument
    // is dropped. An entry whose number differs from its enumerator, or whose text sits at another
    // index, then fails below.
    const TRow rows[] = {
#define TESSALY_HX_ERROR(number, code, name, text) {code, number, text},
#include "runtime/HxErrorCodes.inc"
#undef TESSALY_HX_ERROR
    };
    ASSERT_EQ(std::size(rows), size_t(HxErrorCodeCount));
    for (const TRow& row : rows) {
        EXPECT_EQ(static_cast<int>(row.Code), row.Number);
        EXPECT_STREQ(ErrorMessages[row.Code], row.Text) << row.Number;
    }
}

TEST(HxConsts, EveryCodeButSuccessHasAText) {
    // Starts at 1 because code 0 is success, whose text is empty.
    for (int i = 1; i < HxErrorCodeCount; ++i)
        EXPECT_GT(std::strlen(ErrorMessages[i]), 0u) << i;
}

TEST(HxConsts, CreateKeepsPlaceholdersUnformatted) {
    // Creating from a code alone takes the table text as it stands, so "%s" remains visible in the
    // message.
    const EHxError e(seInvalidInputArg);
    EXPECT_EQ(e.Message(), "Invalid input argument: %s");
    EXPECT_EQ(e.ErrorCode(), seInvalidInputArg);
    EXPECT_STREQ(e.ClassName(), "EHxError");
    EXPECT_EQ(EHxError(seSuccess).Message(), "");
    EXPECT_NE(EHxError(seConnectionClosedWithMessage).Message().find("\r\n%s"), std::string::npos);
}

TEST(HxConsts, CreateFmtFormatsTheCallersText) {
    const EHxError e = EHxError::CreateFmt(HxConsts::SAssignError, seAssignError, "nil", "THxCertificate");
    EXPECT_EQ(e.Message(), "Cannot assign a nil to a THxCertificate");
    EXPECT_EQ(static_cast<int>(e.ErrorCode()), 6);
    // Integers do not fit "%s" and raise EConvertError instead of being converted to text.
    EXPECT_THROW(EHxError::CreateFmt(HxConsts::SAssignError, seAssignError, 1, 2), EConvertError);
}

TEST(HxConsts, CreateMsgUsesInternalError) {
    // Free text is not treated as a format, so a percent sign in it does no harm.
    const EHxError e = EHxError::CreateMsg("any text %s");
    EXPECT_EQ(e.Message(), "any text %s");
    EXPECT_EQ(e.ErrorCode(), seInternalError);
}

TEST(HxConsts, AlertErrorIsAnHxErrorAndClonesWithItsCode) {
    try {
        throw EHxAlertError(seFailureAlert);
    } catch (const EHxError& e) {
        EXPECT_STREQ(e.ClassName(), "EHxAlertError");
        EXPECT_TRUE(e.InheritsFromClassName("EHxError"));
        const auto copy = e.Clone();
        EXPECT_STREQ(copy->ClassName(), "EHxAlertError");
        // Clone returns a pointer to the base class; the cast is valid because the class name was
        // checked just above.
        EXPECT_EQ(static_cast<const EHxError&>(*copy).ErrorCode(), seFailureAlert);
    }
}

} // namespace
} // namespace tessaly
