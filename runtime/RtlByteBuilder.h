#pragma once
// Building wire and file output. Values are appended by width and byte order; a
// length-prefixed field reserves its prefix when it opens and fills it when its
// scope closes, so no caller counts bytes by hand:
//
//     TByteBuilder b(out);                          // appends to out
//     b.WriteUInt8(0x16);
//     b.Prefixed(lpUInt24BE, "handshake", [&] {      // 3-byte length, filled at the end
//         b.WriteUInt16BE(0x0303);
//         b.Prefixed(lpUInt8, "session id", [&] { b.WriteBytes(sessionId); });
//     });
//
// or, where a lambda does not fit, a scope object:
//
//     TByteBuilder::TPrefixScope body = b.OpenPrefix(lpUInt32BE, "packet");
//     ...
//     body.Close();                                 // raises when the field is too long
//
// A field longer than its prefix can hold raises EByteBuilderError naming the field.
// A prefix that counts bytes besides the field (a packet length that includes its own
// header) takes the count of those bytes as its bias.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/RtlByteCursor.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace RtlByteBuilderConsts {
constexpr const char* SFieldTooLong = "%s is %u bytes long; its length field holds at most %u";
constexpr const char* SScopeOrder = "Length field of %s closed while an inner field is open";
constexpr const char* SPatchRange = "Cannot write %u bytes at offset %u of %u written bytes";
} // namespace RtlByteBuilderConsts

TESSALY_DECLARE_EXCEPTION(EByteBuilderError, Exception)

class TByteBuilder {
public:
    // Appends to its own buffer (Bytes(), TakeBytes()).
    TByteBuilder() : FOut(&FOwn) {}
    // Appends to the caller's buffer, after what it already holds.
    explicit TByteBuilder(std::vector<uint8_t>& out) : FOut(&out) {}
    TByteBuilder(const TByteBuilder&) = delete;
    TByteBuilder& operator=(const TByteBuilder&) = delete;

    const std::vector<uint8_t>& Bytes() const { return *FOut; }
    std::vector<uint8_t> TakeBytes() { return std::move(*FOut); }
    size_t Size() const { return FOut->size(); }
    void Reserve(size_t count) { FOut->reserve(FOut->size() + count); }

    void WriteUInt8(uint8_t v) { FOut->push_back(v); }
    void WriteInt8(int8_t v) { FOut->push_back(static_cast<uint8_t>(v)); }
    void WriteUInt16LE(uint16_t v) { Store<false>(v, 2); }
    void WriteUInt16BE(uint16_t v) { Store<true>(v, 2); }
    void WriteInt16LE(int16_t v) { Store<false>(static_cast<uint16_t>(v), 2); }
    void WriteInt16BE(int16_t v) { Store<true>(static_cast<uint16_t>(v), 2); }
    // The low 24 bits of v.
    void WriteUInt24LE(uint32_t v) { Store<false>(v, 3); }
    void WriteUInt24BE(uint32_t v) { Store<true>(v, 3); }
    void WriteUInt32LE(uint32_t v) { Store<false>(v, 4); }
    void WriteUInt32BE(uint32_t v) { Store<true>(v, 4); }
    void WriteInt32LE(int32_t v) { Store<false>(static_cast<uint32_t>(v), 4); }
    void WriteInt32BE(int32_t v) { Store<true>(static_cast<uint32_t>(v), 4); }
    void WriteUInt64LE(uint64_t v) { Store<false>(v, 8); }
    void WriteUInt64BE(uint64_t v) { Store<true>(v, 8); }
    void WriteInt64LE(int64_t v) { Store<false>(static_cast<uint64_t>(v), 8); }
    void WriteInt64BE(int64_t v) { Store<true>(static_cast<uint64_t>(v), 8); }
    void WriteFloat32LE(float v) { Store<false>(std::bit_cast<uint32_t>(v), 4); }
    void WriteFloat32BE(float v) { Store<true>(std::bit_cast<uint32_t>(v), 4); }
    void WriteFloat64LE(double v) { Store<false>(std::bit_cast<uint64_t>(v), 8); }
    void WriteFloat64BE(double v) { Store<true>(std::bit_cast<uint64_t>(v), 8); }

    void WriteBytes(std::span<const uint8_t> bytes) { FOut->insert(FOut->end(), bytes.begin(), bytes.end()); }
    void WriteBytes(const void* data, size_t count) {
        const auto* p = static_cast<const uint8_t*>(data);
        FOut->insert(FOut->end(), p, p + count);
    }
    void WriteText(std::string_view text) { WriteBytes(text.data(), text.size()); }
    void WriteZeros(size_t count) { FOut->insert(FOut->end(), count, 0); }
    // A length in the given prefix form; raises when it does not fit.
    void WriteLength(TLengthPrefix prefix, uint64_t length, const char* field = nullptr);

    // Overwrites bytes already written (a checksum, a flag decided late).
    void Patch(size_t offset, std::span<const uint8_t> bytes);

    class TPrefixScope {
    public:
        TPrefixScope(TPrefixScope&& other) noexcept;
        TPrefixScope(const TPrefixScope&) = delete;
        TPrefixScope& operator=(const TPrefixScope&) = delete;
        // Closes the field unless an exception is passing: the output is then
        // abandoned anyway and a second error would end the process.
        ~TPrefixScope() noexcept(false);

        // Fills the prefix with the length written since it opened (plus the bias).
        void Close();

    private:
        friend class TByteBuilder;
        TPrefixScope(TByteBuilder* owner, TLengthPrefix prefix, size_t at, uint64_t bias, const char* field);

        TByteBuilder* FOwner;
        TLengthPrefix FPrefix;
        size_t FAt;
        uint64_t FBias;
        const char* FField;
        int FUncaught;
        size_t FDepth;
    };

    TPrefixScope OpenPrefix(TLengthPrefix prefix, const char* field = nullptr, uint64_t bias = 0);

    template <class F> void Prefixed(TLengthPrefix prefix, const char* field, F&& body, uint64_t bias = 0) {
        TPrefixScope scope = OpenPrefix(prefix, field, bias);
        body();
        scope.Close();
    }
    template <class F> void Prefixed(TLengthPrefix prefix, F&& body) { Prefixed(prefix, nullptr, body); }

private:
    template <bool BigEndian> void Store(uint64_t v, size_t width) {
        for (size_t i = 0; i < width; ++i)
            FOut->push_back(static_cast<uint8_t>(v >> (8 * (BigEndian ? width - 1 - i : i))));
    }
    void PutLength(size_t at, TLengthPrefix prefix, uint64_t length, const char* field);

    std::vector<uint8_t> FOwn;
    std::vector<uint8_t>* FOut;
    // Open prefixes, innermost last; scopes must close in reverse order of opening.
    size_t FOpen = 0;
};

} // namespace tessaly
