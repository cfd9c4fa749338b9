#pragma once
// Runs Debian's Python as an oracle: a script, given as text, is written to a scratch
// folder and run with its arguments; the test reads what it printed. Python's own
// library (urllib, base64, codecs, file objects) answers the questions the C++ unit
// must answer alike.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tessaly::testutil {

// A scratch folder removed with the object.
class TScratchDir {
public:
    TScratchDir() {
        char pattern[] = "/tmp/tessaly-rt-XXXXXX";
        if (const char* p = ::mkdtemp(pattern))
            FPath = p;
    }
    ~TScratchDir() {
        std::error_code ec;
        if (!FPath.empty())
            std::filesystem::remove_all(FPath, ec);
    }
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;
    const std::string& Path() const { return FPath; }
    std::string File(const std::string& name) const { return FPath + "/" + name; }

private:
    std::string FPath;
};

inline bool PythonAvailable() {
    return ::access("/usr/bin/python3", X_OK) == 0;
}

// The lines the script printed (without line ends); `ok` false when it failed.
inline std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args,
                                          bool& ok) {
    TScratchDir dir;
    const std::string path = dir.File("oracle.py");
    std::ofstream(path) << script;
    std::string cmd = "/usr/bin/python3 " + path;
    for (const std::string& a : args)
        cmd += " '" + a + "'"; // arguments are the tests' own: hex, numbers, paths
    std::vector<std::string> lines;
    FILE* p = ::popen(cmd.c_str(), "r");
    ok = p != nullptr;
    if (p == nullptr)
        return lines;
    std::string line;
    char buf[4096];
    size_t n;
    std::string all;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        all.append(buf, n);
    ok = ::pclose(p) == 0;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace tessaly::testutil
