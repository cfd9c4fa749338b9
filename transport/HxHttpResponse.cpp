#include "transport/HxHttpResponse.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "runtime/RtlFormat.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlThreads.h"
#include "transport/HxHttpConnection.h"
#include "transport/HxHttpParser.h"
#include "transport/QvVio.h"

namespace tessaly {

using namespace HxHttpResponseConsts;

THxHttpWebResponse::THxHttpWebResponse() : FHeaders(std::make_unique<THxWebResponseHeaderCollection>(this)) {}

THxHttpWebResponse::~THxHttpWebResponse() {
    if (FConnection) {
        try {
            SkipBody();
        } catch (...) {
            // The connection is handed back whatever draining it did.
        }
        TQvWebHandler* c = FConnection;
        if (auto* sc = dynamic_cast<THxSecureConnection*>(c)) {
            // A connection not standing at the start of the next message would hand
            // the next request this one's leftover bytes: the pool gets it closed.
            try {
                // Over TLS the closing alert gets what is left of the caller's deadline.
                const TWriteDeadlineScope limit(FDeadline);
                if (!ConnectionReusable())
                    sc->Disconnect();
                sc->ReturnToPool();
            } catch (...) {
            }
        }
        FConnection = nullptr;
        TQvWebHandler::Release(c);
    }
}

void THxHttpWebResponse::AttachConnection(TQvWebHandler* connection) {
    if (connection)
        connection->AddRef();
    TQvWebHandler* old = FConnection;
    FConnection = connection;
    if (old)
        TQvWebHandler::Release(old);
}

std::string THxHttpWebResponse::ReadHeadLine(THxCancellationToken* token, int64_t& headSize, bool trailer) {
    std::string line;
    try {
        FConnection->ReadLine(line, token);
    } catch (const Exception& e) {
        // The connection's own cap of one line: the head's (or trailer's) cap as well.
        if (typeid(e) == typeid(Exception) && e.Message() == QvVioConsts::SStringIsTooLarge)
            RaiseHeadTooLarge(trailer);
        throw;
    }
    headSize += static_cast<int64_t>(line.size()) + 2;
    // Each line is capped by the connection; the number of lines is not, so the
    // whole head is held to the same cap.
    if (headSize > MaxHeadSize)
        RaiseHeadTooLarge(trailer);
    return line;
}

void THxHttpWebResponse::RaiseHeadTooLarge(bool trailer) const {
    const std::string url = FResponseUri.empty() ? "the server" : THxHttpParser::UrlForMessage(FResponseUri);
    throw HttpException(Format(trailer                ? STrailerTooLarge
                               : FMethod == rmCONNECT ? SConnectHeadTooLarge
                                                      : SHeadTooLarge,
                               url, MaxHeadSize));
}

void THxHttpWebResponse::RetrieveHeaders(THxCancellationToken* token) {
    FConnection->ResetReceiveBuffer();
    // The head as a whole within the read time-out: a peer sending a byte just inside
    // each read's time-out must not hold it for the length of a line.
    const TReadDeadlineScope caller = TReadDeadlineScope::At(FConnection, FDeadline);
    const TReadDeadlineScope head(FConnection, static_cast<int64_t>(FReadTimeout) * 1000);
    FNumericStatusCode = 0;
    FStatusDescription.clear();
    FRetryAfter = 0;
    FContentLength = -1;
    FBytesRead = 0;
    FIsChunked = false;
    FChunkedBody = false;
    FChunkEndDue = false;
    FBodyBroken = false;
    FHeadSize = 0;
    // Interim replies (1xx but 101, which ends HTTP on the connection) come before the
    // final one and say nothing of it: read and dropped, within the one bound of the
    // head and its size cap, at most MaxInterimReplies of them.
    for (int32_t interim = 0;; ++interim) {
        FHeaders->Clear();
        FNumericStatusCode = 0;
        std::string line = ReadHeadLine(token, FHeadSize);
        if (line.size() < 5 || !SameText(line.substr(0, 5), "HTTP/"))
            throw HttpException(SUnknownProtocol);
        size_t p = line.find(' ');
        const std::string version(
            TrimText(line.substr(5, p == std::string::npos ? std::string::npos : p - 5)));
        FProtocolVersion->Parse(version);
        line = p == std::string::npos ? std::string() : line.substr(p + 1);
        // The reason phrase may be missing, with or without the blank before it
        // ("HTTP/1.1 101").
        const size_t q = line.find(' ');
        int32_t code = 0;
        if (!TryStrToInt(line.substr(0, q), code))
            code = 0;
        std::string reason = q == std::string::npos ? std::string() : line.substr(q + 1);

        for (;;) {
            const std::string h(TrimText(ReadHeadLine(token, FHeadSize)));
            if (h.empty())
                break;
            std::string name, value;
            THxHttpParser::SplitHeaderLine(h, name, value);
            FHeaders->Add(name, value);
        }
        // The status is the reply's once its head is whole: a head cut short, timed
        // out or over the cap fails as that, not as the status its first line named.
        FNumericStatusCode = code;
        FStatusDescription = std::move(reason);
        if (code < 100 || code > 199 || code == 101)
            break;
        if (interim >= MaxInterimReplies) {
            // No final status came: the failure is this text, not an interim's reason.
            FNumericStatusCode = 0;
            throw HttpException(Format(STooManyInterimReplies, MaxInterimReplies));
        }
    }
    FCookies->Clear();
    std::string v;
    if (FHeaders->TryGetValue("Set-Cookie", v) && !v.empty()) {
        std::vector<std::string> pieces;
        THxHttpParser::SplitList(pieces, v, ';');
        for (const auto& piece : pieces)
            FCookies->Add(piece);
    }
    if (FHeaders->TryGetValue("Location", v))
        FLocation = v;
    if (FHeaders->TryGetValue("WWW-Authenticate", v))
        FWWWAuthenticate = v;
    if (FHeaders->TryGetValue("Retry-After", v) && !TryStrToInt(v, FRetryAfter))
        FRetryAfter = 0;
    if (FHeaders->TryGetValue("Transfer-Encoding", v)) {
        if (THxHttpParser::ContainsItem("chunked", v)) {
            FIsChunked = true;
            FChunkedBody = true;
            FContentLength = 0;
        }
    } else if (FHeaders->TryGetValue("Content-Length", v)) {
        // A length that is no decimal number, or lines that disagree, leave no way
        // to tell where the body ends: reading on would hand out a wrong body and
        // put the next reply out of step.
        int64_t length = -1;
        for (int32_t i = 0; i < FHeaders->GetCount(); ++i) {
            if (!SameText(FHeaders->GetKey(i), "Content-Length"))
                continue;
            std::vector<std::string> items;
            THxHttpParser::SplitList(items, FHeaders->GetValue(i), ',');
            for (const std::string& item : items) {
                const std::string text(TrimText(item));
                int64_t n = -1;
                const bool digits =
                    !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
                if (!digits || !TryStrToInt64(text, n) || n < 0) {
                    FBodyBroken = true;
                    throw HttpException(Format(SBadContentLength, text));
                }
                if (length != -1 && n != length) {
                    FBodyBroken = true;
                    throw HttpException(Format(SContentLengthsDiffer, v));
                }
                length = n;
            }
        }
        FContentLength = length == -1 ? 0 : length;
    }
    // A 204 or 304 has no content, whatever its head announces: what follows it is no
    // body of its. Bytes the head announced may still come, so the connection does not
    // stand at the next message then.
    if (FNumericStatusCode == 204 || FNumericStatusCode == 304) {
        const bool announced = FIsChunked || FContentLength > 0;
        FIsChunked = false;
        FChunkedBody = false;
        FContentLength = 0;
        if (announced)
            FBodyBroken = true;
    }
}

bool THxHttpWebResponse::HeadStarted() const {
    return FHeadSize > 0 || (FConnection && FConnection->ReceiveEnd() > FConnection->ReceivePos());
}

bool THxHttpWebResponse::CallerDeadlinePassed() const {
    auto* sc = dynamic_cast<THxSecureConnection*>(FConnection);
    return FDeadline != 0 && sc && sc->ReadDeadlinePassed() && GetMonotonicTickCount64() >= FDeadline;
}

void THxHttpWebResponse::RaiseCallerDeadline() {
    // The bound the caller set, not what was left of it when this read began.
    int32_t seconds = FDeadlineSeconds;
    if (seconds <= 0) {
        const int64_t spanMs = FConnection ? FConnection->ReadDeadlineSpanMs() : 0;
        seconds = static_cast<int32_t>(std::clamp<int64_t>((spanMs + 999) / 1000, 1, INT32_MAX));
    }
    throw SocketException(Format(SBodyDeadline, seconds, FBytesRead), ETIMEDOUT);
}

void THxHttpWebResponse::RaisePartTimeout(const char* text, int32_t seconds, bool withBytes) {
    FBodyBroken = true;
    FIsChunked = false;
    const std::string url = THxHttpParser::UrlForMessage(FResponseUri);
    seconds = std::max(seconds, 1);
    throw SocketException(withBytes ? Format(text, url, seconds, FBytesRead) : Format(text, url, seconds),
                          ETIMEDOUT);
}

void THxHttpWebResponse::ReadChunkSize() {
    std::string line;
    {
        const TReadDeadlineScope bound(FConnection, static_cast<int64_t>(FReadTimeout) * 1000);
        try {
            FConnection->ReadLine(line);
        } catch (const SocketException&) {
            // The line's bytes stay buffered: a read after the caller's deadline goes
            // on with them.
            if (CallerDeadlinePassed())
                RaiseCallerDeadline();
            // The line did not come within the read time-out: say so of the line.
            auto* sc = dynamic_cast<THxSecureConnection*>(FConnection);
            if (sc && (sc->ReadDeadlinePassed() || sc->LastReadTimedOut() > 0))
                RaisePartTimeout(SChunkSizeTimeout,
                                 sc->LastReadTimedOut() > 0 ? sc->LastReadTimedOut() : FReadTimeout, true);
            // The peer closed.
            RaiseBodyCut();
        }
    }
    if (line.empty()) {
        // The stream ended (or broke) where a chunk size belongs.
        FIsChunked = false;
        FBodyBroken = true;
        throw HttpException(Format(SChunkedBodyCut, FBytesRead));
    }
    const std::string text = line.substr(0, line.find(';'));
    uint64_t size = 0;
    bool ok = !text.empty();
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else {
            ok = false;
            break;
        }
        size = size * 16 + static_cast<uint64_t>(d);
        // Larger sizes cannot be counted in a 32-bit read; refuse, don't wrap.
        if (size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            FIsChunked = false;
            FBodyBroken = true;
            throw HttpException(SInvalidMessage);
        }
    }
    if (!ok) {
        FIsChunked = false;
        FBodyBroken = true;
        throw HttpException(Format(SBadChunkSize, text));
    }
    if (size == 0)
        FIsChunked = false;
    else
        FContentLength += static_cast<int64_t>(size);
}

