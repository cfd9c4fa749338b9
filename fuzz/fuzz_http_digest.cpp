// The HTTP client's Digest answer to random challenges (the input up to a NUL) and
// credentials (after it: user name, NUL, password). An answer is one header line: no
// CR, LF or NUL, every double quote either escaped or one of the pair around a
// value, and parsed back it gives the realm, nonce and opaque of the challenge and
// a response of the selected hash's length.

#include <memory>
#include <string>

#include "FuzzUtil.h"
#include "crypto/QvHash.h"
#include "runtime/RtlStrings.h"
#include "transport/HxHttpAuth.h"
#include "transport/HxHttpHeaders.h"
#include "transport/HxHttpParser.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

namespace {

void Register() {
    THxDigestServices s;
    s.Hash = [](THxDigestHash hash, const std::string& data) {
        std::unique_ptr<THashAlgorithm> h;
        if (hash == dhSHA256)
            h = THash_SHA2_256::Create();
        else if (hash == dhSHA512_256)
            h = THash_SHA2_512_256::Create();
        else
            h = THash_MD5::Create();
        return h->ComputeHash(TBytes(data.begin(), data.end()));
    };
    RegisterHxDigestServices(std::move(s));
}

std::string Value(const TStrValueStringList& list, const char* name) {
    std::string v;
    list.TryGetValue(name, v);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = (Register(), true);
    (void)registered;
    std::string_view challenge, rest, user, password;
    fuzz::SplitAtZero(fuzz::AsText(data, size), challenge, rest);
    fuzz::SplitAtZero(rest, user, password);
    THxDigestInput in;
    in.Challenge = std::string(challenge);
    in.UserName = std::string(user);
    in.Password = std::string(password);
    in.Method = "GET";
    in.Uri = "/a%20b?c=d";
    in.Random = [](uint8_t* buffer, int32_t count) {
        for (int32_t i = 0; i < count; ++i)
            buffer[i] = static_cast<uint8_t>(i * 37);
    };
    const std::string answer = ComputeDigestAuthorization(in);
    if (answer.empty())
        return 0;
    fuzz::Check(!HasLineBreakOrNul(answer), "an answer is one line");
    fuzz::Check(answer.rfind("Digest ", 0) == 0, "an answer names its scheme");
    // Outside the quoted values no quote stands alone; inside every one is escaped.
    bool inside = false;
    for (size_t i = 7; i < answer.size(); ++i) {
        if (inside && answer[i] == '\\') {
            ++i;
            continue;
        }
        if (answer[i] == '"') {
            inside = !inside;
            fuzz::Check(inside ? answer[i - 1] == '=' : (i + 1 == answer.size() || answer[i + 1] == ','),
                        "quotes only open after = and close before a comma");
        }
    }
    fuzz::Check(!inside, "every quoted value is closed");

    const std::unique_ptr<TStrValueStringList> sent(THxHttpParser::ParseParams(answer.substr(7)));
    const std::unique_ptr<TStrValueStringList> asked(
        THxHttpParser::ParseParams(in.Challenge.substr(in.Challenge.find(' ') + 1)));
    for (const char* name : {"realm", "nonce", "opaque"})
        fuzz::Check(Value(*sent, name) == Value(*asked, name), "a challenge value comes back unchanged");
    fuzz::Check(Value(*sent, "uri") == in.Uri, "the uri comes back unchanged");
    const std::string algorithm = UpperCase(Value(*asked, "algorithm"));
    const size_t length = algorithm == "SHA-256" || algorithm == "SHA-512-256" ? 64 : 32;
    fuzz::Check(Value(*sent, "response").size() == length, "the response has the hash's length");
    if (SameText(Value(*asked, "userhash"), "true"))
        fuzz::Check(Value(*sent, "username").size() == length, "a hashed user name has the hash's length");
    else
        fuzz::Check(Value(*sent, "username") == in.UserName, "the user name comes back unchanged");
    return 0;
}
