#pragma once
// Files and peer commands for the key import and export tests: a temporary folder, a
// command's output and status, whole files as text or bytes, and the error code of a
// call that is expected to fail.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStreams.h"

namespace tessaly::keyfiletest {

struct TTempDir {
    std::filesystem::path Path;
    TTempDir() {
        char tmpl[] = "/tmp/tessaly_keyfile_XXXXXX";
        Path = mkdtemp(tmpl);
    }
    ~TTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(Path, ec);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    std::string operator/(const std::string& name) const { return (Path / name).string(); }
};

// Standard output and error of a shell command; the exit status when asked.
inline std::string Shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    const int rc = pclose(p);
    if (status != nullptr)
        *status = rc;
    return out;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline TBytes ReadBytes(const std::string& path) {
    const std::string text = ReadText(path);
    return TBytes(text.begin(), text.end());
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline TBytes Bytes(const std::string& text) {
    return TBytes(text.begin(), text.end());
}

inline std::string Text(const TBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// What a failing call raised: its code and message; seSuccess when it did not fail.
struct TFailure {
    THxErrorCode Code = seSuccess;
    std::string Message;
};

inline TFailure FailureOf(const std::function<void()>& call) {
    TFailure failure;
    try {
        call();
    } catch (const EHxError& e) {
        failure.Code = e.ErrorCode();
        failure.Message = e.what();
    }
    return failure;
}

// The text a key writes to a stream.
inline std::string Exported(THxKey& key, bool publicOnly, const std::string& password,
                            THxSymmetricAlgorithm cipher, THxKeyFormat format,
                            const std::string& comment = "") {
    TMemoryStream out;
    key.ExportToStream(&out, publicOnly, password, cipher, format, comment);
    return std::string(static_cast<const char*>(out.Memory()), size_t(out.Size()));
}

// A key imported from text or bytes through the stream import.
inline std::shared_ptr<THxKey> Imported(const std::string& data, const std::string& password,
                                        std::string* comment = nullptr) {
    auto key = THxKey::Create(TunnelInstance());
    TBytesStream in(TBytes(data.begin(), data.end()));
    std::string found;
    key->ImportFromStream(&in, password, found);
    if (comment != nullptr)
        *comment = found;
    return key;
}

} // namespace tessaly::keyfiletest