void THxHttpWebResponse::ReadTrailer() {
    const TReadDeadlineScope bound(FConnection, static_cast<int64_t>(FReadTimeout) * 1000);
    int64_t size = 0;
    for (;;) {
        std::string line;
        try {
            line = ReadHeadLine(nullptr, size, true);
        } catch (const SocketException&) {
            if (CallerDeadlinePassed())
                RaiseCallerDeadline();
            auto* sc = dynamic_cast<THxSecureConnection*>(FConnection);
            if (sc && (sc->ReadDeadlinePassed() || sc->LastReadTimedOut() > 0))
                RaisePartTimeout(STrailerTimeout,
                                 sc->LastReadTimedOut() > 0 ? sc->LastReadTimedOut() : FReadTimeout, false);
            throw;
        }
        if (line.empty())
            break;
        std::string name, value;
        THxHttpParser::SplitHeaderLine(line, name, value);
        FHeaders->Add(name, value);
    }
}

void THxHttpWebResponse::ReadChunkEnd() {
    const TReadDeadlineScope bound(FConnection, static_cast<int64_t>(FReadTimeout) * 1000);
    // A CR LF sent a byte at a time is still the chunk's end.
    for (int32_t held = FConnection->ReceiveEnd() - FConnection->ReceivePos(); held < 2;) {
        const int32_t now = FConnection->FillReceiveBuffer(2, -1);
        if (now <= held)
            break;
        held = now;
    }
    if (FConnection->ReceiveEnd() - FConnection->ReceivePos() < 2) {
        if (CallerDeadlinePassed())
            RaiseCallerDeadline();
        auto* sc = dynamic_cast<THxSecureConnection*>(FConnection);
        if (sc && sc->ReadDeadlinePassed())
            RaiseBodyCut();
        FIsChunked = false;
        FBodyBroken = true;
        throw HttpException(SInvalidMessage);
    }
    uint8_t crlf[2];
    FConnection->ReadFromBuffer(crlf, 0, 2);
    FChunkEndDue = false;
    if (crlf[0] != 13 || crlf[1] != 10) {
        FIsChunked = false;
        FBodyBroken = true;
        throw HttpException(SInvalidMessage);
    }
}

