// The code-page decoders over outside bytes. The first four bytes (little endian)
// name the code page; one outside the table picks a row of it. Decoding never reads
// past the input, the complete-length count stays inside it, and text decoded from
// UTF-8 and UTF-16 encodes back to what decodes to the same text.

#include <cstring>
#include <string>

#include "FuzzUtil.h"
#include "runtime/CLREncoding.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

namespace {

constexpr uint32_t CCodePages[] = {1250,  1251,  1252,  1253,  1254,  1255,  1256,  1257,  1258,  874,
                                   932,   936,   949,   950,   1200,  1201,  20127, 65001, 28591, 28595,
                                   20866, 21866, 54936, 51949, 50220, 20932, 37,    500,   65000};

bool Known(uint32_t codePage) {
    for (const uint32_t cp : CCodePages)
        if (cp == codePage)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    uint32_t codePage;
    std::memcpy(&codePage, data, 4);
    if (!Known(codePage))
        codePage = CCodePages[codePage % std::size(CCodePages)];
    const TBytes bytes(data + 4, data + size);
    Encoding* encoding;
    try {
        encoding = Encoding::GetEncoding(codePage);
    } catch (const EEncodingError&) {
        return 0; // a code page this machine's iconv lacks
    }
    const std::u16string text = encoding->GetWideString(bytes);
    const int32_t complete = encoding->GetCompleteByteCount(bytes, static_cast<int32_t>(bytes.size()));
    fuzz::Check(complete >= 0 && complete <= static_cast<int32_t>(bytes.size()), "complete length inside");
    encoding->GetAnsiString(bytes);
    if (bytes.size() >= 2)
        encoding->GetWideStringRange(bytes, 1, static_cast<int32_t>(bytes.size()) - 1);
    const TBytes encoded = encoding->GetBytesFromWide(text);
    if (codePage == 65001 || codePage == 1200 || codePage == 1201)
        fuzz::Check(encoding->GetWideString(encoded) == text, "decoded text encodes back to itself");
    return 0;
}
