#pragma once
// Named instances: the SQL Server Browser on the server's host answers, over UDP,
// with the list of the host's instances and the TCP port each listens on.
//
// One request byte (0x03, all instances) is sent; a reply counts only when it comes
// from the host's address AND from the port the request went to, so another program
// on the network cannot hand out a port. Each round waits at most a second, and all
// rounds together stay within the caller's time limit.

#include <cstdint>
#include <string>

#include "transport/QvVioOptions.h"

namespace tessaly {

struct TBrowserLookup {
    static constexpr int32_t DefaultPort = 1434;
    static constexpr int32_t MaxRounds = 16;
    static constexpr int32_t RoundSeconds = 1;
    static constexpr int32_t ReplyBufferSize = 8192;

    std::string Server;
    std::string Instance;
    TIPVersion IPVersion = ivIPv4;
    // Where the Browser listens (tests run their own responder elsewhere).
    int32_t BrowserPort = DefaultPort;
    // The whole lookup's limit in milliseconds; 0 leaves only the rounds' bound.
    int64_t TimeLimitMs = 0;
};

// The instance's TCP port, or 0 when it could not be resolved (no answer, no
// record for it). Raises when the UDP socket cannot be created, and EConvertError
// when the instance's record holds a port that is not a number.
int32_t ResolveServer(const TBrowserLookup& lookup);

// The port of `instance` in a Browser reply (the 3-byte header included); 0 when the
// reply lists no TCP record for it. `hasRecords` tells whether the reply held any
// "ServerName" record at all.
int32_t FindInstancePort(const uint8_t* reply, int32_t size, const std::string& instance, bool& hasRecords);

// "(local)" (any case) and "." name this machine.
std::string BrowserHost(const std::string& server);

} // namespace tessaly