int32_t THxHttpWebResponse::Read(uint8_t* buffer, int32_t offset, int32_t count) {
    const TReadDeadlineScope caller = TReadDeadlineScope::At(FConnection, FDeadline);
    if (!FIsChunked)
        return ReadData(buffer, offset, count);
    if (!FConnection || count <= 0)
        return 0;
    if (FChunkEndDue)
        ReadChunkEnd();
    if (FBytesRead == FContentLength) {
        ReadChunkSize();
        if (!FIsChunked) {
            ReadTrailer();
            return 0;
        }
    }
    const int32_t n = ReadData(buffer, offset, count);
    // Short only when the caller's deadline ended the read with some bytes.
    if (n < count && FBytesRead < FContentLength && !CallerDeadlinePassed())
        throw HttpException(SInvalidMessageLength);
    if (FBytesRead == FContentLength) {
        FChunkEndDue = true;
        try {
            ReadChunkEnd();
        } catch (const SocketException&) {
            // The chunk's bytes are the caller's; its end comes with the next read.
            if (n > 0 && !FBodyBroken)
                return n;
            throw;
        }
    }
    return n;
}

int32_t THxHttpWebResponse::ReadData(uint8_t* buffer, int32_t offset, int32_t count) {
    if (!FConnection)
        return 0;
    if (FContentLength != -1) {
        if (FBytesRead >= FContentLength || count <= 0)
            return 0;
        if (FContentLength - FBytesRead < count)
            count = static_cast<int32_t>(FContentLength - FBytesRead);
    }
    if (!FConnection->GetConnected()) {
        if (FContentLength != -1)
            RaiseBodyCut();
        return 0;
    }
    int32_t got = FConnection->ReadFromBuffer(buffer, offset, count);
    bool ended = false;
    while (got < count && (got == 0 || FContentLength != -1 || FConnection->WaitForData(0))) {
        const int32_t n = FConnection->Read(buffer, buffer ? offset + got : 0, count - got);
        if (n <= 0) {
            ended = true;
            break;
        }
        got += n;
    }
    FBytesRead += got;
    // The caller's deadline ends a read without breaking the body: the bytes that came
    // are handed out, and the next read goes on.
    if (ended && CallerDeadlinePassed()) {
        if (got == 0)
            RaiseCallerDeadline();
        DoProgress(FContentLength, FBytesRead);
        return got;
    }
    // A read that ends before the body's end is a failure, never the body: what
    // came is not all that was sent. Only a body without a length ends at the close.
    if (ended) {
        auto* sc = dynamic_cast<THxSecureConnection*>(FConnection);
        if (FContentLength != -1 || (sc && sc->LastReadTimedOut() > 0))
            RaiseBodyCut();
    }
    DoProgress(FContentLength, FBytesRead);
    return got;
}

