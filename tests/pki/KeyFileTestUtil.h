#pragma once
// Files and peer commands for the key, storage and certificate tests: a temporary
// folder, a command's output and status, whole files as text, bytes or lines, and the
// error code of a call that is expected to fail.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStreams.h"

namespace tessaly::keyfiletest {

// A scratch folder removed with the object; dir / "name" is a path inside it.
struct TScratchDir {
    std::filesystem::path Path;
    TScratchDir() {
        char tmpl[] = "/tmp/tessaly_keyfile_XXXXXX";
        Path = mkdtemp(tmpl);
    }
    ~TScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(Path, ec);
    }
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;
    std::string operator/(const std::string& name) const { return (Path / name).string(); }
};

// What a shell command line writes to its standard output; its exit status when asked.
inline std::string CommandOutput(const std::string& line, int* status = nullptr) {
    std::string out;
    FILE* p = popen(line.c_str(), "r");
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

// Standard output and error of a shell command; the exit status when asked.
inline std::string Shell(const std::string& command, int* status = nullptr) {
    return CommandOutput(command + " 2>&1", status);
}

// Standard output only, the command run in a subshell: for peers whose progress lines
// on standard error are no part of what the test reads.
inline std::string ShellStdout(const std::string& command, int* status = nullptr) {
    return CommandOutput("(" + command + ") 2>/dev/null", status);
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

inline void WriteBytes(const std::string& path, const TBytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline TBytes ToBytes(const std::string& text) {
    return TBytes(text.begin(), text.end());
}

inline std::string Text(const TBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The three peers that read and write every key file format.
inline bool HavePeers() {
    return std::filesystem::exists("/usr/bin/openssl") && std::filesystem::exists("/usr/bin/ssh-keygen") &&
           std::filesystem::exists("/usr/bin/puttygen");
}

// The Base64 blob of an OpenSSH public key line: the field after the algorithm name.
inline std::string BlobField(const std::string& line) {
    const size_t first = line.find(' ');
    const size_t second = line.find_first_of(" \n", first + 1);
    return line.substr(first + 1, second - first - 1);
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

// The message of what a call raised; "no error" when it did not fail.
template <class F> std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "no error";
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
