// Arbitrary bytes as one frame's exception table (after two bytes that pick an
// instruction): no read past them, no pointer followed outside them, and the
// same verdict each time for the chosen instruction and a spread of others.
#include "report/intercept/CatchingFrames.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// The input's bytes: the only memory the search may read.
uintptr_t inputBegin, inputEnd;

bool InputOnly(const void* address, uintptr_t& begin, uintptr_t& end) {
    begin = inputBegin;
    end = inputEnd;
    const auto a = reinterpret_cast<uintptr_t>(address);
    return a >= begin && a < end;
}

// A catch type is a byte of the input: an odd one takes the exception.
class TOddBytes final : public TThrownTypeTest {
public:
    TTypeMatch Catches(uintptr_t type) const override {
        if (type < inputBegin || type >= inputEnd)
            return TTypeMatch::Unreadable;
        return *reinterpret_cast<const uint8_t*>(type) & 1 ? TTypeMatch::Yes : TTypeMatch::No;
    }
};

constexpr uintptr_t kStart = 0x00400000;

TFrameAction Examine(const std::vector<uint8_t>& bytes, uintptr_t offset) {
    const TEhBases bases{0x10000, 0, kStart};
    TReadableMemory memory(InputOnly);
    TLsdaReader reader(bytes.data(), bytes.size(), bases, memory);
    return ExamineFrame(reader, kStart + offset, kStart, TOddBytes());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // Exactly the bytes there are, so that AddressSanitizer sees any read past them.
    const std::vector<uint8_t> bytes(data + 2, data + size);
    inputBegin = reinterpret_cast<uintptr_t>(bytes.data());
    inputEnd = inputBegin + bytes.size();
    const uintptr_t chosen = data[0] | data[1] << 8;
    const TFrameAction first = Examine(bytes, chosen);
    if (Examine(bytes, chosen) != first)
        std::abort();
    for (uintptr_t offset = 0; offset < 0x2000; offset += 0x101)
        Examine(bytes, offset);

    TReadableMemory memory(InputOnly);
    TLsdaReader reader(bytes.data(), bytes.size(), {}, memory);
    if (!reader.Open() && first != TFrameAction::Corrupt)
        std::abort();
    return 0;
}
