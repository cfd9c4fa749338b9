// Fuzz target: decryption of stored field values, which come from the database and so
// from outside. A damaged value may only raise "Invalid encrypted data size",
// "Encrypted data is corrupt" or the digest error; it never reads or writes outside the
// value or its BLOB pieces (ASan sees that), and what it reports fits in the value.
//
// Input: byte 0 the algorithm, byte 1 the header mode, byte 2 the data type, byte 3
// the digest, byte 4 the digest action, byte 5 the number k of BLOB piece sizes, then
// k sizes of one byte each, then the stored value. The key comes from the password
// "fuzz-password" (tests/dataset/field_encryption_peer.py writes the seeds).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "dataset/MemDataBlob.h"
#include "dataset/QvEncryption.h"
#include "datatypes/QvDataTypeMap.h"

using namespace tessaly;

namespace {

constexpr uint16_t Types[] = {dtString, dtWideString, dtFixedBinary, dtBlob, dtMemo, dtWideMemo};

bool AllowedError(const std::string& message) {
    return message == QvEncryptionConsts::SInvalidEncDataSize ||
           message == QvEncryptionConsts::SInvalidEncData || message == QvEncryptionConsts::SInvalidHash;
}

TBlob* MakeBlob(const uint8_t* value, size_t size, const std::vector<uint8_t>& cuts) {
    auto* blob = new TBlob();
    size_t at = 0;
    auto add = [&](size_t n) {
        PPieceHeader p;
        blob->AllocPiece(p, static_cast<int32_t>(n + 1));
        if (n > 0)
            std::memcpy(PieceData(p), value + at, n);
        p->Used = static_cast<int32_t>(n);
        blob->AppendPiece(p);
        at += n;
    };
    for (uint8_t c : cuts)
        add(std::min<size_t>(c, size - at));
    if (at < size)
        add(size - at);
    return blob;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartUnitsOnce();
    if (size < 6)
        return 0;
    static TQvEncryptor* encryptors[7] = {};
    const auto alg = static_cast<TQvEncryptionAlgorithm>(data[0] % 7);
    if (encryptors[alg] == nullptr) {
        encryptors[alg] = new TQvEncryptor();
        encryptors[alg]->SetEncryptionAlgorithm(alg);
        encryptors[alg]->SetPassword("fuzz-password");
    }
    TQvEncryptor& e = *encryptors[alg];
    e.SetDataHeader(static_cast<TQvEncDataHeader>(data[1] % 3));
    const uint16_t type = Types[data[2] % 6];
    e.SetHashAlgorithm(static_cast<TQvHashAlgorithm>(data[3] % 4));
    e.SetInvalidHashAction(static_cast<TQvInvalidHashAction>(data[4] % 3));
    const size_t k = std::min<size_t>(data[5] % 8, size - 6);
    const std::vector<uint8_t> cuts(data + 6, data + 6 + k);
    const uint8_t* value = data + 6 + k;
    const size_t n = size - 6 - k;

    uint32_t length = 0;
    TQvDecryptedDataType result = ddtError;
    TBlob* blob = nullptr;
    // Exactly the value's bytes (text types end with their zero), so that ASan sees any
    // access past them.
    std::vector<uint8_t> buffer(value, value + n);
    const bool wide = type == dtWideString || type == dtWideMemo;
    if (type == dtString)
        buffer.push_back(0);
    if (type == dtWideString) {
        buffer.resize(n / 2 * 2);
        buffer.insert(buffer.end(), {0, 0});
    }
    try {
        if (type == dtBlob) {
            blob = MakeBlob(value, n, cuts);
            length = blob->GetSize();
            e.DecryptValue(blob, type, length, result);
            if (result == ddtDecrypted)
                fuzz::Check(blob->GetSize() == length, "a BLOB's size is the reported length");
        } else {
            length = static_cast<uint32_t>(wide ? n / 2 : n);
            e.DecryptValue(buffer.empty() ? nullptr : buffer.data(), type, length, result);
            fuzz::Check(length <= n, "a decrypted value fits in the stored one");
        }
    } catch (const Exception& x) {
        if (!AllowedError(x.Message())) {
            std::fprintf(stderr, "unexpected error: %s\n", x.Message().c_str());
            std::abort();
        }
    }
    if (blob != nullptr)
        TSharedObject::Free(blob);
    return 0;
}
