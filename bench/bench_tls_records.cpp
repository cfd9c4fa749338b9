// TLS record protection: seal and open of 16 KiB records (AES-128-GCM,
// ChaCha20-Poly1305, AES-128-CBC with HMAC-SHA1, TLS 1.2) in MB/s, beside `openssl
// speed -evp` of the same cipher as a ratio; then the time to open a CBC record with
// padding 0, with padding 255 and with a bad MAC, whose spread shows whether the
// padding can be told from the time.
//
// Run from a Release tree configured with -DTESSALY_BENCH=ON: bench/bench_tls_records

#include <cstdio>
#include <memory>
#include <string>

#include "BenchUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvCipher.h"
#include "crypto/QvCipherChacha20.h"
#include "runtime/RtlUnits.h"
#include "tls/HxLayers.h"
#include "tls/TlsUnits.h"

using namespace tessaly;

namespace {

// The largest plaintext a TLS 1.2 record may carry (2^14 bytes), so one SendMessage of this size
// fits one record. The openssl command in OpenSSLSpeed spells the same number out and has to
// change with it.
constexpr int32_t RecordSize = 16384;

// Sizes are in bytes. IVSize is the length handed to the record layer as the fixed IV: 4 for
// AES-GCM, 12 for ChaCha20-Poly1305, 16 for CBC. Chacha picks the cipher class, and those rows
// still use cmGCM as their mode; Mac is set only where the cipher does not authenticate by itself.
struct TSuite {
    const char* Name;
    const char* OpenSSLName;
    TCipherMode Mode;
    bool Chacha;
    int32_t KeySize;
    int32_t IVSize;
    bool Mac;
};

// The key is a constant, so ends built separately from the same suite can read each other's
// records. No IV is set here: the record layer is given it apart, and CbcRecord sets its own.
std::shared_ptr<TSymmetricAlgorithm> Cipher(const TSuite& s) {
    std::shared_ptr<TSymmetricAlgorithm> c =
        s.Chacha ? std::shared_ptr<TSymmetricAlgorithm>(TCipher_Chacha20Poly1305::Create())
                 : std::shared_ptr<TSymmetricAlgorithm>(TCipher_Rijndael::Create());
    c->SetKey(TBytes(static_cast<size_t>(s.KeySize), 0x11));
    c->SetMode(s.Mode);
    return c;
}

std::unique_ptr<TKeyedHashAlgorithm> Mac(const TSuite& s) {
    if (!s.Mac)
        return nullptr;
    return THMAC::Create(CipherFactory::GetHashClass(haSHA1), TBytes(20, 0x22));
}

// Takes what the layer has queued for sending, so that output does not pile up from one timed run
// to the next. With `keep`, the bytes are appended there, segment by segment, before AdvanceTo
// marks them as consumed.
void DropPipe(TRecordLayer& layer, TBytes* keep = nullptr) {
    THxReadResult result;
    if (!layer.PipeReader()->TryRead(result) || !result.Buffer)
        return;
    if (keep != nullptr) {
        THxSequencePosition position = result.Buffer->GetStart();
        THxMemoryRef memory;
        while (result.Buffer->TryGet(position, memory))
            keep->insert(keep->end(), memory.Data(), memory.Data() + memory.Count);
    }
    layer.PipeReader()->AdvanceTo(result.Buffer->GetEnd());
}

// openssl speed -evp of the cipher at 16384-byte blocks, in MB/s; 0 when unavailable.
double OpenSSLSpeed(const char* name) {
    const std::string command =
        std::string("openssl speed -evp ") + name + " -bytes 16384 -seconds 1 2>/dev/null | tail -1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return 0;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    if (!read)
        return 0;
    const std::string text(line);
    // The figure wanted is the last number followed by "k", in thousands of bytes per second: a
    // line ending in " 1234567.89k" gives 1234567.89 / 1000, about 1234.6 MB/s.
    const size_t k = text.rfind('k');
    const size_t start = text.find_last_of(' ', k);
    if (k == std::string::npos || start == std::string::npos)
        return 0;
    return std::stod(text.substr(start + 1, k - start - 1)) / 1000.0;
}

// One end of a connection put straight into the state after a handshake: the protocol is set by
// hand and handshaking switched off. Options stands before Layer because the layer is given its
// address, and members are destroyed in reverse order.
struct TEnd {
    THxSecurityOptions Options;
    std::unique_ptr<TRecordLayer> Layer;
    TEnd() {
        Options.Protocols = {spTls12};
        Layer = std::make_unique<TRecordLayer>(&Options, HandshakeLayerClass<THandshakeLayer>(),
                                               THxRandom::Create());
        Layer->HandshakeLayer()->SetProtocol(spTls12);
        Layer->SetHandshaking(false);
    }
};

double OpenNs(TRecordLayer& reader, const TBytes& record) {
    TReceiveBuffer received(RecordSize);
    TRecordMessage message;
    return bench::TimeIt([&] {
        message.ReadOffset = 0;
        message.WriteOffset = static_cast<int32_t>(record.size());
        message.EnsureSpace(0);
        // Every run copies the record in afresh, so the storage must hold all of it; the copy
        // counts in the time for every kind of record alike.
        if (message.Data->size() < record.size())
            message.Data->resize(record.size());
        std::copy(record.begin(), record.end(), message.Data->begin());
        // The sequence number goes into the MAC or the AEAD data, so a record made as number 0
        // opens again only if the read side is put back to 0. The write sequence is passed through
        // unchanged.
        reader.SetSequencesForTest(0, reader.WriteSequence());
        int32_t missing = 0;
        try {
            reader.ProcessReceived(message, received, missing);
        } catch (const EHxAlertError&) {
            DropPipe(reader);
        }
        // Discards the opened plaintext, leaving room in `received` for the next run.
        received.Read(nullptr, 0, received.DataLength());
    });
}

// A TLS 1.2 AES-128-CBC HMAC-SHA1 record of `plain` bytes with `padLength` bytes of
// padding (any of 0 .. 255 is valid), its MAC spoilt when asked.
TBytes CbcRecord(int32_t plain, int32_t padLength, bool badMac) {
    const TSuite s{"", "", cmCBC, false, 16, 16, true};
    auto mac = Mac(s);
    // The MAC covers the 8-byte sequence number, then this header, then the data. The length here
    // is that of the plaintext alone, unlike the one in the finished record.
    const uint8_t header[] = {23, 3, 3, static_cast<uint8_t>(plain >> 8), static_cast<uint8_t>(plain)};
    TBytes data(static_cast<size_t>(plain), 0x5A);
    mac->Initialize();
    const TBytes seq(8, 0);
    mac->Update(seq.data(), 8);
    mac->Update(header, 5);
    mac->TransformFinalBlock(data.data(), plain);
    TBytes body = data;
    body.insert(body.end(), mac->HashValue().begin(), mac->HashValue().end());
    // Spoils one bit of the MAC before the padding is appended, so the padding bytes themselves
    // stay correct.
    if (badMac)
        body.back() ^= 1;
    // TLS padding is padLength + 1 bytes, each holding padLength: 0 adds the single byte 0, and
    // 255 adds 256 bytes of 255.
    body.insert(body.end(), static_cast<size_t>(padLength + 1), static_cast<uint8_t>(padLength));
    auto cipher = Cipher(s);
    const TBytes iv(16, 0x33);
    cipher->SetIV(iv);
    cipher->EncryptData(body.data(), static_cast<int32_t>(body.size()));
    TBytes record{23, 3, 3, 0, 0};
    record.insert(record.end(), iv.begin(), iv.end());
    record.insert(record.end(), body.begin(), body.end());
    // The length counts what follows the 5-byte header, the IV in clear included, so it is filled
    // in last.
    record[3] = static_cast<uint8_t>((record.size() - 5) >> 8);
    record[4] = static_cast<uint8_t>(record.size() - 5);
    return record;
}

} // namespace

