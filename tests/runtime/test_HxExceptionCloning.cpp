#include <gtest/gtest.h>

#include <memory>

#include "runtime/CLRClasses.h"
#include "runtime/HxExceptionCloning.h"

namespace tessaly {
namespace {

// Stand-ins for the exception classes of the higher libraries, which register their
// cloners when their units start.
class SocketException : public Exception {
    TESSALY_EXCEPTION(SocketException, Exception)
public:
    // The constructor leaves the code at 0, so the code is set here after construction, and the
    // cloner has to come through this function to keep it.
    static SocketException CreateWithCode(std::string message, int32_t code) {
        SocketException e(std::move(message));
        e.FErrorCode = code;
        return e;
    }
    int32_t ErrorCode() const { return FErrorCode; }

    explicit SocketException(std::string message) : Exception(std::move(message)) {}

private:
    int32_t FErrorCode = 0;
};

// Exposes all its fields through getters, which lets a cloner outside the class rebuild it from
// status, message and body.
class HttpException : public Exception {
    TESSALY_EXCEPTION(HttpException, Exception)
public:
    HttpException(int32_t status, std::string message, std::string body)
        : Exception(std::move(message)), FStatusCode(status), FResponse(std::move(body)) {}
    int32_t StatusCode() const { return FStatusCode; }
    const std::string& Response() const { return FResponse; }

private:
    int32_t FStatusCode;
    std::string FResponse;
};

// The first class has no fields beyond the message. The second has no cloner of its own and shows
// what happens to a descendant of a registered class.
TESSALY_DECLARE_EXCEPTION(WebSocketException, Exception)
TESSALY_DECLARE_EXCEPTION(SocketExceptionDescendant, SocketException)

class ClonersRegistered : public testing::Test {
protected:
    void SetUp() override {
        RegisterExceptionCloner("SocketException", [](const Exception& e) -> std::unique_ptr<Exception> {
            // The cast to a reference throws std::bad_cast if the object is not of the class its
            // name promised.
            const auto& s = dynamic_cast<const SocketException&>(e);
            return std::make_unique<SocketException>(
                SocketException::CreateWithCode(s.Message(), s.ErrorCode()));
        });
        RegisterExceptionCloner("HttpException", [](const Exception& e) -> std::unique_ptr<Exception> {
            const auto& h = dynamic_cast<const HttpException&>(e);
            return std::make_unique<HttpException>(h.StatusCode(), h.Message(), h.Response());
        });
        RegisterExceptionCloner("WebSocketException", [](const Exception& e) -> std::unique_ptr<Exception> {
            return std::make_unique<WebSocketException>(e.Message());
        });
    }
    // Without this the registrations would outlast the test, and the later test that expects
    // HttpException to be unknown would fail.
    void TearDown() override {
        UnregisterExceptionCloner("SocketException");
        UnregisterExceptionCloner("HttpException");
        UnregisterExceptionCloner("WebSocketException");
    }
};

TEST_F(ClonersRegistered, NullGivesNull) {
    EXPECT_EQ(CloneException(nullptr), nullptr);
}

TEST_F(ClonersRegistered, HxErrorKeepsMessageAndCode) {
    const EHxError src(seInvalidInputArgs);
    const auto copy = CloneException(&src);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->ClassName(), "EHxError");
    EXPECT_EQ(copy->Message(), "Invalid input arguments");
    EXPECT_EQ(dynamic_cast<const EHxError&>(*copy).ErrorCode(), seInvalidInputArgs);

    // The message was formatted with "Key". A clone rebuilt from the code alone would show "%s"
    // again, so the text itself has to be carried over.
    const EHxError fmt = EHxError::CreateFmt(HxConsts::SInvalidInputArg, seInvalidInputArg, "Key");
    // CloneHxError returns the specific type, so the code can be read without a cast.
    const auto c2 = CloneHxError(fmt);
    EXPECT_EQ(c2->Message(), "Invalid input argument: Key");
    EXPECT_EQ(c2->ErrorCode(), seInvalidInputArg);
}

TEST_F(ClonersRegistered, RegisteredClassesKeepClassMessageAndFields) {
    // The code differs from the default 0, so a cloner that copied only the message would be
    // noticed.
    const SocketException sock = SocketException::CreateWithCode("Socket not connected", 10057);
    const auto s = CloneException(&sock);
    EXPECT_STREQ(s->ClassName(), "SocketException");
    EXPECT_EQ(s->Message(), "Socket not connected");
    EXPECT_EQ(dynamic_cast<const SocketException&>(*s).ErrorCode(), 10057);

    const HttpException http(404, "Not Found", "<html>gone</html>");
    const auto h = CloneException(&http);
    EXPECT_STREQ(h->ClassName(), "HttpException");
    const auto& hc = dynamic_cast<const HttpException&>(*h);
    EXPECT_EQ(hc.StatusCode(), 404);
    EXPECT_EQ(hc.Message(), "Not Found");
    EXPECT_EQ(hc.Response(), "<html>gone</html>");

    const WebSocketException ws("closed");
    EXPECT_STREQ(CloneException(&ws)->ClassName(), "WebSocketException");
}

// None of these classes is registered by the fixture, yet they keep their class: the cloning code
// knows them itself.
TEST_F(ClonersRegistered, GeneralClassesKeepClassAndMessage) {
    const ArgumentException a("Offset");
    const InvalidDataException d("bad data");
    const InvalidOperationException o("not now");
    const JSONException j("bad json");
    const OperationCanceledException c("canceled");
    for (const Exception* e : std::initializer_list<const Exception*>{&a, &d, &o, &j, &c}) {
        const auto copy = CloneException(e);
        EXPECT_STREQ(copy->ClassName(), e->ClassName());
        EXPECT_EQ(copy->Message(), e->Message());
    }
}

// The lookup goes by the exact class name, not by ancestry. EHxAlertError therefore does not pass
// as EHxError and loses its code, and the socket descendant does not use the cloner of
// SocketException. Only the message survives.
TEST_F(ClonersRegistered, OtherClassesAndDescendantsBecomePlainExceptions) {
    const EHxAlertError alert(seFailureAlert);
    const SocketExceptionDescendant desc("derived");
    const EConvertError conv("conversion");
    for (const Exception* e : std::initializer_list<const Exception*>{&alert, &desc, &conv}) {
        const auto copy = CloneException(e);
        EXPECT_STREQ(copy->ClassName(), "Exception") << e->ClassName();
        EXPECT_EQ(copy->Message(), e->Message());
    }
}

// Uses TEST and not the fixture, so HttpException has no cloner here and its status and body are
// lost.
TEST(HxExceptionCloning, UnregisteredClassBecomesPlainException) {
    const HttpException http(500, "Server Error", "body");
    const auto copy = CloneException(&http);
    EXPECT_STREQ(copy->ClassName(), "Exception");
    EXPECT_EQ(copy->Message(), "Server Error");
}

// A name with built-in handling is refused at registration, so the cloner given here is never
// called.
TEST(HxExceptionCloning, BuiltInNamesCannotBeTakenOver) {
    EXPECT_THROW(
        RegisterExceptionCloner("EHxError", [](const Exception&) { return std::unique_ptr<Exception>(); }),
        InvalidOperationException);
}

} // namespace
} // namespace tessaly
