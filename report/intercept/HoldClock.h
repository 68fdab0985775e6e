// How long the library has kept the main thread from answering: the freeze
// watchdog leaves that time out. Holds nest and come from any thread, and a
// suspended thread may stand anywhere in them, so the whole account is one
// word that each step replaces at once: no lock, and a reader always sees the
// count, the start of the current hold and the time of those that ended
// together.
#pragma once

#include <atomic>
#include <cstdint>

class THoldClock {
public:
    // now is a millisecond tick count that wraps at 2^32.
    void Begin(uint32_t now);
    void End(uint32_t now);
    // The time held until now, including a hold that lasts; it wraps at 2^32,
    // so only differences of two readings mean anything.
    uint32_t HeldMilliseconds(uint32_t now) const;
    bool Holding() const;

    // The word's parts: [holds 6 bits][start 26 bits][finished time 32 bits].
    // A single hold may last up to 2^26 ms (18 hours); more nesting than 63
    // holds is counted as 63.
    static constexpr uint64_t kCountShift = 58, kStartShift = 32;
    static constexpr uint64_t kCountMask = 0x3F, kStartMask = (1ull << 26) - 1;

private:
    std::atomic<uint64_t> word_{0};
    // Holds beyond the count's room, so that their ends match their starts.
    std::atomic<uint32_t> overflow_{0};
};

// The time the watchdog counts toward a freeze: from since to now, less what
// the library held meanwhile (heldSince read at since).
uint32_t UnheldMilliseconds(const THoldClock& clock, uint32_t since, uint32_t heldSince,
                            uint32_t now);
