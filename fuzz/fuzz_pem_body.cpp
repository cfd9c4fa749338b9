// Fuzz target: cutting PEM bodies out of outside text, then decoding them. The input's
// first byte picks the label among those the readers look for, the rest is the text.
// A found block ends inside the text, after its header, and its body is a trimmed
// substring of the text between header and footer; a missing footer may only raise
// "Unexpected end of storage item content".

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pki/HxStorage.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"

using namespace tessaly;

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

const char* const Labels[] = {"CERTIFICATE",         "X509 CRL",
                              "RSA PRIVATE KEY",     "RSA PUBLIC KEY",
                              "DSA PRIVATE KEY",     "DSA PUBLIC KEY",
                              "EC PRIVATE KEY",      "PUBLIC KEY",
                              "PRIVATE KEY",         "ENCRYPTED PRIVATE KEY",
                              "OPENSSH PRIVATE KEY", "A"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string label = Labels[data[0] % (sizeof(Labels) / sizeof(Labels[0]))];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string body = "stale";
    int32_t endPos = -1;
    try {
        THxStorageItem::ExtractPEMBody(text, label, body, endPos);
    } catch (const EHxError& e) {
        Check(e.ErrorCode() == seUnexpectedEndStorageContent);
        Check(body.empty());
        Check(text.find("-----BEGIN " + label + "-----") != std::string::npos);
        return 0;
    }
    if (endPos == 0) {
        Check(body.empty());
        Check(text.find("-----BEGIN " + label + "-----") == std::string::npos);
        return 0;
    }
    const std::string footer = "-----END " + label + "-----";
    Check(endPos >= 1 && static_cast<size_t>(endPos) - 1 <= text.size());
    Check(static_cast<size_t>(endPos) - 1 >= footer.size());
    Check(text.compare(static_cast<size_t>(endPos) - 1 - footer.size(), footer.size(), footer) == 0);
    Check(text.find(body) != std::string::npos);
    if (!body.empty()) {
        Check(static_cast<unsigned char>(body.front()) > 32 && static_cast<unsigned char>(body.back()) > 32);
        Check(body.find(footer) == std::string::npos);
    }
    const TBytes decoded = TBase64::Decode(TBytes(body.begin(), body.end()));
    Check(decoded.size() <= body.size());
    return 0;
}
