#include "report/intercept/HoldClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TStep {
    char What; // 'b'egin, 'e'nd, or 'r'ead: held must be Held
    uint32_t At;
    uint32_t Held = 0;
};

struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
};

TEST(HoldClock, CountsEachMillisecondHeldOnceHoweverHoldsNest) {
    const uint32_t nearWrap = 0xFFFFFF00u; // the tick count wraps during the holds
    const std::vector<TCase> cases = {
        {"none", {{'r', 500, 0}}},
        {"one", {{'b', 100}, {'r', 150, 50}, {'e', 300}, {'r', 1000, 200}}},
        {"nested",
         {{'b', 100}, {'b', 120}, {'e', 200}, {'r', 250, 150}, {'e', 300}, {'r', 900, 200}}},
        {"overlapping from two threads",
         {{'b', 0}, {'b', 50}, {'e', 80}, {'e', 120}, {'b', 200}, {'e', 230}, {'r', 500, 150}}},
        {"across the tick count's wrap",
         {{'b', nearWrap},
          {'r', nearWrap + 0x200, 0x200},
          {'e', nearWrap + 0x300},
          {'r', 5, 0x300}}},
        {"an end without a start", {{'e', 10}, {'b', 20}, {'e', 30}, {'r', 40, 10}}},
    };
    for (const TCase& c : cases) {
        THoldClock clock;
        for (const TStep& step : c.Steps) {
            if (step.What == 'b')
                clock.Begin(step.At);
            else if (step.What == 'e')
                clock.End(step.At);
            else
                EXPECT_EQ(clock.HeldMilliseconds(step.At), step.Held)
                    << c.Name << " at " << step.At;
        }
        EXPECT_FALSE(clock.Holding()) << c.Name;
    }
}

TEST(HoldClock, MoreHoldsThanTheCountHoldsStillEndWhereTheyStarted) {
    THoldClock clock;
    for (int i = 0; i < 100; ++i)
        clock.Begin(1000);
    for (int i = 0; i < 99; ++i)
        clock.End(1500);
    EXPECT_TRUE(clock.Holding());
    clock.End(2000);
    EXPECT_FALSE(clock.Holding());
    EXPECT_EQ(clock.HeldMilliseconds(9000), 1000u);
}

// The watchdog's count: the program's own silence only.
TEST(HoldClock, UnheldTimeLeavesOutWhatWasHeld) {
    THoldClock clock;
    clock.Begin(100);
    clock.End(400); // before the count started: not subtracted
    const uint32_t since = 1000, heldSince = clock.HeldMilliseconds(since);
    EXPECT_EQ(UnheldMilliseconds(clock, since, heldSince, 1500), 500u);
    clock.Begin(1500);
    EXPECT_EQ(UnheldMilliseconds(clock, since, heldSince, 4000), 500u) << "a hold that lasts";
    clock.End(4000);
    EXPECT_EQ(UnheldMilliseconds(clock, since, heldSince, 4800), 1300u);
    EXPECT_EQ(UnheldMilliseconds(clock, 5000, clock.HeldMilliseconds(5000), 5000), 0u);
}

} // namespace
