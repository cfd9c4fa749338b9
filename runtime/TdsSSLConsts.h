#pragma once
// Constant tables of the database road's TLS support: the MIME type of each file
// extension and the one-time-password dictionary (the 2048 words of the standard
// S/KEY dictionary, upper case, in dictionary order, indexed 0..2047). The error
// codes and their messages are shared with the secure side (runtime/HxConsts.h).

#include <cstddef>

namespace tessaly {
namespace TdsSSLConsts {

struct TFileExtensionMimeType {
    const char* Extension; // with its leading dot
    const char* MimeType;
};

constexpr size_t FileExtensionCount = 384;
constexpr size_t OTPWordCount = 2048;

// Rows in a fixed order; a few extensions occur twice, and the first row wins for a
// reader that looks one up.
extern const TFileExtensionMimeType FileExtensionMimeTypes[FileExtensionCount];
extern const char* const OTPWords[OTPWordCount];

} // namespace TdsSSLConsts
} // namespace tessaly