void THxHttpWebResponse::RaiseBodyCut() {
    FBodyBroken = true;
    const bool chunked = FChunkedBody;
    FIsChunked = false;
    auto* sc = dynamic_cast<THxSecureConnection*>(FConnection);
    if (const int32_t seconds = sc ? sc->LastReadTimedOut() : 0; seconds > 0)
        throw SocketException(Format(SBodyTimeout, seconds, FBytesRead), ETIMEDOUT);
    if (chunked || FContentLength == -1)
        throw HttpException(Format(SChunkedBodyCut, FBytesRead));
    throw HttpException(Format(SBodyCut, FBytesRead, FContentLength));
}

void THxHttpWebResponse::DoProgress(int64_t total, int64_t current) {
    if (!OnProgress)
        return;
    bool cancel = false;
    OnProgress(this, total, current, cancel);
    if (cancel)
        throw OperationCanceledException(SDataReadingCanceled);
}

bool THxHttpWebResponse::WaitForData(int32_t timeoutMs) {
    if (FIsChunked || (FConnection && FConnection->ReceiveEnd() > FConnection->ReceivePos()))
        return true;
    if (FContentLength == -1)
        return FConnection && FConnection->WaitForData(timeoutMs);
    return FBytesRead < FContentLength;
}

std::string THxHttpWebResponse::ReadAsString() {
    size_t pos = 0;
    for (;;) {
        if (FReadBuffer.size() - pos < 1024)
            FReadBuffer.resize(FReadBuffer.size() + 32768);
        const int32_t n = Read(FReadBuffer.data(), static_cast<int32_t>(pos),
                               static_cast<int32_t>(std::min<size_t>(FReadBuffer.size() - pos, 0x7FFFFFFF)));
        if (n <= 0)
            break;
        pos += static_cast<size_t>(n);
    }
    return std::string(reinterpret_cast<const char*>(FReadBuffer.data()), pos);
}

