#include "transport/HxHttpHeaders.h"

#include "runtime/HxBase64.h"
#include "runtime/HxExceptionCloning.h"
#include "runtime/QvDateFunctions.h"
#include "runtime/RtlStrings.h"
#include "transport/HxHttpRequest.h"

namespace tessaly {

namespace {

constexpr int32_t StatusNumbers[] = {202, 208, 502, 400, 409, 100, 201, 103, 417, 424, 403, 302, 504,
                                     410, 505, 226, 507, 500, 411, 423, 508, 405, 421, 301, 300, 207,
                                     511, 204, 203, 406, 510, 404, 501, 304, 200, 206, 402, 308, 412,
                                     428, 102, 407, 302, 307, 303, 416, 413, 431, 408, 414, 205, 303,
                                     503, 101, 307, 429, 401, 451, 422, 415, 306, 426, 305, 506, 0};
static_assert(sizeof StatusNumbers / sizeof StatusNumbers[0] == scUnknown + 1);

std::string Base64Text(const std::string& s) {
    const TBytes out = TBase64::Encode(TBytes(s.begin(), s.end()));
    return std::string(out.begin(), out.end());
}

// A cookie that holds a blank, a control character, ";" or a double quote goes in
// double quotes, its own double quotes doubled.
std::string CookieItem(const std::string& s) {
    bool quote = false;
    for (char c : s)
        quote = quote || static_cast<unsigned char>(c) <= 32 || c == ';' || c == '"';
    if (!quote)
        return s;
    std::string out = "\"";
    for (char c : s) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

} // namespace

const char* const RestrictedHeaders[19] = {
    "Accept",    "Cache-Control",    "Connection", "Content-Length", "Content-Type",      "Cookie",
    "Date",      "Expect",           "From",       "Host",           "If-Modified-Since", "Port",
    "Pragma",    "Proxy-Connection", "Range",      "Referer",        "Transfer-Encoding", "Upgrade",
    "User-Agent"};

int32_t HttpStatusNumber(THxHttpStatusCode code) {
    return StatusNumbers[code <= scUnknown ? code : scUnknown];
}

THxHttpStatusCode StatusCodeFromNumber(int32_t code) {
    for (int i = 0; i < scUnknown; ++i)
        if (StatusNumbers[i] == code)
            return static_cast<THxHttpStatusCode>(i);
    return scUnknown;
}

void THxRequestCachePolicy::AssignTo(TPersistent* dest) const {
    auto* d = dynamic_cast<THxRequestCachePolicy*>(dest);
    if (!d)
        return TPersistent::AssignTo(dest);
    d->Level = Level;
}

bool HasLineBreakOrNul(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

int32_t FirstControlCharacter(std::string_view s, bool tabAllowed) {
    for (const char ch : s) {
        const auto b = static_cast<uint8_t>(ch);
        if ((b < 0x20 && !(b == '\t' && tabAllowed)) || b == 0x7F)
            return b;
    }
    return -1;
}

std::string THxWebHeaderCollection::GetTextWithSeparator(const std::string& separator) {
    FTextBuilder.SetLength(0);
    for (int32_t i = 0; i < GetCount(); ++i) {
        FTextBuilder.Append(GetKey(i));
        FTextBuilder.Append(separator);
        FTextBuilder.Append(GetValue(i));
        FTextBuilder.Append(std::string("\r\n"));
    }
    return FTextBuilder.ToString();
}

void THxWebHeaderCollection::SetNameValueText(const std::string& text) {
    Clear();
    size_t i = 0;
    while (i < text.size()) {
        size_t e = i;
        while (e < text.size() && text[e] != '\r' && text[e] != '\n')
            ++e;
        const std::string line = text.substr(i, e - i);
        const size_t eq = line.find('=', 1);
        if (!line.empty() && eq != std::string::npos)
            Add(line.substr(0, eq), line.substr(eq + 1));
        else
            Add(line, std::string());
        if (e < text.size() && text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n')
            ++e;
        i = e + 1;
    }
}

void THxWebRequestHeaderCollection::BeforeInsert(const std::string& key, const std::string& value) {
    if (OnCheckHeader) {
        OnCheckHeader(key, value);
        return;
    }
    for (const char* name : RestrictedHeaders)
        if (SameText(key, name))
            throw Exception(FormatArgs, HxHttpConsts::SHeaderRestricted, key);
}

void THxWebRequestHeaderCollection::AddLine(std::string_view name, std::string_view value) {
    // A line break would end the header early and let the rest be read as further
    // headers or a second request.
    if (HasLineBreakOrNul(name) || HasLineBreakOrNul(value))
        throw HttpException(Format(HxHttpConsts::SHeaderInvalidChar, std::string(name)));
    // Other control characters are no part of a field either: a server or proxy may
    // cut the line at them or read them differently from the next hop.
    int32_t bad = FirstControlCharacter(name, false);
    if (bad < 0)
        bad = FirstControlCharacter(value, true);
    if (bad >= 0)
        throw HttpException(Format(HxHttpConsts::SHeaderControlChar, std::string(name), bad));
    FTextBuilder.Append(std::string(name));
    FTextBuilder.Append(std::string(": "));
    FTextBuilder.Append(std::string(value));
    FTextBuilder.Append(std::string("\r\n"));
}

std::string THxWebRequestHeaderCollection::GetText() {
    THxHttpWebRequestBase& r = *FRequest;
    THxWebProxy& p = *r.Proxy();
    THxNetworkCredential& c = *r.Credentials();
    FTextBuilder.SetLength(0);
    AddLine("Host", !r.Host().empty() ? r.Host() : r.HostForHeader() + r.PortText());
    // The proxy's lines go on the CONNECT only: a request inside the tunnel reaches
    // the origin server, which must not see the proxy's credentials.
    if ((!p.Address().empty() || p.SystemProxyUsed()) && p.SocksVersion() == svNoSocks &&
        r.Method() == rmCONNECT) {
        if (r.KeepAlive())
            AddLine("Proxy-Connection", "keep-alive");
        AddLine("Port", std::to_string(r.Port()));
        // A user name is a login, its password may be empty (as on the transport's own
        // CONNECT).
        const THxNetworkCredential& pc = *p.Credentials();
        if (!pc.UserName().empty())
            AddLine("Proxy-Authorization", "Basic " + Base64Text(pc.UserName() + ":" + pc.Password()));
    }
    if (!(r.Method() == rmCONNECT && r.OriginalMethod() != rmCONNECT)) {
        switch (r.CachePolicy()->Level) {
        case clNoCacheNoStore:
            AddLine("Cache-Control", "no-store,no-cache");
            AddLine("Pragma", "no-cache");
            break;
        case clReload:
            AddLine("Cache-Control", "no-cache");
            AddLine("Pragma", "no-cache");
            break;
        default:
            break;
        }
        // "bob:" in a URL (or a user name alone, "bob@", as curl reads it) is a login
        // with an empty password.
        if (c.AuthenticationType() == watBasic && !c.UserName().empty())
            AddLine("Authorization", "Basic " + Base64Text(c.UserName() + ":" + c.Password()));
        if (c.AuthenticationType() == watBearerToken && !c.Token().empty())
            AddLine("Authorization", "Bearer " + c.Token());
        if (!r.Upgrade().empty())
            AddLine("Upgrade", r.Upgrade());
        r.UpdateConnectionValue();
        if (!r.Connection().empty())
            AddLine("Connection", r.Connection());
        if (r.Date() != 0)
            AddLine("Date", DateTimeToHttpStr(r.Date()));
        if (!r.TransferEncoding().empty())
            AddLine("Transfer-Encoding", r.TransferEncoding());
        if (!r.Accept().empty())
            AddLine("Accept", r.Accept());
        if (!r.Expect().empty())
            AddLine("Expect", r.Expect());
        if (!r.From().empty())
            AddLine("From", r.From());
        if (r.IfModifiedSince() != 0)
            AddLine("If-Modified-Since", DateTimeToHttpStr(r.IfModifiedSince()));
        if (!r.Range().empty())
            AddLine("Range", r.Range());
        if (!r.Referer().empty())
            AddLine("Referer", r.Referer());
        const TStringList& cookies = *r.Cookies();
        if (cookies.Count() > 0) {
            std::string line;
            for (int32_t i = 0; i < cookies.Count(); ++i)
                line += (i ? ";" : "") + CookieItem(cookies[i]);
            AddLine("Cookie", line);
        }
        if (MethodHasBody(r.Method())) {
            if (!r.ContentType().empty())
                AddLine("Content-Type", r.ContentType());
            if (r.ContentLength() >= 0 && !r.SendChunked())
                AddLine("Content-Length", std::to_string(r.ContentLength()));
        }
        for (int32_t i = 0; i < GetCount(); ++i)
            AddLine(GetKey(i), GetValue(i));
    }
    if (!r.UserAgent().empty())
        AddLine("User-Agent", r.UserAgent());
    return FTextBuilder.ToString();
}

void HxHttpInitialize() {
    RegisterExceptionCloner(HttpException::StaticClassName(), [](const Exception& e) {
        const auto& h = static_cast<const HttpException&>(e);
        return std::unique_ptr<Exception>(
            std::make_unique<HttpException>(h.Message(), h.NumericStatusCode(), h.ServerMessage()));
    });
}

void HxHttpFinalize() {
    UnregisterExceptionCloner(HttpException::StaticClassName());
}

} // namespace tessaly
