#pragma once
// The files of the PKCS #12 and wallet tests: tests/pki/peers/pkcs12_peer.py writes them
// once per program into a scratch folder, with manifest.vec saying what each holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeyFileTestUtil.h"
#include "TestUtil.h"

namespace tessaly::pkcs12test {

inline const keyfiletest::TScratchDir& Peers() {
    static keyfiletest::TScratchDir dir;
    static const bool made = [] {
        const std::string script = testutil::VectorFile("../pki/peers", "pkcs12_peer.py").string();
        int status = 0;
        const std::string out =
            keyfiletest::Shell("/usr/bin/python3 " + script + " " + dir.Path.string(), &status);
        EXPECT_EQ(status, 0) << out;
        return true;
    }();
    (void)made;
    return dir;
}

inline std::string PeerFile(const std::string& name) {
    return Peers() / name;
}

inline const std::vector<testutil::TVectorBlock>& Manifest() {
    static const std::vector<testutil::TVectorBlock> blocks =
        testutil::ReadVectorFile(PeerFile("manifest.vec"));
    return blocks;
}

} // namespace tessaly::pkcs12test
