// Fuzz target: CMS messages from outside. The text readers (PEM, S/MIME, DER) over
// bytes and over a stream must agree; a decoded SignedData is verified against a
// fixed certificate and, when it decodes, encodes again to a message with the same
// signatures and content; a decoded EnvelopedData writes every recipient info back
// and is decrypted with the fixed certificate's private key, into bytes and into a
// stream, which must agree when the key unwraps; a failed stream decryption leaves
// nothing in its stream. Everything may raise the library's exceptions; nothing
// may crash, hang or leak.
//
// Input: byte 0 picks the branch (even: signed data, odd: enveloped data), the rest
// is the message (at most 64 KiB). Seeds: tests/vectors/pki/cms/make_fuzz_seeds.sh,
// whose identity (fuzz_rsa.key, fuzz_rsa.crt) is the one below.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "PkiFuzzUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "pki/HxCMS.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

const char* const CertificatePEM = "-----BEGIN CERTIFICATE-----\n"
                                   "MIICIDCCAYmgAwIBAgIUXg+ymNXcraMT7Q8MgF6+OrsMqEowDQYJKoZIhvcNAQEL\n"
                                   "BQAwITENMAsGA1UEAwwEZnV6ejEQMA4GA1UECgwHVGVzc2FseTAgFw0yNjEyMTUw\n"
                                   "NDIzNTJaGA8yMTI2MTEyMTA0MjM1MlowITENMAsGA1UEAwwEZnV6ejEQMA4GA1UE\n"
                                   "CgwHVGVzc2FseTCBnzANBgkqhkiG9w0BAQEFAAOBjQAwgYkCgYEArPNynf6m6BGf\n"
                                   "YkpbvXy/Xvsg7ArxY+bNz1x+sOLTF3lGUQW+P6j+3+chHs18Wnqn7Uv/8njzaDIy\n"
                                   "WDbEdyGRjpK/PYfLdrva34/Apnobh2/idlGlD9hxgGBMZ4tDzBP+cZ6hnMglQcA2\n"
                                   "xyRPqZz8MjzkoT4szuKzfvtzfd3DtMsCAwEAAaNTMFEwHQYDVR0OBBYEFEyFpBXq\n"
                                   "mRK2+ir0mdq1zgV4+sptMB8GA1UdIwQYMBaAFEyFpBXqmRK2+ir0mdq1zgV4+spt\n"
                                   "MA8GA1UdEwEB/wQFMAMBAf8wDQYJKoZIhvcNAQELBQADgYEAVEWDcSMS1KnXujsV\n"
                                   "U7o1qQN+0blZFtrgwM+f0Qvs3kKKlQhpfDOf8UG93WyKpmCqDO0s89xndZMc2wk2\n"
                                   "RC4Xdf5k6LdB6YfK+wJKXxA8NzZdySJ5T59y4GEIYVXkx8AbFkpmuLPJnYPJqVBD\n"
                                   "khgYrq499WGzR6uYGwdtjryijIg=\n"
                                   "-----END CERTIFICATE-----\n";

const char* const KeyPEM = "-----BEGIN PRIVATE KEY-----\n"
                           "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBAKzzcp3+pugRn2JK\n"
                           "W718v177IOwK8WPmzc9cfrDi0xd5RlEFvj+o/t/nIR7NfFp6p+1L//J482gyMlg2\n"
                           "xHchkY6Svz2Hy3a72t+PwKZ6G4dv4nZRpQ/YcYBgTGeLQ8wT/nGeoZzIJUHANsck\n"
                           "T6mc/DI85KE+LM7is377c33dw7TLAgMBAAECgYBCh1tdv2mA99ZxvtzPZT9QUBX3\n"
                           "9rWokk41KAVsEbTV4MbVv/nRDzcL9iLdcHoXa/tQ4t1P7orjV/vZxyeIFBejOELC\n"
                           "JIDKcaVaR6lpi9MV1QTVEAfYjgTjER8rWEHJwO1SJsv8QS68kzfd+lfcAdtYPCtK\n"
                           "VJpsWxIb1B33sPdFwQJBAOB8N6aESuBwEnpE4GOaD98MaNfHKfFVWtPmO7+l5gf3\n"
                           "+f9RT+a1QLxzKaxtSg9mjpaxFIfxrrHH79SkygfHbnsCQQDFOyOKCib6eOq5sCjm\n"
                           "oUude25nb9sUSKIv6F6yUfD8ieDifuuGmpMukmSuWxGG+GH0CCS1Xsy0TAULnX6o\n"
                           "CSnxAkB3ylF4DkhWk/eIP5DuFZw6jki0PJdpLP8W7Fkd381smytQz3cvybEN3vZy\n"
                           "CK/on/We/EfUc2ehfuvAMV+N3yJZAkEAkJxP7oKLGdNWp1eWZaOWAZ3i0UyeYTzw\n"
                           "ThgedrjF7SRbEzbkEgl8KQWFdKGpNEEh8P+XirQ7e2bRvDZ6C1LMwQJASweTHiob\n"
                           "WE+wiEa9D6jvmKYMX9qjPyZjDHo67+stX9ODj3wWIoCWyL9n+QGLuyAOsE+WpaMS\n"
                           "JbfGGR/r68hfnQ==\n"
                           "-----END PRIVATE KEY-----\n";