int main() {
    RegisterTlsUnits();
    StartUnits();
    const TSuite suites[] = {{"AES-128-GCM", "aes-128-gcm", cmGCM, false, 16, 4, false},
                             {"ChaCha20-Poly1305", "chacha20-poly1305", cmGCM, true, 32, 12, false},
                             {"AES-128-CBC-SHA", "aes-128-cbc", cmCBC, false, 16, 16, true}};
    std::printf("%-20s %10s %10s %12s %8s %8s\n", "record (16 KiB)", "seal MB/s", "open MB/s", "openssl MB/s",
                "seal/o", "open/o");
    const TBytes plain(RecordSize, 0x42);
    for (const TSuite& s : suites) {
        TEnd writer, reader;
        writer.Layer->SetWriteCipher(Cipher(s), TBytes(static_cast<size_t>(s.IVSize), 0x44), Mac(s));
        reader.Layer->SetReadCipher(Cipher(s), TBytes(static_cast<size_t>(s.IVSize), 0x44), Mac(s));
        const double sealNs = bench::TimeIt([&] {
            writer.Layer->SendMessage(plain.data(), RecordSize, ctApplicationData);
            DropPipe(*writer.Layer);
        });
        // The reader opens the writer's first record again and again (its sequence set
        // back to 0 each time); a fresh writer makes that record.
        TEnd first;
        // A writer that has just been timed is far past sequence 0, which is why its records would
        // not do for OpenNs.
        first.Layer->SetWriteCipher(Cipher(s), TBytes(static_cast<size_t>(s.IVSize), 0x44), Mac(s));
        first.Layer->SendMessage(plain.data(), RecordSize, ctApplicationData);
        TBytes record;
        DropPipe(*first.Layer, &record);
        const double openNs = OpenNs(*reader.Layer, record);
        // Bytes per nanosecond times 1000 is MB/s: 16384 bytes in 8192 ns are 2 bytes per ns, or
        // 2000 MB/s.
        const double seal = RecordSize / sealNs * 1e3, open = RecordSize / openNs * 1e3;
        // For the CBC suite this is the cipher alone, while our figures include HMAC-SHA1, so its
        // ratios carry the cost of the MAC as well.
        const double peer = OpenSSLSpeed(s.OpenSSLName);
        std::printf("%-20s %10.1f %10.1f %12.1f %8.2f %8.2f\n", s.Name, seal, open, peer,
                    peer > 0 ? seal / peer : 0.0, peer > 0 ? open / peer : 0.0);
    }

    std::printf("\nAES-128-CBC-SHA open of a 1024-byte record body by padding (TLS 1.2):\n");
    const TSuite cbc = suites[2];
    double times[3];
    const char* labels[] = {"padding 0", "padding 255", "bad MAC"};
    // Plaintext and padding are balanced so that data, MAC and padding come to 1300 bytes each
    // time: 1279 + 20 + 1 or 1024 + 20 + 256. Differences in time then do not come from the
    // length.
    const TBytes records[] = {CbcRecord(1024 + 255, 0, false), CbcRecord(1024, 255, false),
                              CbcRecord(1024 + 255, 0, true)};
    for (int i = 0; i < 3; ++i) {
        // A new reader for each record keeps the state left by one kind from reaching the next.
        // Its fixed IV need not match the one in CbcRecord, as TLS 1.2 CBC records carry their
        // own.
        TEnd reader;
        reader.Layer->SetReadCipher(Cipher(cbc), TBytes(16, 0x44), Mac(cbc));
        times[i] = OpenNs(*reader.Layer, records[i]);
        std::printf("  %-12s %10.0f ns\n", labels[i], times[i]);
    }
    const double low = std::min({times[0], times[1], times[2]}),
                 high = std::max({times[0], times[1], times[2]});
    // Times of 1000, 1020 and 1050 ns would print 5.0 %.
    std::printf("  spread %.1f %% of the fastest\n", (high - low) / low * 100);
    StopUnits();
    return 0;
}
