// User authentication of TSsh2Connection: the "ssh-userauth" service request, the
// server's extension list and the request/reply dialogue of the methods "none",
// "password", "keyboard-interactive" and "publickey" (RSA with the SHA-2 signature names).

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxECCryptography.h"
#include "crypto/HxReaderWriter.h"
#include "pki/HxKeyUtils.h"
#include "runtime/RtlStrings.h"
#include "ssh/HxSSH2Connection.h"

namespace tessaly {

namespace {

// The least a prompt takes in an INFO_REQUEST: an empty string and the echo flag.
constexpr int32_t MinPromptBytes = 5;

} // namespace

void TSsh2Connection::RequestUserAuthService() {
    TSSHDataStream s;
    s.WriteByte(SshConnection::MsgServiceRequest);
    s.WriteString("ssh-userauth");
    SendPayload(s.Data(), 0, s.Count());
    bool extInfoSeen = false;
    for (;;) {
        const TBytes payload = ReceivePayload();
        TSSH2DataReader r(payload);
        const uint8_t code = r.ReadByte();
        // The extension list is taken once and only before the accept; a second one falls through
        // to the test below and raises.
        if (code == SshConnection::MsgExtInfo && !extInfoSeen) {
            extInfoSeen = true;
            const uint32_t count = r.ReadUInt32();
            for (uint32_t i = 0; i < count; ++i) {
                const std::string name = SshConnection::WireText(r.ReadString());
                TBytes value = r.ReadString();
                if (name == "server-sig-algs")
                    ServerSigAlgs = SshConnection::WireText(value);
            }
            continue;
        }
        if (code != SshConnection::MsgServiceAccept)
            throw EHxError(seUnexpectedPacketType);
        if (SshConnection::WireText(r.ReadString()) != "ssh-userauth")
            throw EHxError(seInvalidMessage);
        return;
    }
}

void TSsh2Connection::Authenticate() {
    DoAuthentication();
}

// Alternates one request and one deciding reply until AuthStep reaches arFinish; both calls move
// the step. A password run sends "none", is refused, sends the password and ends with that reply.
// A key run probes in arAuthentication, signs in arSignKey and waits in arReAuthentication, where
// a refusal leads to one password or keyboard request. The loop tests the step and not the result,
// because arSuccess also stands for a probe the server accepted.
void TSsh2Connection::DoAuthentication() {
    AuthFailureMethods.clear();
    PublicKeyAlgorithm.clear();
    AuthStep = arGetBanner;
    TAuthenticationResult result = arFailure;
    do {
        SendAuthRequest();
        result = ProcessAuthResponse();
    } while (AuthStep != arFinish);
    // One line: the text ends up in single-line logs and exception reports.
    if (result != arSuccess) {
        if (AuthFailureMethods.empty())
            throw EHxError::CreateFmt("%s", seAuthenticationFailed, SshConnection::AuthFailedText);
        throw EHxError::CreateFmt("%s; the server accepts: %s", seAuthenticationFailed,
                                  SshConnection::AuthFailedText,
                                  SshConnection::PrintableText(AuthFailureMethods));
    }
}

TBytes TSsh2Connection::ClientKeyBlob() {
    THxKey* key = FParameters->ClientKey;
    if (key == nullptr)
        throw EHxError(sePrivateKeyNotFound);
    key->SetReady(true);
    return THxKeyUtils::GetSSHBlob(*key);
}

// The step moves before the request leaves, as ProcessAuthResponse uses it to judge the reply.
// Where it becomes arFinish, that reply is the last.
void TSsh2Connection::SendAuthRequest() {
    TSshConnectionParameters& p = *FParameters;
    TSSHDataStream s;
    s.WriteByte(SshConnection::MsgUserAuthRequest);
    s.WriteString(p.User);
    s.WriteString("ssh-connection");
    auto password = [&] {
        s.WriteString("password");
        s.WriteBool(false);
        s.WriteString(p.Password());
    };
    auto keyboard = [&] {
        s.WriteString("keyboard-interactive");
        s.WriteString("");
        s.WriteString("");
    };
    switch (AuthStep) {
    case arGetBanner:
        s.WriteString("none");
        AuthStep = arAuthentication;
        break;
    case arAuthentication:
        if (p.Authentication == atPublicKey) {
            const TBytes blob = ClientKeyBlob();
            THxKey* key = p.ClientKey;
            // A name already chosen is kept, since RotatePublicKeyAlgorithm may have set it. For
            // an RSA key, the server list "ssh-ed25519,rsa-sha2-512" lacks the first choice and
            // yields rsa-sha2-512; with neither name, or no list, the factory's name for the key
            // is used.
            if (PublicKeyAlgorithm.empty() && key->GetAlgorithm() == aaRSA && !ServerSigAlgs.empty()) {
                if (ServerSigAlgs.find("rsa-sha2-256") != std::string::npos)
                    PublicKeyAlgorithm = "rsa-sha2-256";
                else if (ServerSigAlgs.find("rsa-sha2-512") != std::string::npos)
                    PublicKeyAlgorithm = "rsa-sha2-512";
            }
            if (PublicKeyAlgorithm.empty())
                PublicKeyAlgorithm =
                    CipherFactory::GetSSHKeyAlgorithmName(key->GetAlgorithm(), key->GetECName());
            s.WriteString("publickey");
            // False asks only whether the key would do, without a signature. AuthStep stays at
            // arAuthentication, so a refusal leads to the next name and a PK_OK to arSignKey.
            s.WriteBool(false);
            s.WriteString(PublicKeyAlgorithm);
            s.WriteAsString(blob);
        } else if (p.Authentication == atPassword) {
            password();
            AuthStep = arFinish;
        } else {
            keyboard();
            AuthStep = arFinish;
        }
        break;
    case arSignKey: {
        // Empty when the server answers the "none" request with PK_OK, before a name was chosen.
        if (PublicKeyAlgorithm.empty())
            throw EHxError(seInternalError);
        const TBytes blob = ClientKeyBlob();
        THxKey* key = p.ClientKey;
        if (key->GetAlgorithm() == aaEC) {
            if (!key->ECData().Cryptography)
                throw EHxError(seInternalError);
            key->ECData().Cryptography->UseSSHSignatureFormat = true;
        }
        // The server rebuilds these bytes to check the signature, so the fields must match the
        // request below in value and order. The session id in front ties the signature to this
        // session.
        TSSHDataStream signedData;
        signedData.WriteAsString(FSessionId);
        signedData.WriteByte(SshConnection::MsgUserAuthRequest);
        signedData.WriteString(p.User);
        signedData.WriteString("ssh-connection");
        signedData.WriteString("publickey");
        signedData.WriteBool(true);
        signedData.WriteString(PublicKeyAlgorithm);
        signedData.WriteAsString(blob);
        const THxHashAlgorithm hash = CipherFactory::SSHNameToHashAlgorithm(PublicKeyAlgorithm);
        const TBytes signature = key->SignData(signedData.ToBytes(), hash, THxPaddingMode::pmPKCS1);
        TSSHDataStream signatureBlob;
        signatureBlob.WriteString(PublicKeyAlgorithm);
        signatureBlob.WriteAsString(signature);
        s.WriteString("publickey");
        s.WriteBool(true);
        s.WriteString(PublicKeyAlgorithm);
        s.WriteAsString(blob);
        s.WriteAsString(signatureBlob.ToBytes());
        // Not arFinish: a refused signature still leaves one try with a password or a keyboard
        // dialogue.
        AuthStep = arReAuthentication;
        break;
    }
    case arReAuthentication:
        if (p.Authentication == atKeyboardInteractive)
            keyboard();
        else
            password();
        AuthStep = arFinish;
        break;
    case arFinish:
        throw EHxError(seInternalError);
    }
    // The wipe runs after a failed send as well, and over Capacity rather than Count, to reach
    // bytes beyond the current length.
    try {
        SendPayload(s.Data(), 0, s.Count());
    } catch (...) {
        s.Clear();
        SecureZero(const_cast<uint8_t*>(s.Bytes()), static_cast<size_t>(s.Capacity()));
        throw;
    }
    // The password went through this buffer.
    SecureZero(const_cast<uint8_t*>(s.Bytes()), static_cast<size_t>(s.Capacity()));
}

// Picks the name for the next probe after a refusal. ssh-rsa is followed by rsa-sha2-256, then by
// rsa-sha2-512, and a refusal of that one ends the run, as does the first refusal of a key that is
// not RSA. No password request follows then, unlike after a refused signature.
void TSsh2Connection::RotatePublicKeyAlgorithm() {
    THxKey* key = FParameters->ClientKey;
    if (key == nullptr)
        throw EHxError(sePrivateKeyNotFound);
    // The refused request was "none": there is no name to replace, and the first probe is still to
    // come.
    if (PublicKeyAlgorithm.empty())
        return;
    if (key->GetAlgorithm() == aaRSA && PublicKeyAlgorithm == "ssh-rsa")
        PublicKeyAlgorithm = "rsa-sha2-256";
    else if (key->GetAlgorithm() == aaRSA && PublicKeyAlgorithm == "rsa-sha2-256")
        PublicKeyAlgorithm = "rsa-sha2-512";
    else
        AuthStep = arFinish;
}

TAuthenticationResult TSsh2Connection::ProcessAuthResponse() {
    TSshConnectionParameters& p = *FParameters;
    for (;;) {
        const TBytes payload = ReceivePayload();
        TSSH2DataReader r(payload);
        const uint8_t code = r.ReadByte();
        switch (code) {
        case SshConnection::MsgUserAuthFailure:
            AuthFailureMethods = SshConnection::WireText(r.ReadString());
            if (p.Authentication == atPublicKey) {
                if (AuthStep == arAuthentication) {
                    RotatePublicKeyAlgorithm();
                } else if (AuthStep == arReAuthentication) {
                    // Compares the whole list, not its entries: "keyboard-interactive" alone picks
                    // the dialogue, "password,keyboard-interactive" picks the password. The choice
                    // is stored in the connection's own parameters, where SendAuthRequest reads it
                    // next.
                    p.Authentication = SameText(AuthFailureMethods, "keyboard-interactive")
                                           ? atKeyboardInteractive
                                           : atPassword;
                }
            }
            return arFailure;
        case SshConnection::MsgUserAuthSuccess:
            AuthStep = arFinish;
            return arSuccess;
        case SshConnection::MsgUserAuthBanner: {
            const std::string banner = SshConnection::WireText(r.ReadString());
            if (p.OnBanner)
                p.OnBanner(this, banner);
            break;
        }
        // This number has a meaning per method: with a key it accepts the probe, in a keyboard
        // dialogue it brings prompts. With a password it raises.
        case SshConnection::MsgUserAuthPkOk:
            if (p.Authentication == atPublicKey) {
                r.ReadString();
                r.ReadString();
                AuthStep = arSignKey;
                return arSuccess;
            }
            if (p.Authentication == atKeyboardInteractive) {
                AnswerPrompts(r);
                AuthStep = arFinish;
                // Leaves the switch only, so the loop reads on: the server may send further
                // prompts before its verdict.
                break;
            }
            throw EHxError(seUnexpectedPacketType);
        default:
            throw EHxError(seUnexpectedPacketType);
        }
    }
}

void TSsh2Connection::AnswerPrompts(TSSH2DataReader& r) {
    TSshConnectionParameters& p = *FParameters;
    const std::string name = SshConnection::WireText(r.ReadString());
    const std::string instruction = SshConnection::WireText(r.ReadString());
    r.ReadString();
    // Bounded before it sizes the vectors below. With 23 bytes left behind it, 23 / 5 allows 4
    // prompts, and a count of 5 raises.
    const uint32_t count = r.ReadUInt32();
    // The count comes from the server: no more prompts than the message can hold.
    if (count > static_cast<uint32_t>(r.GetRest() / MinPromptBytes))
        throw EHxError(seUnexpectedEOP);
    std::vector<std::string> prompts(count);
    std::vector<std::string> responses(count);
    FPromptEchoes.assign(count, false);
    for (uint32_t i = 0; i < count; ++i) {
        prompts[i] = SshConnection::WireText(r.ReadString());
        FPromptEchoes[i] = r.ReadBool();
    }
    // Without a handler, only a single hidden prompt gets the password. Otherwise the answers stay
    // empty but are still sent, one per prompt; a count of 0 gets a reply without answers.
    if (p.OnAuthenticationPrompt) {
        p.OnAuthenticationPrompt(this, name, instruction, prompts, responses);
    } else if (count == 1 && !FPromptEchoes[0]) {
        // A prompt whose answer the server would show on screen is no password prompt.
        responses[0] = p.Password();
    }
    SendInfoResponse(responses);
    for (std::string& response : responses) {
        // Stretches the string over its whole capacity without reallocating, so the wipe also
        // covers bytes behind a shortened answer.
        response.resize(response.capacity());
        SecureZero(response.data(), response.size());
    }
}

// Answers go out in prompt order with their number in front, as the server matches them by
// position.
void TSsh2Connection::SendInfoResponse(const std::vector<std::string>& responses) {
    TSSHDataStream s;
    s.WriteByte(SshConnection::MsgUserAuthInfoResponse);
    s.WriteInt32(static_cast<int64_t>(responses.size()));
    for (const std::string& response : responses)
        s.WriteString(response);
    try {
        SendPayload(s.Data(), 0, s.Count());
    } catch (...) {
        SecureZero(const_cast<uint8_t*>(s.Bytes()), static_cast<size_t>(s.Capacity()));
        throw;
    }
    SecureZero(const_cast<uint8_t*>(s.Bytes()), static_cast<size_t>(s.Capacity()));
}

} // namespace tessaly
