// Any bytes, in chunks of any size, as a server's reply: the gathered text
// never passes its bound, and a complete reply's last line is one that ends it.
#include "report/delivery/SmtpReply.h"

#include <cstdint>
#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TSmtpReply reply;
    size_t at = 0;
    // Each chunk: its length, how often it comes (so that 8 KB of input can
    // reach the bound), its bytes.
    while (at + 2 <= size && reply.State() == TSmtpReply::TState::Incomplete) {
        const size_t length = std::min<size_t>(data[at], size - at - 2);
        const int repeats = 1 + data[at + 1] % 64;
        const char* chunk = reinterpret_cast<const char*>(data + at + 2);
        for (int i = 0; i < repeats && reply.State() == TSmtpReply::TState::Incomplete; ++i)
            reply.Add(chunk, length);
        at += 2 + length;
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
