// PEM block bodies and their traditional encipherment.

#include "pki/HxKeyFilePEM.h"

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxKeyDerivation.h"
#include "crypto/QvBitUtils.h"
#include "crypto/QvRNG.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "pki/HxKey.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

// Turns armoured key blocks into raw bytes and removes or applies the password encryption
// announced by their Proc-Type and DEK-Info headers. ReadEncryptedPEMBody looks at the headers and
// leaves the base64 to ReadArmouredBody, which also takes plain blocks. EncryptPEMBody is the
// writing side: it puts the headers on the stream and enciphers the body in place, while the
// base64 is left to its caller. Both directions share the cipher table and MakeCipher, so a change
// to either affects reading and writing together.
constexpr std::string_view kProcType = "Proc-Type: 4,ENCRYPTED";
constexpr std::string_view kDEKInfo = "DEK-Info: ";

struct TPEMCipher {
    const char* Name;
    THxSymmetricAlgorithm Algorithm;
};

// Names are compared exactly, case included. A cipher without a row is refused in both directions.
constexpr TPEMCipher kPEMCiphers[] = {
    {"DES-EDE3-CBC", saTripleDES_cbc}, {"AES-128-CBC", saAES128_cbc}, {"AES-192-CBC", saAES192_cbc},
    {"AES-256-CBC", saAES256_cbc},     {"AES-128-CTR", saAES128_ctr}, {"AES-192-CTR", saAES192_ctr},
    {"AES-256-CTR", saAES256_ctr},
};

// Null means that no row matches, which callers turn into seCipherNotSupported.
const TPEMCipher* FindCipher(std::string_view name) {
    for (const TPEMCipher& row : kPEMCiphers)
        if (name == row.Name)
            return &row;
    return nullptr;
}

const TPEMCipher* FindCipher(THxSymmetricAlgorithm algorithm) {
    for (const TPEMCipher& row : kPEMCiphers)
        if (algorithm == row.Algorithm)
            return &row;
    return nullptr;
}

// Cuts characters up to code 32 from both ends, line ends included. Without the cast, bytes from
// 128 up could count as negative and be cut too.
std::string Strip(std::string_view text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && uint8_t(text[first]) <= 32)
        ++first;
    while (last > first && uint8_t(text[last - 1]) <= 32)
        --last;
    return std::string(text.substr(first, last - first));
}

// Takes either case, so 'b' and 'B' both give 11. The whole string is passed for the error message
// only.
int HexDigit(char c, const std::string& text) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw EConvertError("'" + text + "' is not a valid hexadecimal initialization vector");
}

// The cipher keyed by the MD5 chain over the password and the first 8 bytes of the IV.
std::shared_ptr<TSymmetricAlgorithm> MakeCipher(THxSymmetricAlgorithm algorithm, const std::string& password,
                                                const TBytes& iv) {
    // An MD5 digest has 16 bytes, so a 32-byte AES-256 key takes two links of the chain. The IV
    // doubles as salt and must be known before the key can be derived.
    TBytes key;
    THxKeyDerivationProcessor::PBKDF1(key, haMD5, password, iv, CipherFactory::GetKeySize(algorithm), 1,
                                      false);
    try {
        auto cipher = CipherFactory::CreateCipher(algorithm, key, iv);
        SecureZero(key);
        return cipher;
    } catch (...) {
        // A failing CreateCipher must not leave the key behind either.
        SecureZero(key);
        throw;
    }
}

} // namespace

TBytes ReadArmouredBody(const std::vector<std::string>& lines, const std::string& endLine,
                        std::string& comment) {
    comment.clear();
    std::string body;
    bool ended = false;
    // Starts at 1 because the first line is taken to be the begin marker.
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string line = Strip(lines[i]);
        if (line.size() >= endLine.size() &&
            SameText(std::string_view(line).substr(0, endLine.size()), endLine)) {
            ended = true;
            break;
        }
        // Base64 has no colon, so a line with one is a header. Proc-Type and DEK-Info are passed
        // over this way, which lets ReadEncryptedPEMBody hand on its lines unchanged.
        if (line.find(':') == std::string::npos) {
            body += line;
            continue;
        }
        std::string header = line;
        // A backslash at the end joins the next line: "Comment: ab\" and "cd" give "Comment:
        // abcd".
        while (!header.empty() && header.back() == '\\' && i + 1 < lines.size()) {
            header.pop_back();
            header += lines[++i];
        }
        if (header.size() >= 8 && SameText(std::string_view(header).substr(0, 8), "Comment:"))
            comment = Strip(std::string_view(header).substr(8));
    }
    // Without the end marker the block may be cut short, so it is refused even if its base64 would
    // decode.
    if (!ended)
        THxKey::RaiseBrokenKey();
    return TBase64::Decode(TBytes(body.begin(), body.end()));
}

