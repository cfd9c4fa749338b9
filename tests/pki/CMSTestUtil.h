#pragma once
// Keys and certificates for the CMS tests, made once per program by the openssl
// command in a temporary folder: RSA 2048 (with a subject key identifier), a second
// RSA 2048, RSA 512 and EC P-256.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KeyFileTestUtil.h"
#include "pki/HxCMS.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"

namespace tessaly::cmstest {

using keyfiletest::FailureOf;
using keyfiletest::ReadBytes;
using keyfiletest::ReadText;
using keyfiletest::Shell;
using keyfiletest::TFailure;
using keyfiletest::TScratchDir;
using keyfiletest::WriteText;

inline TScratchDir& Folder() {
    static TScratchDir dir;
    return dir;
}

// Makes <name>.key and <name>.crt once; `keyArgs` are openssl req -newkey arguments.
inline std::string MakeIdentity(const std::string& name, const std::string& keyArgs) {
    const std::string base = Folder() / name;
    if (ReadText(base + ".crt").empty()) {
        int status = 0;
        const std::string out =
            Shell("openssl req -x509 -nodes -newkey " + keyArgs + " -keyout " + base + ".key -out " + base +
                      ".crt -days 30 -subj /CN=" + name + "/O=Tessaly -sha256",
                  &status);
        EXPECT_EQ(status, 0) << out;
    }
    return base;
}

// The certificate with its private key.
inline std::shared_ptr<THxCertificate> LoadIdentity(const std::string& base) {
    auto certificate = THxCertificate::Create(TunnelInstance());
    certificate->ImportFromFile(base + ".crt");
    certificate->GetKey()->ImportFromFile(base + ".key", "");
    return certificate;
}

inline std::string RSA() {
    return MakeIdentity("rsa", "rsa:2048");
}
inline std::string RSA2() {
    return MakeIdentity("rsa2", "rsa:2048");
}
inline std::string RSA512() {
    return MakeIdentity("rsa512", "rsa:512");
}
inline std::string EC() {
    return MakeIdentity("ec", "ec -pkeyopt ec_paramgen_curve:P-256");
}

// DSA 2048 with a 256-bit Q, its parameters made once.
inline std::string DSA() {
    const std::string params = Folder() / "dsa.params";
    if (ReadText(params).empty()) {
        int status = 0;
        const std::string out =
            Shell("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 "
                  "-pkeyopt dsa_paramgen_q_bits:256 -out " +
                      params,
                  &status);
        EXPECT_EQ(status, 0) << out;
    }
    return MakeIdentity("dsa", "dsa:" + params);
}

inline TBytes Bytes(const std::string& text) {
    return TBytes(text.begin(), text.end());
}

inline std::string Text(const TBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

inline void WriteBytes(const std::string& path, const TBytes& bytes) {
    WriteText(path, Text(bytes));
}

} // namespace tessaly::cmstest
