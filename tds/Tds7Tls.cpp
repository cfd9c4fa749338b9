// TLS inside the TDS stream: the handshake's records travel as the bodies of PRELOGIN
// messages, then TLS records go straight onto the transport carrying the TDS packets
// (of the whole session, or of LOGIN7 alone when the server answered "off").

#include <algorithm>
#include <cerrno>

#include "runtime/RtlFormat.h"
#include "tds/Tds7Protocol.h"
#include "tds/TdsClasses.h"
#include "tds/TdsConsts.h"

namespace tessaly {

using namespace TdsConsts;

namespace {

// One handshake message of the server (a flight, or a part of one): a real server's
// is a few KB, its certificate chain included.
constexpr int32_t HandshakeMessageLimit = 1048576;

} // namespace

std::string TTDS7Protocol::ExpectedHostName() const {
    return FSettings.HostNameInCertificate.empty() ? FSettings.ServerName : FSettings.HostNameInCertificate;
}

void TTDS7Protocol::NeedCertificateCheck(bool& check) const {
    check = !FSettings.TrustServerCertificate && FEncryptionAnswer != eaLoginOnly;
}

void TTDS7Protocol::StartEncryption() {
    // No rest of an earlier reply may be taken for handshake bytes.
    FLoginContext->ReadStream().Reset();
    FLoginContext->ReadStream().SetMessageLimit(HandshakeMessageLimit, "TLS handshake message");
    TTdsTlsSettings settings;
    // The handshake is a step of the login and has what is left of the login's time,
    // not a whole time-out of its own: the reads stop at the login's deadline, and so
    // does the handshake's own work (the certificate check runs between reads).
    const int64_t left = DeadlineLeftMs();
    const int64_t whole = int64_t(std::max(GetTimeout(), 0)) * 1000;
    settings.TimeoutMs =
        int32_t(std::min<int64_t>(left >= 0 ? std::max<int64_t>(left, 1) : whole, INT32_MAX));
    settings.TrustSelfSignedCertificate = FSettings.TrustSelfSignedCertificate;
    settings.ExpectedHostName = ExpectedHostName();
    settings.ServerCertificate = FSettings.ServerCertificate;
    settings.AllowLegacyTls = FSettings.AllowLegacyTls;
    settings.ServerRequiresEncryption = ServerRequiresEncryption();
    FTlsSession = std::make_unique<TTdsTlsSession>(
        settings,
        [this](const uint8_t* data, int32_t offset, int32_t count) {
            WriteHandshakeData(data, offset, count);
        },
        [this](uint8_t* data, int32_t offset, int32_t count) {
            return ReadHandshakeData(data, offset, count);
        },
        [this] { HandleTlsClose(); },
        [this] {
            bool check = true;
            NeedCertificateCheck(check);
            return check;
        });
    SetAcceptPreLoginPackets(true);
    try {
        FTlsSession->Connect();
    } catch (const Exception& e) {
        SetAcceptPreLoginPackets(false);
        StopEncryption();
        // The handshake's time is the login's: one that ran out with it is the login's
        // time-out, told in the login's words, not the engine's.
        if (TTdsTlsSession::RanOutOfTime(e) && HasDeadline() && DeadlineLeftMs() <= TdsEarlyWakeMarginMs) {
            ETDSError timedOut(0, "");
            timedOut.TDS_error_code = ETIMEDOUT;
            throw timedOut;
        }
        throw;
    } catch (...) {
        SetAcceptPreLoginPackets(false);
        StopEncryption();
        throw;
    }
    SetAcceptPreLoginPackets(false);
    FSecuritySession = ssSSL;
}

void TTDS7Protocol::StopEncryption() {
    FSecuritySession = ssNone;
    FTlsSession.reset();
}

void TTDS7Protocol::WriteHandshakeData(const uint8_t* buffer, int32_t offset, int32_t count) {
    if (FSecuritySession == ssNone) {
        // Each chunk of the handshake is one PRELOGIN message.
        TTDSWriteMemoryStream& s = FLoginContext->WriteStream();
        s.Clear();
        s.Reserve(TTDSPacketHeader::Size);
        s.WriteBuf(buffer + offset, count);
        FLoginContext->SendPacket(TdsPacketTypes::PreLogin, 0);
        return;
    }
    if (Vio() == nullptr) {
        if (OnSocketError())
            OnSocketError()(-1, SSocketErrorOnWriting, nullptr);
        return;
    }
    if (Vio()->Write(buffer, offset, count) != count && OnSocketError())
        OnSocketError()(Vio()->LastError(), Vio()->LastErrorMessage(), nullptr);
}

int32_t TTDS7Protocol::ReadHandshakeData(uint8_t* buffer, int32_t offset, int32_t count) {
    if (FSecuritySession == ssNone) {
        TTDSReadMemoryStream& reply = FLoginContext->ReadStream();
        if (reply.GetPosition() >= reply.GetSize()) {
            // A flight may come as several PRELOGIN messages: each is read as a message
            // of its own, the end of the last one no longer counting.
            reply.Reset();
            FLoginContext->SetResponseComplete(false);
            reply.ReadToEnd();
        }
        const int64_t unread = reply.GetSize() - reply.GetPosition();
        const int32_t n = int32_t(std::min<int64_t>(count, unread));
        if (n > 0)
            reply.ReadBuf(buffer + offset, n);
        return n;
    }
    // Raw records: a short read leaves its reason in the transport's LastError, which
    // ReadFromVio's callers read as on a plain connection.
    return Vio() != nullptr ? ReadTransport(buffer, offset, count) : -1;
}

void TTDS7Protocol::HandleTlsClose() {
    // Shut down rather than closed: the background reader may still be inside a
    // receive on the descriptor.
    if (Vio() != nullptr)
        Vio()->Shutdown();
    throw Exception(STlsTerminated);
}

bool TTDS7Protocol::TlsDataBuffered() const {
    return FSecuritySession == ssSSL && FTlsSession && FTlsSession->DataBuffered();
}

bool TTDS7Protocol::TlsRecordCut() const {
    return FSecuritySession == ssSSL && FTlsSession && FTlsSession->RecordCut();
}

int32_t TTDS7Protocol::WriteToVio(const uint8_t* buffer, int32_t offset, int32_t count) {
    switch (FSecuritySession) {
    case ssNone:
        return TTDSProtocol::WriteToVio(buffer, offset, count);
    case ssSSL:
        return FTlsSession->Send(buffer, offset, count);
    default:
        return 0;
    }
}

int32_t TTDS7Protocol::ReadFromVio(uint8_t* buffer, int32_t offset, int32_t count) {
    if (FSecuritySession == ssNone)
        return TTDSProtocol::ReadFromVio(buffer, offset, count);
    if (FSecuritySession != ssSSL)
        return 0;
    TTdsTlsReceiveStatus status = trsData;
    std::string message;
    const int32_t n = FTlsSession->Receive(buffer, offset, count, status, message);
    // A failed session reports through the socket-error handler (which raises); a
    // transport that gave nothing leaves its reason in LastError, read by the caller
    // exactly as without TLS, so a command time-out still cancels the request instead
    // of ending the connection.
    if (status == trsFailed && OnSocketError())
        OnSocketError()(-1, Format(SSocketErrorOnReading, message), nullptr);
    return n;
}

} // namespace tessaly
