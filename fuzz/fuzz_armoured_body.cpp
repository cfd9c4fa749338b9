// Fuzz target: the armoured block reader over outside text (header lines, backslash
// continuations, the comment, Base64 up to the END line) and the PEM encryption
// headers in front of it, with a fixed password. A body and comment that read are
// armoured again as the key export writes them (the comment wrapped with backslashes)
// and must read back the same.
//
// Input: byte 0 picks the END line, the rest is the text of the block, line 0 being
// its BEGIN line.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxKeyFilePEM.h"
#include "pki/PkiUnits.h"
#include "runtime/HxBase64.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

const char* const EndLines[] = {
    "-----END RSA PRIVATE KEY-----",
    "-----END PUBLIC KEY-----",
    "-----END ENCRYPTED PRIVATE KEY-----",
    "---- END SSH2 PUBLIC KEY ----",
    "---- END SSH2 ENCRYPTED PRIVATE KEY ----",
    "-----END",
};

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n')
            ++end;
        lines.push_back(text.substr(start, end - start));
        if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n')
            ++end;
        start = end + 1;
    }
    return lines;
}

// Comments the armour carries unchanged: no line breaks or other control characters,
// and no backslash at the very end, which reads as a continuation.
bool Armourable(const std::string& comment) {
    for (const char c : comment)
        if (uint8_t(c) < 32 || uint8_t(c) == 127)
            return false;
    return comment.empty() || comment.back() != '\\';
}

void CheckRewrite(const TBytes& body, const std::string& comment, const std::string& endLine) {
    auto writer = THxKey::Create(TunnelInstance());
    TMemoryStream out;
    const std::string begin = "-----BEGIN X-----\n";
    out.Write(begin.data(), int32_t(begin.size()));
    if (!comment.empty()) {
        const std::string header = "Comment: " + comment;
        writer->WriteWrappedLines(&out, TBytes(header.begin(), header.end()), 64, true);
    }
    writer->WriteWrappedLines(&out, TBase64::Encode(body), 64, false);
    const std::string end = endLine + "\n";
    out.Write(end.data(), int32_t(end.size()));
    const std::string text(static_cast<const char*>(out.Memory()), size_t(out.Size()));
    std::string again;
    if (ReadArmouredBody(SplitLines(text), endLine, again) != body || again != comment)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    if (size == 0 || size > 4097)
        return 0;
    const std::string endLine = EndLines[data[0] % (sizeof EndLines / sizeof EndLines[0])];
    const std::vector<std::string> lines = SplitLines(std::string(data + 1, data + size));
    std::string comment;
    try {
        const TBytes body = ReadArmouredBody(lines, endLine, comment);
        if (Armourable(comment))
            CheckRewrite(body, comment, endLine);
    } catch (const Exception&) {
        // No END line, Base64 that does not decode: refused.
    }
    try {
        ReadEncryptedPEMBody(lines, "pw", endLine, comment);
    } catch (const Exception&) {
        // Unknown ciphers, bad IVs, no END line: refused.
    }
    return 0;
}
