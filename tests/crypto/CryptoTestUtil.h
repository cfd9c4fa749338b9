#pragma once
// Helpers of the cryptography tests: the deterministic messages the vector files name
// by (Seed, Len), hash classes by their vector-file names, and the processor paths
// every vector runs on.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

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

} // namespace tessaly::testutil
