#pragma once
// Helpers of the cryptography tests: the deterministic messages the vector files name
// by (Seed, Len), hash classes by their vector-file names, and the processor paths
// every vector runs on.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <unistd.h>

#include "TestUtil.h"
#include "crypto/HxMD5SHA1CSP.h"
#include "crypto/QvCpuFeatures.h"
#include "crypto/QvCryptoTransformIntf.h"
#include "crypto/QvHash.h"

namespace tessaly::testutil {

// The message generator of tests/vectors/hash/make_vectors.py.
inline TBytes Message(uint32_t seed, size_t length) {
    uint32_t x = seed * 2654435761u + 1;
    TBytes out(length);
    for (size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

inline TBytes MessageOf(const TVectorBlock& b) {
    return Message(static_cast<uint32_t>(std::stoul(b.at("Seed"))), std::stoul(b.at("Len")));
}

inline THashAlgorithmClass HashClassByName(const std::string& name) {
    static const std::pair<const char*, THashAlgorithmClass> classes[] = {
        {"MD2", THash_MD2::ClassRef()},
        {"MD4", THash_MD4::ClassRef()},
        {"MD5", THash_MD5::ClassRef()},
        {"SHA1", THash_SHA1::ClassRef()},
        {"SHA2_224", THash_SHA2_224::ClassRef()},
        {"SHA2_256", THash_SHA2_256::ClassRef()},
        {"SHA2_384", THash_SHA2_384::ClassRef()},
        {"SHA2_512", THash_SHA2_512::ClassRef()},
        {"BLAKE2b", THash_Blake2b::ClassRef()},
        {"MD5SHA1", TMD5SHA1CryptoServiceProvider::ClassRef()},
        {"SHA2_512_256", THash_SHA2_512_256::ClassRef()},
    };
    for (const auto& [n, cls] : classes) {
        if (name == n)
            return cls;
    }
    ADD_FAILURE() << "no hash class named " << name;
    return THashAlgorithmClass();
}

inline TBytes Concat(const TBytes& a, const TBytes& b) {
    TBytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

inline std::string Hex(const TBytes& b) {
    return ToHex(b.data(), b.size());
}

// Long outputs are kept in the vector files as their SHA-256.
inline std::string Sha256Hex(const TBytes& data) {
    return Hex(THash_SHA2_256::Create()->ComputeHash(data));
}

// The modes by their vector-file names.
inline TCipherMode ModeByName(const std::string& name) {
    return name == "ECB" ? cmECB : name == "CBC" ? cmCBC : cmCTR;
}

// The portable path, each of `tried` that the processor has on its own, and all it
// has: objects made inside fn take the path in force. The record in force before is
// restored afterwards. The default list holds the features the hashes and AES use.
inline void ForEachCpuPath(const std::function<void(const std::string& path)>& fn,
                           std::initializer_list<TCpuFeature> tried = {cfSHA, cfAESNI, cfPCLMULQDQ}) {
    const TCpuFeatures detected = DetectCpuFeatures();
    std::vector<std::pair<std::string, TCpuFeatures>> paths = {{"none", TCpuFeatures()}};
    for (const TCpuFeature f : tried) {
        if (detected.Has(f))
            paths.emplace_back(CpuFeatureName(f), TCpuFeatures{f});
    }
    if (detected.Count() > 1)
        paths.emplace_back("all", detected);
    const TCpuFeatures saved = CpuFeatures();
    for (const auto& [name, features] : paths) {
        SetCpuFeatures(features);
        SCOPED_TRACE("cpu path " + name);
        fn(name);
    }
    SetCpuFeatures(saved);
}

// Runs a shell command: what it writes (standard output and error), and its exit
// status in `status` (-1 when it could not be started).
inline std::string RunCommand(const std::string& command, int& status) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    status = pclose(p);
    return out;
}

// Runs a Python peer script given as text with `input` on its standard input, both
// written to a scratch folder under /tmp named after `tag`, removed afterwards: what it
// writes, and its exit status in `status` (-1 when the folder could not be made).
inline std::string RunPythonPeer(const char* scriptText, const std::string& input, const std::string& tag,
                                 int& status) {
    std::string pattern = "/tmp/tessaly_" + tag + "_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        status = -1;
        return "no scratch folder";
    }
    const std::string script = pattern + "/peer.py", in = pattern + "/in.txt";
    std::ofstream(script) << scriptText;
    std::ofstream(in) << input;
    const std::string out = RunCommand("/usr/bin/python3 " + script + " < " + in, status);
    std::remove(script.c_str());
    std::remove(in.c_str());
    rmdir(pattern.c_str());
    return out;
}

} // namespace tessaly::testutil
