// Any bytes as a reply to the mail-exchanger question: no read outside them
// (the sanitizers see it), no hang, and a host only of host-name characters.
#include "report/delivery/DnsMessage.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> reply(data, data + size); // exact length on the heap
    const std::string host = ParseMXReply(reply.data(), reply.size());
    if (host.size() > 255 || (!host.empty() && (host.front() == '.' || host.back() == '.')))
        std::abort();
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            std::abort();
    return 0;
}
