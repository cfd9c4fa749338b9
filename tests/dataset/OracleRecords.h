#pragma once
// The record files the Python oracle suites exchange with the C++ tests: texts, each
// ended by a NUL byte.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tessaly::testutil {

inline std::vector<std::string> ReadNulRecords(const char* path) {
    std::ifstream input(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    std::vector<std::string> records;
    size_t start = 0;
    for (size_t p = data.find('\0'); p != std::string::npos; start = p + 1, p = data.find('\0', start))
        records.push_back(data.substr(start, p - start));
    return records;
}

} // namespace tessaly::testutil