void THxHttpWebResponse::ReadAsBytes(TBytes& bytes) {
    bytes.clear();
    size_t pos = 0;
    for (;;) {
        if (bytes.size() - pos < 1024)
            bytes.resize(bytes.size() + 32768);
        const int32_t n = Read(bytes.data(), static_cast<int32_t>(pos),
                               static_cast<int32_t>(std::min<size_t>(bytes.size() - pos, 0x7FFFFFFF)));
        if (n <= 0)
            break;
        pos += static_cast<size_t>(n);
    }
    bytes.resize(pos);
}

int32_t THxHttpWebResponse::ReadToStream(TStream* stream) {
    if (FReadBuffer.size() < 32768)
        FReadBuffer.resize(32768);
    int64_t total = 0;
    for (;;) {
        const int32_t n = Read(FReadBuffer.data(), 0, static_cast<int32_t>(FReadBuffer.size()));
        stream->WriteBuffer(FReadBuffer.data(), n > 0 ? n : 0);
        if (n <= 0)
            break;
        total += n;
    }
    return static_cast<int32_t>(total);
}

void THxHttpWebResponse::SkipBody() {
    // A failed body is not read on: a stalled one would wait out the time-out again.
    if (!FConnection || FBodyBroken)
        return;
    if (FContentLength == -1) {
        FConnection->ReadFromBuffer(nullptr, 0, FConnection->ReceiveEnd() - FConnection->ReceivePos());
        return;
    }
    // Only a short rest that comes at once is worth keeping the connection for: a long
    // or endless one (a stream) would hold the caller as long as the server sends.
    const uint64_t start = GetMonotonicTickCount64();
    int64_t limitMs = static_cast<int64_t>(FReadTimeout > 0 ? FReadTimeout : DefaultSkipSeconds) * 1000;
    // The caller's deadline bounds the drop too: a body whose deadline passed is not
    // waited for again.
    if (FDeadline != 0) {
        if (start >= FDeadline) {
            FBodyBroken = true;
            FIsChunked = false;
            return;
        }
        limitMs = std::min<int64_t>(limitMs, static_cast<int64_t>(FDeadline - start));
    }
    int64_t budget = MaxSkippedBody;
    // A network connection tells whether bytes come within the time left; a read of
    // another kind of connection takes what it has at once.
    auto* network = dynamic_cast<THxSecureConnection*>(FConnection);
    // One bound for the whole drain, down to each read of a chunk size line: a rest
    // sent a byte at a time ends with it.
    const TReadDeadlineScope bound(FConnection, limitMs);
    // The drain is not the caller's read: its deadline does not keep the body open.
    FDeadline = 0;
    while (FIsChunked || FBytesRead < FContentLength) {
        const int64_t waited = static_cast<int64_t>(GetMonotonicTickCount64() - start);
        const int32_t buffered = FConnection->ReceiveEnd() - FConnection->ReceivePos();
        if (budget <= 0 || waited >= limitMs ||
            (buffered <= 0 && network && !network->WaitForData(static_cast<int32_t>(limitMs - waited)))) {
            // Left unread: the connection does not stand at the next message.
            FBodyBroken = true;
            FIsChunked = false;
            return;
        }
        // What is there (one receive when nothing is buffered): a read of more would
        // wait for it, past the bound.
        int32_t n = 0;
        try {
            n = Read(nullptr, 0,
                     static_cast<int32_t>(std::min<int64_t>(budget, std::max<int32_t>(buffered, 1))));
        } catch (const SocketException&) {
            // The bound passed inside a read (a chunk size line, a CR LF): left unread.
            if (!network || !network->ReadDeadlinePassed())
                throw;
            n = 0;
        }
        if (n <= 0 && (FIsChunked || FBytesRead < FContentLength)) {
            FBodyBroken = true;
            FIsChunked = false;
            return;
        }
        budget -= n;
    }
}

