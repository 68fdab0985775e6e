// The mail-exchanger question as the library asks it over UDP, and the reading
// of the reply. Portable. Replies come from the network: every byte is read
// through a bounded reader, and a reply that is not a plain answer gives no host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The query: identifier 0x4141, recursion desired, one question for the MX
// records (class IN) of the domain.
std::vector<uint8_t> BuildMXQuery(const std::string& domain);

// The mail host of the first MX answer whose name can be read and is a host
// name (letters, digits, "-", "_" in labels that are not empty), or "" when the
// reply holds none: it is cut short, its reply code is not 0, it answers no MX
// record, or its names run outside the packet, jump too often or grow past 255
// bytes.
std::string ParseMXReply(const uint8_t* reply, size_t size);

// The name at offset (compression pointers followed, at most a bounded number
// of jumps); offset moves past the name as it stands at that place. False for a
// name that cannot be read whole.
bool ReadDomainName(const uint8_t* packet, size_t size, size_t& offset, std::string& name);
