/*
 * Encrypts field values into a tagged layout and deciphers them in place. Both directions begin
 * with PrepareCipher, which picks the digest, builds the cipher on demand and keys it; the block
 * and digest sizes can be asked for only after that. EncryptValue turns the bytes from
 * EncryptBytes into the column's form, while DecryptValue undoes that form, recognises the tag and
 * hands a TEncSegments view to DecryptSegments. The view lets one routine serve flat buffers and
 * BLOBs of many pieces. Cipher, digest and scratch buffer are shared by successive calls, so each
 * value resets the IV first.
 */
#include "dataset/QvEncryption.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/QvBitUtils.h"
#include "crypto/QvCipher.h"
#include "crypto/QvCipherBlowfish.h"
#include "crypto/QvCipherCast128.h"
#include "crypto/QvCipherDES.h"
#include "crypto/QvCipherRC4.h"
#include "crypto/QvHash.h"
#include "crypto/QvRNG.h"
#include "dataset/MemDataBlob.h"
#include "datatypes/QvBufferUtils.h"
#include "datatypes/QvDataTypeMap.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlUnicode.h"

namespace tessaly {

namespace {

constexpr uint32_t TagSize = sizeof(EncDataHeaderTag);
// Tag and random IV bytes, in clear.
constexpr uint32_t HeaderSize = 24;
// The check word and the length, enciphered ahead of the plaintext.
constexpr uint32_t PrefixSize = 8;

[[noreturn]] void RaiseNotEncryptable(uint16_t dataType) {
    throw Exception(FormatArgs, QvEncryptionConsts::SEncryptionNotSupported, IntToStr(dataType));
}

[[noreturn]] void RaiseInvalidSize() {
    throw Exception(QvEncryptionConsts::SInvalidEncDataSize);
}

// Assembled byte by byte, so the result does not depend on the host's byte order or on the
// alignment of p.
uint32_t ReadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Length up to the first zero character, but at most limit. The limit is tested before the
// character is read, so text[limit] is never touched and a null text is fine with limit 0.
template <class C> uint32_t BoundedLength(const C* text, uint32_t limit) {
    uint32_t n = 0;
    while (n < limit && text[n] != 0)
        ++n;
    return n;
}

// Whether the first 32 hexadecimal digits of a text spell the header tag; the text is
// not touched.
template <class C> bool StartsWithTagText(const C* text, uint32_t chars) {
    // Two digits make one byte, so fewer than 32 characters cannot hold the tag. This also stops a
    // null text, which DecryptValue passes with 0 characters.
    if (chars < 2 * TagSize)
        return false;
    uint8_t head[TagSize];
    int32_t decoded = 0;
    if constexpr (sizeof(C) == 1)
        decoded = HexTextToBuffer(text, head, TagSize);
    else
        decoded = HexTextToBufferW(text, head, TagSize);
    // A decoded count other than 16 means that the digits did not all convert, so head is compared
    // only when it is completely filled.
    return decoded == static_cast<int32_t>(TagSize) && std::memcmp(head, EncDataHeaderTag, TagSize) == 0;
}

} // namespace

// A value as consecutive runs of bytes: one run for a plain value, the used part of
// every piece for a BLOB. Positions count from the value's first byte.
struct TEncSegments {
    struct TRun {
        uint8_t* Data;
        uint32_t Start;
        uint32_t Size;
        PPieceHeader Piece; // the BLOB piece the run lies in, if any
    };
    // Ordered by Start without gaps or empty runs; RunAt's binary search depends on it.
    std::vector<TRun> Runs;
    uint32_t Size = 0;

