#pragma once
// The Python peers of the HTTP tests (peers/ beside this file) read bytes as another
// HTTP implementation does: one of them run over bytes. Their answers give bodies in
// hex (HexText).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestUtil.h"
#include "transport/SocketTestUtil.h"

namespace tessaly::testutil {

// Runs peers/<script> with a scratch file holding `bytes` as its first argument (then
// `args`): what it writes to its standard output, "" when it could not be started.
// The file is named after `tag` and the process, and removed afterwards.
inline std::string ReadByPeer(const std::string& script, const std::string& bytes, const std::string& tag,
                              const std::string& args = "") {
    const auto file = std::filesystem::temp_directory_path() / (tag + "_" + std::to_string(::getpid()));
    {
        std::ofstream f(file, std::ios::binary);
        f << bytes;
    }
    const auto path = std::filesystem::path(__FILE__).parent_path() / "peers" / script;
    std::vector<std::string> argv = {"/usr/bin/python3", path.string(), file.string()};
    for (size_t start = 0; start < args.size();) {
        const size_t space = std::min(args.find(' ', start), args.size());
        if (space > start)
            argv.push_back(args.substr(start, space - start));
        start = space + 1;
    }
    // One bound for the run: a peer that hangs fails its test, not the whole program.
    std::string out = RunPeer(argv, 120000, false).Output;
    std::filesystem::remove(file);
    return out;
}

} // namespace tessaly::testutil