TBytes ReadEncryptedPEMBody(const std::vector<std::string>& lines, const std::string& password,
                            const std::string& endLine, std::string& comment, bool* encrypted) {
    comment.clear();
    if (encrypted != nullptr)
        *encrypted = false;
    // The minimum of four lines also makes lines[2] valid below. A shorter block is read as a
    // plain one.
    const std::string header = lines.size() >= 4 ? lines[1] : std::string();
    if (header.compare(0, kProcType.size(), kProcType) != 0 || header.size() < kProcType.size())
        return ReadArmouredBody(lines, endLine, comment);

    std::string name;
    TBytes iv;
    const std::string& info = lines[2];
    if (info.compare(0, kDEKInfo.size(), kDEKInfo) == 0 && info.size() >= kDEKInfo.size()) {
        const size_t comma = info.find(',');
        if (comma == std::string::npos)
            THxKey::RaiseBrokenKey();
        name = info.substr(kDEKInfo.size(), comma - kDEKInfo.size());
        const std::string hex = Strip(std::string_view(info).substr(comma + 1));
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            iv.push_back(uint8_t(HexDigit(hex[i], hex) * 16 + HexDigit(hex[i + 1], hex)));
    }
    // Without a DEK-Info line the name is still empty, matches no row and is refused here.
    const TPEMCipher* row = FindCipher(name);
    if (row == nullptr)
        throw EHxError(seCipherNotSupported);
    const auto cipher = MakeCipher(row->Algorithm, password, iv);
    TBytes body = ReadArmouredBody(lines, endLine, comment);
    const auto decryptor = cipher->CreateDecryptor();
    // CBC deciphers whole blocks only; a cut-off last block is dropped, so nothing
    // past the body is read and the structure then fails to decode.
    if (row->Algorithm == saTripleDES_cbc || row->Algorithm == saAES128_cbc ||
        row->Algorithm == saAES192_cbc || row->Algorithm == saAES256_cbc)
        body.resize(body.size() - body.size() % size_t(CipherFactory::GetBlockSize(row->Algorithm)));
    if (!body.empty())
        decryptor->TransformBlock(body, 0, int32_t(body.size()));
    // Says that the bytes were deciphered, not that the password was right: the padding is still
    // at the end and has not been checked.
    if (encrypted != nullptr)
        *encrypted = true;
    return body;
}

void EncryptPEMBody(TStream& stream, const std::string& password, THxSymmetricAlgorithm cipher, TBytes& body,
                    const std::shared_ptr<IHxRandom>& random) {
    // Looked up before the first write, so an unsupported cipher adds no header to the stream.
    const TPEMCipher* row = FindCipher(cipher);
    if (row == nullptr)
        throw EHxError(seCipherNotSupported);
    const std::string procType = std::string(kProcType) + "\n";
    stream.Write(procType.data(), int32_t(procType.size()));
    const std::string info = std::string(kDEKInfo) + row->Name + ",";
    stream.Write(info.data(), int32_t(info.size()));
    const int32_t block = CipherFactory::GetBlockSize(cipher);
    // Each added byte holds the number of added bytes. With a 16-byte block, 45 bytes get three
    // bytes of 3, and 48 bytes get sixteen of 16.
    const size_t padding = size_t(block) - body.size() % size_t(block);
    body.insert(body.end(), padding, uint8_t(padding));
    if (!random)
        throw Exception(HxKeyConsts::SNoRandom);
    TBytes iv(block);
    random->Random(iv.data(), block);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : iv) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    // Ends the DEK-Info line and adds the blank line that separates the headers from the base64
    // text.
    hex += "\n\n";
    stream.Write(hex.data(), int32_t(hex.size()));
    const auto encryptor = MakeCipher(cipher, password, iv)->CreateEncryptor();
    encryptor->TransformBlock(body, 0, int32_t(body.size()));
}

} // namespace tessaly