    // Empty runs are left out because two runs with the same Start would make the lookup by
    // position ambiguous. The bytes stay the caller's; only the pointer is kept.
    void Add(uint8_t* data, uint32_t size, PPieceHeader piece = nullptr) {
        if (size == 0)
            return;
        Runs.push_back({data, Size, size, piece});
        Size += size;
    }
    // The used bytes of every piece of a BLOB.
    void AddPieces(const TBlob& blob) {
        for (PPieceHeader p = blob.GetFirstPiece(); p != nullptr; p = NextPiece(p))
            Add(static_cast<uint8_t*>(PieceData(p)), static_cast<uint32_t>(std::max(p->Used, 0)), p);
    }
    // The run holding position pos (pos < Size).
    const TRun& RunAt(uint32_t pos) const {
        // Finds the first run that starts after pos and steps back one. With runs starting at 0
        // and 40, position 39 gives the first run and position 40 the second.
        auto it = std::upper_bound(Runs.begin(), Runs.end(), pos,
                                   [](uint32_t p, const TRun& r) { return p < r.Start; });
        return *(it - 1);
    }
    // Calls f(pointer, count) for every stretch of [pos, pos + count) in order.
    template <class F> void Each(uint32_t pos, uint32_t count, F f) const {
        // The range must lie inside the value. A count of 0 makes no call and no lookup, so an
        // empty plaintext needs no special case.
        while (count > 0) {
            const TRun& r = RunAt(pos);
            const uint32_t n = std::min(count, r.Start + r.Size - pos);
            f(r.Data + (pos - r.Start), n);
            pos += n;
            count -= n;
        }
    }
    void Read(uint32_t pos, uint32_t count, uint8_t* out) const {
        Each(pos, count, [&](uint8_t* p, uint32_t n) {
            std::memcpy(out, p, n);
            out += n;
        });
    }
    void Write(uint32_t pos, uint32_t count, const uint8_t* in) const {
        Each(pos, count, [&](uint8_t* p, uint32_t n) {
            std::memcpy(p, in, n);
            in += n;
        });
    }
    // Deciphers [pos, pos + count) in place, continuing the cipher's chain: whole
    // blocks inside one run directly, a block that straddles runs through scratch.
    void Decipher(TSymmetricAlgorithm& cipher, uint32_t pos, uint32_t count, uint32_t block,
                  uint8_t* scratch) const {
        const uint32_t end = pos + count;
        while (pos < end) {
            const TRun& r = RunAt(pos);
            const uint32_t avail = r.Start + r.Size - pos;
            const uint32_t rest = end - pos;
            // Takes the rest if this run holds it, otherwise only the whole blocks. With 8-byte
            // blocks, 20 bytes left in the run and 40 to go, n is 16; the next turn has 4
            // available, gets 0 and goes through scratch. Only the final call may thus have a
            // length that is no multiple of the block, which the cipher treats as the tail of the
            // chain.
            uint32_t n = avail >= rest ? rest : avail / block * block;
            if (n > 0) {
                cipher.DecryptData(r.Data + (pos - r.Start), static_cast<int32_t>(n));
            } else {
                // Gathers one block from as many pieces as it spans, deciphers it and scatters it
                // back. scratch must hold at least one block.
                n = std::min(block, rest);
                Read(pos, n, scratch);
                cipher.DecryptData(scratch, static_cast<int32_t>(n));
                Write(pos, n, scratch);
            }
            pos += n;
        }
    }
};

TQvEncryptor::TQvEncryptor(TComponent* owner)
    : TComponent(owner), FHashSHA1(THash_SHA1::Create()), FHashMD5(THash_MD5::Create()),
      FHashSHA2_256(THash_SHA2_256::Create()), FHashSHA2_512(THash_SHA2_512::Create()), FScratch(64) {
    // FHash only points at one of the four owned hash objects. SHA-1 matches the initial
    // FHashAlgorithm; PrepareCipher sets it again before each use.
    FHash = FHashSHA1.get();
}

TQvEncryptor::~TQvEncryptor() {
    FreeCipher();
    WipeSecrets(true, true);
    // The scratch buffer has held deciphered blocks, so it is overwritten as well.
    SecureZero(FScratch);
}

void TQvEncryptor::WipeSecrets(bool password, bool key) {
    if (password) {
        // Overwriting comes before clear(), which only resets the size and would leave the old
        // bytes in the buffer. The derived material goes together with the password it came from.
        SecureZero(FPassword.data(), FPassword.size());
        FPassword.clear();
        SecureZero(FKeyMaterial);
        FKeyMaterial.clear();
    }
    if (key) {
        SecureZero(FKey);
        FKey.clear();
    }
}

void TQvEncryptor::FreeCipher() {
    // The cipher overwrites its key schedule and blocks when it is freed.
    FCipher.reset();
}

void TQvEncryptor::SetEncryptionAlgorithm(TQvEncryptionAlgorithm value) {
    if (value == FEncryptionAlgorithm)
        return;
    FEncryptionAlgorithm = value;
    // Password or key stay as they are; the next PrepareCipher builds the new cipher and cuts a
    // key of the right size from them.
    FreeCipher();
}

void TQvEncryptor::SetPassword(const std::string& value) {
    // SetKey leaves the password empty, so an empty value given after SetKey also returns here and
    // the explicit key stays in force.
    if (value == FPassword)
        return;
    WipeSecrets(true, true);
    FPassword = value;
    if (!FPassword.empty())
        DeriveKey();
    // PrepareCipher does not key a cipher that already has a key, so the old one must go first or
    // it would go on working with the previous password.
    FreeCipher();
    PrepareCipher();
}

void TQvEncryptor::SetKey(const TBytes& key, int32_t count) {
    SetKey(key, 0, count);
}

void TQvEncryptor::SetKey(const TBytes& key, int32_t offset, int32_t count) {
    // The sum is formed in 64 bits so that two large values cannot wrap: offset 4 with count 16
    // needs 20 bytes. The test precedes the wipe, so a bad range leaves the current password or
    // key usable.
    if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) > key.size())
        throw Exception(FormatArgs, QvEncryptionConsts::SInvalidKeyRange, offset, count,
                        static_cast<int32_t>(key.size()));
    WipeSecrets(true, true);
    // A count of 0 leaves FKey empty, and with the password already wiped PrepareCipher then
    // raises SInvalidKey.
    FKey.assign(key.begin() + offset, key.begin() + offset + count);
    FreeCipher();
    PrepareCipher();
}