bool THxHttpWebResponse::ConnectionReusable() const {
    if (!FConnection || FBodyBroken || FContentLength == -1 || FIsChunked)
        return false;
    if (FBytesRead < FContentLength || FConnection->ReceiveEnd() > FConnection->ReceivePos())
        return false;
    if (FProtocolVersion->Major() < 1 || (FProtocolVersion->Major() == 1 && FProtocolVersion->Minor() < 1))
        return false;
    std::string v;
    return !(FHeaders->TryGetValue("Connection", v) && THxHttpParser::ContainsItem("close", v));
}

std::string THxHttpWebResponse::GetHeaderValue(const std::string& name) const {
    std::string v;
    if (!FHeaders->TryGetValue(name, v))
        throw Exception(FormatArgs, SHeaderFieldNotFound, name);
    return v;
}

void THxHttpWebResponse::Abort() {
    if (auto* c = dynamic_cast<THxSecureConnection*>(FConnection))
        c->Disconnect();
}

bool THxHttpWebResponse::IsSecure() const {
    auto* c = dynamic_cast<THxSecureConnection*>(FConnection);
    return c && c->GetIsSecure();
}

TDateTime THxHttpWebResponse::LastModified() const {
    std::string v;
    if (!FHeaders->TryGetValue("Last-Modified", v) || v.empty())
        return 0;
    return HttpDateToDateTime(v);
}

int32_t THxHttpWebResponse::ISequentialStreamRead(void* dest, uint32_t count, uint32_t* read) {
    const int32_t n =
        Read(static_cast<uint8_t*>(dest), 0,
             static_cast<int32_t>(std::min<uint32_t>(count, std::numeric_limits<int32_t>::max())));
    if (read)
        *read = static_cast<uint32_t>(n);
    return 0;
}

int32_t THxHttpWebResponse::ISequentialStreamWrite(const void*, uint32_t, uint32_t* written) {
    if (written)
        *written = 0;
    return 1;
}

} // namespace tessaly