void Check(bool ok) {
    if (!ok)
        std::abort();
}

THxCertificate& Identity() {
    static std::shared_ptr<THxCertificate> certificate = fuzz::LoadTestCertificate(CertificatePEM, KeyPEM);
    return *certificate;
}

// The DER the bytes reader finds, and the same through the stream reader.
bool ReadForms(const TBytes& message, TBytes& der) {
    bool bytesOk = false, streamOk = false;
    TBytes fromStream;
    try {
        THxCMSData::DecodeData(der, message);
        bytesOk = true;
    } catch (const Exception&) {
    }
    try {
        TBytesStream in(message);
        TBytesStream out;
        THxCMSEncoding encoding;
        THxCMSData::DecodeStream(&in, &out, encoding);
        fromStream = encoding == ceDER ? message : out.BytesCopy();
        streamOk = true;
    } catch (const Exception&) {
    }
    Check(bytesOk == streamOk);
    if (bytesOk)
        Check(der == fromStream);
    return bytesOk;
}

void Signed(const TBytes& der) {
    THxCMSSignedData data;
    try {
        data.Decode(der);
    } catch (const Exception&) {
        return;
    }
    try {
        data.Verify(&Identity());
    } catch (const Exception&) {
    }
    if (data.FSignatures->Count() == 0)
        return;
    const TBytes content = data.FContentInfo->GetContent();
    TBytes again;
    try {
        data.Encode(again, true);
    } catch (const Exception&) {
        return; // a signer identifier or algorithm we read but do not write
    }
    THxCMSSignedData read;
    read.Decode(again);
    Check(read.FSignatures->Count() == data.FSignatures->Count());
    Check(read.FContentInfo->GetContent() == content);
    for (int i = 0; i < data.FSignatures->Count(); ++i)
        Check(read.FSignatures->GetSignature(i)->FSignature == data.FSignatures->GetSignature(i)->FSignature);
}

void Enveloped(const TBytes& der) {
    THxCMSEnvelopedData data;
    try {
        data.Decode(der);
    } catch (const Exception&) {
        return;
    }
    for (int i = 0; i < data.FRecipientInfos->Count(); ++i) {
        try {
            TBytes element;
            data.FRecipientInfos->GetRecipientInfo(i)->Encode(element);
        } catch (const Exception&) {
        }
    }
    TBytes plain;
    bool bytesOk = false;
    try {
        data.Decrypt(plain, &Identity());
        bytesOk = true;
    } catch (const Exception&) {
    }
    TBytesStream out;
    bool streamOk = false;
    try {
        data.DecryptToStream(&Identity(), &out);
        streamOk = true;
    } catch (const Exception&) {
    }
    if (!streamOk)
        Check(out.Size() == 0);
    // A key that does not unwrap is replaced by a fresh random key on each call, so
    // the two calls agree only when the key unwraps.
    bool unwraps = false;
    try {
        const THxCMSRecipientInfo* info = data.FindRecipientInfo(&Identity());
        const size_t keySize = size_t(CipherFactory::GetKeySize(data.GetEncryptionAlgorithm()));
        unwraps = Identity().Decrypt(info->FEncryptedKey, THxPaddingMode::pmPKCS2).size() == keySize;
    } catch (const Exception&) {
    }
    if (unwraps) {
        Check(bytesOk == streamOk);
        if (bytesOk)
            Check(out.BytesCopy() == plain);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        Identity();
        return true;
    }();
    (void)started;
    if (size < 1 || size > 65537)
        return 0;
    const TBytes message(data + 1, data + size);
    TBytes der;
    if (!ReadForms(message, der))
        return 0;
    if ((data[0] & 1) == 0)
        Signed(der);
    else
        Enveloped(der);
    return 0;
}
