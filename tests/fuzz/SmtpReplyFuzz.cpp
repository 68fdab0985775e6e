// Any bytes, in chunks of any size, as a server's reply: the gathered text
// never passes its bound, and a complete reply's last line is one that ends it.
#include "report/delivery/SmtpReply.h"

#include <cstdint>
#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TSmtpReply reply;
    size_t at = 0;
    // The first byte of each chunk is its length.
    while (at < size && reply.State() == TSmtpReply::TState::Incomplete) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        reply.Add(reinterpret_cast<const char*>(data + at + 1), length);
        at += 1 + length;
    }
    if (reply.Text().size() > TSmtpReply::kMaxSize)
        std::abort();
    const int code = reply.Code();
    if (code < -1 || code > 999)
        std::abort();
    if (reply.State() == TSmtpReply::TState::Complete &&
        reply.Text().find('\n') == std::string::npos)
        std::abort();
    return 0;
}