void TQvEncryptor::DeriveKey() {
    // The password as UTF-16LE bytes; SHA-1, MD5, SHA-256 and SHA-512 of them, 132
    // bytes, of which the cipher takes its key from the start.
    std::u16string wide = Utf8ToUtf16(FPassword);
    TBytes bytes(wide.size() * 2);
    for (size_t i = 0; i < wide.size(); ++i) {
        // Low byte first on every host: "A" becomes 41 00. Changing this or the order of the
        // digests below would change the key and make stored values unreadable.
        bytes[2 * i] = static_cast<uint8_t>(wide[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(wide[i] >> 8);
    }
    SecureZero(wide.data(), wide.size() * sizeof(char16_t));
    SecureZero(FKeyMaterial);
    FKeyMaterial.clear();
    // The digests take 20, 16, 32 and 64 bytes. A 32-byte AES key is therefore the whole SHA-1
    // digest followed by the first 12 bytes of the MD5 digest.
    for (THashAlgorithm* hash : {FHashSHA1.get(), FHashMD5.get(), FHashSHA2_256.get(), FHashSHA2_512.get()}) {
        hash->Initialize();
        TBytes digest = hash->ComputeHash(bytes);
        FKeyMaterial.insert(FKeyMaterial.end(), digest.begin(), digest.end());
        // Each temporary copy is overwritten before its memory is released, as are the wide text
        // and its bytes.
        SecureZero(digest);
    }
    SecureZero(bytes);
}

void TQvEncryptor::PrepareCipher() {
    // Chosen again on every call because SetHashAlgorithm only stores its value. The choice
    // affects the digest stored with a value, not the derived key, which uses all four.
    switch (FHashAlgorithm) {
    case TQvHashAlgorithm::haMD5:
        FHash = FHashMD5.get();
        break;
    case TQvHashAlgorithm::haSHA2_256:
        FHash = FHashSHA2_256.get();
        break;
    case TQvHashAlgorithm::haSHA2_512:
        FHash = FHashSHA2_512.get();
        break;
    default:
        FHash = FHashSHA1.get();
        break;
    }
    // An existing cipher is kept from value to value; the setters that change algorithm, password
    // or key free it to force a new one.
    if (!FCipher) {
        switch (FEncryptionAlgorithm) {
        case eaTripleDES:
            FCipher = TCipher_3DES::Create();
            break;
        // One class serves the three AES strengths; the length of the key passed further down
        // tells them apart.
        case eaAES128:
        case eaAES192:
        case eaAES256:
            FCipher = TCipher_Rijndael::Create();
            break;
        case eaCast128:
            FCipher = TCipher_Cast128::Create();
            break;
        case eaRC4:
            FCipher = TCipher_RC4::Create();
            break;
        default:
            FCipher = TCipher_Blowfish::Create();
            break;
        }
        FCipher->SetMode(cmCBC);
    }
    // RC4 is keyed for every value so that each starts from the initial key stream.
    if (FCipher->KeySet() && FEncryptionAlgorithm != eaRC4)
        return;
    // An explicit key is passed at its full length, without being cut or padded here. It never
    // competes with a password, since setting either wipes the other.
    if (!FKey.empty()) {
        FCipher->SetKey(FKey);
        return;
    }
    if (FPassword.empty())
        throw Exception(QvEncryptionConsts::SInvalidKey);
    size_t k = 0;
    switch (FEncryptionAlgorithm) {
    case eaAES128:
        k = 16;
        break;
    case eaAES192:
        k = 24;
        break;
    case eaAES256:
        k = 32;
        break;
    default: {
        int32_t blockSize = 0;
        int32_t scheduleSize = 0;
        TKeySizes sizes;
        FCipher->GetClass().GetAlgorithmParams(blockSize, scheduleSize, sizes);
        // The algorithm's largest key in bytes, but no more than 32, so the copy below stays well
        // inside the 132 bytes of material.
        k = std::min<size_t>(static_cast<size_t>(sizes.MaxSize / 8), 32);
        break;
    }
    }
    TBytes key(FKeyMaterial.begin(), FKeyMaterial.begin() + static_cast<std::ptrdiff_t>(k));
    FCipher->SetKey(key);
    SecureZero(key);
}

// Needs PrepareCipher to have run: FCipher is null before first use and after the algorithm
// changes.
int32_t TQvEncryptor::EngineBlockSize() const {
    // The engine's block, not GetBlockSize: RC4 runs in 32-byte engine blocks.
    int32_t blockSize = 0;
    int32_t scheduleSize = 0;
    TKeySizes sizes;
    FCipher->GetClass().GetAlgorithmParams(blockSize, scheduleSize, sizes);
    return blockSize;
}

// Also relies on PrepareCipher, which points FHash at the digest currently selected.
int32_t TQvEncryptor::DigestSize() const {
    return FDataHeader == ehTagAndHash ? FHash->GetHashSize() : 0;
}

TBytes TQvEncryptor::EncryptBytes(const void* data, uint32_t& length) {
    PrepareCipher();
    // Gives null data a valid address, so that copying and hashing zero bytes need no separate
    // path. The incoming length is then ignored and counts as 0.
    static const uint8_t none = 0;
    const auto* plain = data != nullptr ? static_cast<const uint8_t*>(data) : &none;
    const uint32_t n = data != nullptr ? length : 0;
    if (FDataHeader == ehNone) {
        length = n;
        if (n == 0)
            return {};
        if (n > static_cast<uint32_t>(INT32_MAX))
            RaiseInvalidSize();
        TBytes out(plain, plain + n);
        // Without this reset the value would continue the chain of the previous one and could not
        // be deciphered by itself.
        FCipher->ClearIV();
        FCipher->EncryptData(out.data(), static_cast<int32_t>(n));
        return out;
    }
    const uint64_t b = static_cast<uint64_t>(EngineBlockSize());
    const uint64_t h = static_cast<uint64_t>(DigestSize());
    // The extra block guarantees at least one fill byte. For Blowfish with SHA-1 and 5 bytes of
    // plaintext, (5 + 8 + 20) / 8 + 1 is 5, so l is 40 and the whole value takes 64 bytes. The
    // fill is then 40 - 20 - 5 - 8 = 7 bytes.
    const uint64_t l = b * ((n + PrefixSize + h) / b + 1);
    if (HeaderSize + l > static_cast<uint64_t>(INT32_MAX))
        RaiseInvalidSize();
    TBytes out(static_cast<size_t>(HeaderSize + l));
    uint8_t* p = out.data();
    std::memcpy(p, EncDataHeaderTag, TagSize);
    const std::shared_ptr<IHxRandom> random = GetRandom();
    random->Random(p + TagSize, 8);
    // SetIVRange supplies just 8 bytes, so the IV is cleared first: for the 16-byte and 32-byte
    // blocks the remainder must be zero, as DecryptSegments will assume.
    FCipher->ClearIV();
    FCipher->SetIVRange(p, static_cast<int32_t>(TagSize), 8);
    WriteLE32(p + HeaderSize, EncDataCheckWord);
    WriteLE32(p + HeaderSize + 4, n);
    if (n > 0)
        std::memcpy(p + HeaderSize + PrefixSize, plain, n);
    const uint64_t fill = l - h - n - PrefixSize;
    random->Random(p + HeaderSize + PrefixSize + n, static_cast<int32_t>(fill));
    if (h > 0) {
        FHash->Initialize();
        // Taken over the caller's plaintext, without prefix or fill, because decryption hashes
        // just the stated number of bytes.
        TBytes digest = FHash->ComputeHash(plain, static_cast<int32_t>(n));
        std::memcpy(p + HeaderSize + l - h, digest.data(), static_cast<size_t>(h));
    }
    // The digest at the end stays out of the run. In the example above 20 bytes are enciphered:
    // two whole blocks and a tail of 4.
    FCipher->EncryptData(p + HeaderSize, static_cast<int32_t>(l - h));
    length = static_cast<uint32_t>(out.size());
    return out;
}

Variant TQvEncryptor::EncryptValue(const void* data, uint16_t dataType, uint32_t& length) {
    // The type is checked before EncryptBytes overwrites length, so a refused value leaves it
    // unchanged.
    switch (dataType) {
    case dtString:
    case dtWideString:
    case dtFixedBinary:
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
        break;
    default:
        RaiseNotEncryptable(dataType);
    }
    const TBytes bytes = EncryptBytes(data, length);
    const auto size = static_cast<int32_t>(bytes.size());
    switch (dataType) {
    case dtString: {
        std::string text(bytes.size() * 2, '\0');
        BufferToHexText(bytes.data(), text.data(), size);
        length = static_cast<uint32_t>(text.size());
        return Variant(std::move(text));
    }
    case dtWideString: {
        std::u16string text(bytes.size() * 2, u'\0');
        BufferToHexTextW(bytes.data(), text.data(), size);
        // Counts UTF-16 units here but bytes for dtWideMemo below: 64 encrypted bytes give 128 in
        // this case and 256 in that one.
        length = static_cast<uint32_t>(text.size());
        return Variant(std::move(text));
    }
    case dtMemo: {
        TBytes text(bytes.size() * 2);
        BufferToHexText(bytes.data(), reinterpret_cast<char*>(text.data()), size);
        length = static_cast<uint32_t>(text.size());
        return Variant::FromBytes(text);
    }
    case dtWideMemo: {
        std::u16string wide(bytes.size() * 2, u'\0');
        BufferToHexTextW(bytes.data(), wide.data(), size);
        TBytes text(wide.size() * 2);
        // Hexadecimal digits fit in the low byte; the high byte keeps the zero it was created
        // with.
        for (size_t i = 0; i < wide.size(); ++i)
            text[2 * i] = static_cast<uint8_t>(wide[i]);
        length = static_cast<uint32_t>(text.size());
        return Variant::FromBytes(text);
    }
    default:
        // Binary and BLOB values are the encrypted bytes themselves.
        length = static_cast<uint32_t>(bytes.size());
        return Variant::FromBytes(bytes);
    }
}

// On return length is the number of plaintext bytes if result is ddtDecrypted. The bytes are moved
// to the front of the buffer without a terminator, so length alone marks their end.
void TQvEncryptor::DecryptValue(void* data, uint16_t dataType, uint32_t& length,
                                TQvDecryptedDataType& result) {
    PrepareCipher();
    auto* bytes = static_cast<uint8_t*>(data);
    TBlob* blob = dataType == dtBlob ? static_cast<TBlob*>(data) : nullptr;
    // Without a header nothing tells an encrypted value from a plain one, so whatever arrives is
    // deciphered and reported as ddtDecrypted, null included.
    if (FDataHeader == ehNone) {
        result = ddtDecrypted;
        FCipher->ClearIV();
        if (data == nullptr)
            return;
        const auto block = static_cast<uint32_t>(EngineBlockSize());
        if (blob != nullptr) {
            TEncSegments pieces;
            pieces.AddPieces(*blob);
            pieces.Decipher(*FCipher, 0, pieces.Size, block, FScratch.data());
            length = pieces.Size;
            return;
        }
        // Text is first turned back into bytes in its own buffer, where two digits make room for
        // each byte. Binary data is used as it stands.
        switch (dataType) {
        case dtString:
            length = static_cast<uint32_t>(HexTextToBuffer(
                static_cast<char*>(data), data, BoundedLength(static_cast<char*>(data), length) / 2));
            break;
        case dtMemo:
            length = static_cast<uint32_t>(HexTextToBuffer(static_cast<char*>(data), data, length / 2));
            break;
        case dtWideString:
            length = static_cast<uint32_t>(HexTextToBufferW(
                static_cast<char16_t*>(data), data, BoundedLength(static_cast<char16_t*>(data), length) / 2));
            break;
        case dtWideMemo:
            length = static_cast<uint32_t>(HexTextToBufferW(static_cast<char16_t*>(data), data, length / 2));
            break;
        default:
            break;
        }
        // The cipher takes a signed 32-bit count, which a larger length would turn negative.
        if (length > static_cast<uint32_t>(INT32_MAX))
            RaiseInvalidSize();
        TEncSegments value;
        value.Add(bytes, length);
        value.Decipher(*FCipher, 0, length, block, FScratch.data());
        return;
    }

    // Set before any test, so each early return below reports a plain value. Its bytes are
    // untouched, though length may have changed to the characters before the terminator or to the
    // BLOB's total size.
    result = ddtNonEncrypted;
    TEncSegments value;
    switch (dataType) {
    case dtString:
    case dtMemo: {
        auto* text = static_cast<char*>(data);
        const uint32_t chars = text == nullptr        ? 0
                               : dataType == dtString ? BoundedLength(text, length)
                                                      : length;
        length = chars;
        if (!StartsWithTagText(text, chars))
            return;
        // The text is overwritten only now that the tag is known to be there. length becomes the
        // count actually decoded, which DecryptSegments then checks.
        length = static_cast<uint32_t>(HexTextToBuffer(text, data, static_cast<int32_t>(chars / 2)));
        value.Add(bytes, length);
        break;
    }
    case dtWideString:
    case dtWideMemo: {
        auto* text = static_cast<char16_t*>(data);
        const uint32_t chars = text == nullptr            ? 0
                               : dataType == dtWideString ? BoundedLength(text, length)
                                                          : length;
        length = chars;
        if (!StartsWithTagText(text, chars))
            return;
        length = static_cast<uint32_t>(HexTextToBufferW(text, data, static_cast<int32_t>(chars / 2)));
        value.Add(bytes, length);
        break;
    }
    case dtFixedBinary:
        if (bytes == nullptr || length < TagSize || std::memcmp(bytes, EncDataHeaderTag, TagSize) != 0)
            return;
        if (length > HeaderSize) {
            // A fixed-length column may have added zero bytes after the value: drop
            // them, then round up to whole blocks (a value may itself end in zero
            // bytes), never past what was given.
            const auto block = static_cast<uint32_t>(EngineBlockSize());
            const uint32_t given = length - HeaderSize;
            uint32_t n = given;
            // For 8-byte blocks, a 40-byte body ending in three zeros and padded to 60 is cut to
            // 37 here and rounded back up to 40.
            while (n > block && bytes[HeaderSize + n - 1] == 0)
                --n;
            if (n % block != 0)
                n += block - n % block;
            if (n > given)
                RaiseInvalidSize();
            length = HeaderSize + n;
        }
        value.Add(bytes, length);
        break;
    case dtBlob: {
        if (blob == nullptr)
            return;
        // Positions are counted by each piece's used bytes, never its capacity.
        value.AddPieces(*blob);
        length = value.Size;
        uint8_t head[TagSize];
        if (value.Size < TagSize)
            return;
        // The tag may be spread over several small pieces, so it is collected through Read instead
        // of being compared in the first piece.
        value.Read(0, TagSize, head);
        if (std::memcmp(head, EncDataHeaderTag, TagSize) != 0)
            return;
        break;
    }
    default:
        RaiseNotEncryptable(dataType);
    }
    DecryptSegments(value, length, result);
    if (result != ddtDecrypted)
        return;
    if (blob == nullptr) {
        // Source and target overlap once the plaintext is longer than 32 bytes, hence memmove.
        std::memmove(bytes, bytes + HeaderSize + PrefixSize, length);
        return;
    }
    // Each piece keeps the plaintext that now lies in it, moved to its start.
    const uint32_t begin = HeaderSize + PrefixSize;
    const uint32_t end = begin + length;
    // With pieces of 40 and 64 bytes and a 50-byte plaintext, the wanted range is 32 to 82: the
    // first piece keeps 8 bytes and the second 42. A piece holding only header, fill or digest
    // ends with 0 used bytes.
    for (const TEncSegments::TRun& r : value.Runs) {
        const uint32_t from = std::max(begin, r.Start);
        const uint32_t to = std::min(end, r.Start + r.Size);
        const uint32_t kept = to > from ? to - from : 0;
        if (kept > 0)
            std::memmove(r.Data, r.Data + (from - r.Start), kept);
        *PieceUsedPtr(r.Piece) = static_cast<int32_t>(kept);
    }
}

// Block and digest sizes come from the current settings, not from the value, so algorithm, hash
// and header mode must equal those used to encrypt it.
void TQvEncryptor::DecryptSegments(TEncSegments& value, uint32_t& length, TQvDecryptedDataType& result) {
    const auto block = static_cast<uint32_t>(EngineBlockSize());
    const auto h = static_cast<uint32_t>(DigestSize());
    // Blowfish with SHA-1 needs at least 20 + 24 + 8 = 52 bytes. This keeps the unsigned
    // subtractions below from wrapping; the whole-block test then makes 56, an empty plaintext,
    // the smallest size accepted.
    if (length < h + HeaderSize + PrefixSize || length > static_cast<uint32_t>(INT32_MAX))
        RaiseInvalidSize();
    const uint32_t body = length - HeaderSize;
    if (body % block != 0)
        RaiseInvalidSize();
    uint8_t* scratch = FScratch.data();
    value.Read(TagSize, 8, scratch);
    FCipher->ClearIV();
    FCipher->SetIVRange(scratch, 0, 8);
    const uint32_t enciphered = body - h;
    // The first block alone first: its stored length must fit before anything relies
    // on it. The check word is not examined.
    const uint32_t first = std::min(block, enciphered);
    value.Read(HeaderSize, first, scratch);
    FCipher->DecryptData(scratch, static_cast<int32_t>(first));
    // With 20 enciphered bytes the length may be at most 12, since 8 belong to the prefix. Passing
    // this test keeps the hashing here and the final move in DecryptValue inside the enciphered
    // part.
    const uint32_t m = ReadLE32(scratch + 4);
    if (m > enciphered - PrefixSize)
        throw EInvalidEncData(QvEncryptionConsts::SInvalidEncData);
    // The deciphered block must go back before Decipher, which may reuse scratch for a block that
    // straddles pieces.
    value.Write(HeaderSize, first, scratch);
    value.Decipher(*FCipher, HeaderSize + first, enciphered - first, block, scratch);
    result = ddtDecrypted;
    const uint32_t begin = HeaderSize + PrefixSize;
    if (h > 0) {
        FHash->Initialize();
        value.Each(begin, m, [&](uint8_t* p, uint32_t n) { FHash->Update(p, static_cast<int32_t>(n)); });
        FHash->TransformFinalBlock();
        uint8_t* stored = scratch;
        // scratch is free again here, and its 64 bytes hold even the SHA-512 digest.
        value.Read(HeaderSize + enciphered, h, stored);
        const TBytes& digest = FHash->HashValue();
        if (ConstantTimeCompare(digest.data(), stored, static_cast<int32_t>(h)) != 0) {
            switch (FInvalidHashAction) {
            // The three actions differ in what the caller sees: ihSkipData gives an empty value
            // marked ddtError without an exception, ihIgnoreError delivers the plaintext as if it
            // matched, and anything else throws.
            case ihSkipData:
                length = 0;
                result = ddtError;
                return;
            case ihIgnoreError:
                break;
            default:
                throw EInvalidHash(QvEncryptionConsts::SInvalidHash);
            }
        }
    }
    // Set last, because the offsets above are worked out from the full encrypted size.
    length = m;
}

TBytes TQvEncryptor::EncryptPassword(const TBytes& value) {
    TBytes out(value);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(~b);
    return out;
}

TBytes TQvEncryptor::DecryptPassword(const TBytes& value) {
    // Complementing twice restores the byte: 41 becomes BE and then 41 again. The call is virtual,
    // so a subclass that overrides only EncryptPassword changes this direction too.
    return EncryptPassword(value);
}

std::shared_ptr<IHxRandom> TQvEncryptor::GetRandom() const {
    return EncryptionRandom();
}

TBytesEncryptionMethod TQvEncryptorUtils::GetEncryptBytesMethod(TQvEncryptor* encryptor) {
    // The closure holds a bare pointer, so the encryptor must outlive each copy of the method.
    // Settings are read at call time; later changes to key or algorithm take effect without
    // fetching the method again.
    return [encryptor](const void* data, uint32_t& length) { return encryptor->EncryptBytes(data, length); };
}

TEncryptionMethod TQvEncryptorUtils::GetEncryptValueMethod(TQvEncryptor* encryptor) {
    return [encryptor](const void* data, uint16_t dataType, uint32_t& length) {
        return encryptor->EncryptValue(data, dataType, length);
    };
}

TDecryptionMethod TQvEncryptorUtils::GetDecryptValueMethod(TQvEncryptor* encryptor) {
    return [encryptor](void* data, uint16_t dataType, uint32_t& length, TQvDecryptedDataType& result) {
        encryptor->DecryptValue(data, dataType, length, result);
    };
}

} // namespace tessaly
