// Any bytes as a reply to the mail-exchanger question: no read outside them
// (the sanitizers see it), no hang, and a host only of readable labels.
#include "report/delivery/DnsMessage.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> reply(data, data + size); // exact length on the heap
    const std::string host = ParseMXReply(reply.data(), reply.size());
    if (host.size() > 255 || (!host.empty() && (host.front() == '.' || host.back() == '.')))
        std::abort();
    return 0;
}
