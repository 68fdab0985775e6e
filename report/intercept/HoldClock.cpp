/*
 * Holds one 64-bit word that Begin and End replace by compare-and-swap, retrying with the word the
 * failed swap reloads. Only the outermost Begin stamps the start, and only the last End adds the
 * hold's length to the finished total, so nested holds count once. Begins past the 6-bit count go
 * to overflow_, which End drains before touching the word.
 */
#include "report/intercept/HoldClock.h"

namespace {

uint64_t Count(uint64_t word) {
    return word >> THoldClock::kCountShift & THoldClock::kCountMask;
}

uint32_t Start(uint64_t word) {
    return static_cast<uint32_t>(word >> THoldClock::kStartShift & THoldClock::kStartMask);
}

uint32_t Finished(uint64_t word) {
    return static_cast<uint32_t>(word);
}

// The ticks since start, both taken at 26 bits.
uint32_t Since(uint32_t start, uint32_t now) {
    // Start keeps only the low 26 bits of its tick, so the difference is masked to 26 bits: a
    // start of 0x04000010 is stored as 0x10, and at now 0x04000110 this gives 0x100, 256 ms.
    return (now - start) & static_cast<uint32_t>(THoldClock::kStartMask);
}

uint64_t Word(uint64_t count, uint32_t start, uint32_t finished) {
    return count << THoldClock::kCountShift |
           (start & THoldClock::kStartMask) << THoldClock::kStartShift | finished;
}

} // namespace

void THoldClock::Begin(uint32_t now) {
    uint64_t word = word_.load();
    for (;;) {
        const uint64_t count = Count(word);
        if (count == kCountMask) {
            ++overflow_;
            return;
        }
        const uint32_t start = count == 0 ? now : Start(word);
        if (word_.compare_exchange_weak(word, Word(count + 1, start, Finished(word))))
            return;
    }
}

void THoldClock::End(uint32_t now) {
    uint32_t extra = overflow_.load();
    while (extra > 0)
        if (overflow_.compare_exchange_weak(extra, extra - 1))
            return;
    uint64_t word = word_.load();
    for (;;) {
        const uint64_t count = Count(word);
        if (count == 0)
            return; // an end without a start
        // Only the last End adds the hold's length; start goes back to 0 for the next first Begin.
        const uint32_t finished =
            count == 1 ? Finished(word) + Since(Start(word), now) : Finished(word);
        const uint32_t start = count == 1 ? 0 : Start(word);
        if (word_.compare_exchange_weak(word, Word(count - 1, start, finished)))
            return;
    }
}

uint32_t THoldClock::HeldMilliseconds(uint32_t now) const {
    const uint64_t word = word_.load();
    return Finished(word) + (Count(word) > 0 ? Since(Start(word), now) : 0);
}

bool THoldClock::Holding() const {
    return Count(word_.load()) > 0;
}

uint32_t UnheldMilliseconds(const THoldClock& clock, uint32_t since, uint32_t heldSince,
                            uint32_t now) {
    const uint32_t passed = now - since;
    const uint32_t held = clock.HeldMilliseconds(now) - heldSince;
    // Clamped at 0. With since 1000, now 5000 and 1500 held, this gives 2500.
    return held >= passed ? 0 : passed - held;
}
