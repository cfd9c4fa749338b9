/*
 * Answers an HTTP Digest challenge: ComputeDigestAuthorization parses it, refuses by returning an
 * empty string, or hashes credentials and request into a header value, which
 * TryDigestAuthentication stores on the request. Hashes and random bytes come from process-wide
 * services behind one mutex. Readers copy what they need under it and call the copy after letting
 * go. No state is kept from one answer to the next.
 */
#include "transport/HxHttpAuth.h"

#include <memory>
#include <mutex>

#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"
#include "transport/HxHttpHeaders.h"
#include "transport/HxHttpParser.h"
#include "transport/HxHttpRequest.h"

namespace tessaly {

namespace {

std::mutex GDigestLock;
THxDigestServices GDigestServices;

// Returns a copy, so an answer under way keeps the services it began with even if another thread
// replaces or unregisters them.
THxDigestServices DigestServices() {
    std::lock_guard<std::mutex> guard(GDigestLock);
    return GDigestServices;
}

// The high half of each byte comes first: 0xA3 gives "a3". Lower case matters, since this text is
// hashed again and "A3" would lead to a different response.
std::string DigestHex(const uint8_t* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// A missing parameter and an empty one look the same to the caller. A challenge without opaque is
// therefore answered with an empty opaque.
std::string DigestParam(const TStrValueStringList& params, const char* name) {
    std::string v;
    return params.TryGetValue(name, v) ? v : std::string();
}

} // namespace

void RegisterHxDigestServices(THxDigestServices services) {
    std::lock_guard<std::mutex> guard(GDigestLock);
    GDigestServices = std::move(services);
}

bool HxDigestServicesRegistered() {
    std::lock_guard<std::mutex> guard(GDigestLock);
    // Hash alone decides; a registered Random without it does not count.
    return static_cast<bool>(GDigestServices.Hash);
}

bool HxInstanceRandom(bool tunnels, uint8_t* buffer, int32_t count) {
    std::function<void(bool, uint8_t*, int32_t)> random;
    {
        // The source is called outside the lock, so it may use these functions itself without a
        // deadlock, and a slow one does not block other threads.
        std::lock_guard<std::mutex> guard(GDigestLock);
        random = GDigestServices.Random;
    }
    if (!random)
        return false;
    random(tunnels, buffer, count);
    return true;
}

// The text a"b\c becomes "a\"b\\c", outer quotes included.
std::string DigestQuoted(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string ComputeDigestAuthorization(const THxDigestInput& in) {
    const THxDigestServices services = DigestServices();
    if (!services.Hash)
        return std::string();
    const std::string& c = in.Challenge;
    const size_t space = c.find(' ');
    const std::string scheme = space == std::string::npos ? c : c.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : c.substr(space + 1);
    if (!SameText(scheme, "digest") || rest.empty())
        return std::string();
    const std::unique_ptr<TStrValueStringList> params(THxHttpParser::ParseParams(rest));
    std::string qop = DigestParam(*params, "qop");
    // Only the first offer counts: "auth,auth-int" is cut to "auth" and goes on, while
    // "auth-int,auth" is refused. Without a comma the whole text is kept, and a missing qop is
    // refused as empty.
    qop = std::string(TrimText(qop.substr(0, qop.find(','))));
    if (!SameText(qop, "auth"))
        return std::string();
    // Upper case lets "sha-256" match, and is also the form sent back. Names outside the list,
    // such as MD5-sess, end in the refusal below.
    const std::string algorithm = UpperCase(DigestParam(*params, "algorithm"));
    THxDigestHash hash;
    if (algorithm == "SHA-256")
        hash = dhSHA256;
    else if (algorithm == "SHA-512-256")
        hash = dhSHA512_256;
    else if (algorithm == "MD5" || algorithm.empty())
        hash = dhMD5;
    else
        return std::string();
    const bool userhash = SameText(DigestParam(*params, "userhash"), "true");
    const std::string realm = DigestParam(*params, "realm");
    const std::string nonce = DigestParam(*params, "nonce");
    const std::string opaque = DigestParam(*params, "opaque");
    // A line break from the server or the user would end the header line early.
    for (const std::string* v : std::initializer_list<const std::string*>{
             &realm, &nonce, &opaque, &qop, &in.UserName, &in.Password, &in.Uri})
        if (HasLineBreakOrNul(*v))
            return std::string();

    const auto H = [&](const std::string& x) {
        const TBytes d = services.Hash(hash, x);
        return DigestHex(d.data(), d.size());
    };
    const std::string user = userhash ? H(in.UserName + ":" + realm) : in.UserName;
    const std::string ha1 = H(user + ":" + realm + ":" + in.Password);
    const std::string ha2 = H(in.Method + ":" + in.Uri);
    std::string cnonce = in.Cnonce;
    if (cnonce.empty()) {
        uint8_t random[16];
        // A source given with the input wins over the registered one; with neither there is no
        // answer, rather than a cnonce made from unfilled bytes.
        if (in.Random)
            in.Random(random, sizeof random);
        else if (services.Random)
            services.Random(in.Tunnels, random, sizeof random);
        else
            return std::string();
        // The 16 bytes become 32 hex digits, which are hashed once more, so the cnonce has 32
        // characters under MD5 and 64 under SHA-256. Being hex, it needs no line-break test,
        // unlike one supplied by the caller.
        cnonce = H(DigestHex(random, sizeof random));
    } else if (HasLineBreakOrNul(cnonce)) {
        return std::string();
    }
    // The same eight digits go into the hash and into the header; the server recomputes the
    // response from the header, so the two must not differ.
    const std::string nc = "00000001";
    const std::string response = H(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);

    // The algorithm goes back when the challenge named one: servers take an answer
    // without it for MD5 and refuse it for the others.
    std::string value = "Digest username=" + DigestQuoted(user) + ", realm=" + DigestQuoted(realm) +
                        ", uri=" + DigestQuoted(in.Uri) + ", nonce=" + DigestQuoted(nonce) +
                        (algorithm.empty() ? std::string() : ", algorithm=" + algorithm) +
                        ", qop=auth, nc=" + nc + ", cnonce=" + DigestQuoted(cnonce) +
                        ", response=" + DigestQuoted(response) + ", opaque=" + DigestQuoted(opaque);
    if (userhash)
        value += ", userhash=true";
    return value;
}

// Needs FCredentials and FHeaders to be set. When no answer can be made it returns false before
// touching the headers or the authentication type.
bool THxHttpWebRequestBase::TryDigestAuthentication(const std::string& challenge) {
    THxDigestInput in;
    in.Challenge = challenge;
    in.UserName = FCredentials->UserName();
    in.Password = FCredentials->Password();
    // Method and target are hashed into the response, so they must match the request line that is
    // sent; a value made for one target does not serve another.
    in.Method = RequestMethodName(FMethod);
    in.Uri = RequestTarget();
    in.Tunnels = dynamic_cast<THxHttpWebRequest*>(this) != nullptr;
    in.Random = DigestRandom;
    const std::string value = ComputeDigestAuthorization(in);
    if (value.empty())
        return false;
    // An earlier Authorization value is replaced in place, so that a repeated attempt does not add
    // a second line.
    const int32_t i = FHeaders->IndexOf("Authorization");
    if (i >= 0)
        FHeaders->SetValue(i, value);
    else
        FHeaders->Add("Authorization", value);
    FCredentials->SetAuthenticationType(watDigest);
    return true;
}

} // namespace tessaly
