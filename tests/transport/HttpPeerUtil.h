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
    const std::string command =
        "/usr/bin/python3 " + path.string() + " " + file.string() + (args.empty() ? "" : " " + args);
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    if (pipe)
        ::pclose(pipe);
    std::filesystem::remove(file);
    return out;
}

} // namespace tessaly::testutil
