#pragma once
// Readable names of object identifiers: "CN" for 2.5.4.3, "RSA" for
// 1.2.840.113549.1.1.1, "Basic Constraints" for 2.5.29.19. The table (2,060 rows in
// byte order of the dotted text, some identifiers twice with the same name, many
// names shared) is what certificates, names and policies are shown with.
//
// OIdToName searches a sorted copy built at start-up; NameToOId scans the table in
// order, so a shared name gives its lowest identifier. Neither raises: an unknown
// identifier or name gives the empty text. Both read only immutable data.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly {

struct TOID_DESC {
    const char* OId;
    const char* Name;
};

extern const TOID_DESC OIdTable[];
extern const size_t OIdTableCount;

std::string OIdToName(std::string_view oid);
// Names compared without regard to the case of the letters a to z.
std::string NameToOId(std::string_view name);

void HxOIdTableInitialize();
void HxOIdTableFinalize();

} // namespace tessaly
