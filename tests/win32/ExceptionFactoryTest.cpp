// Processor faults in the program's own code are thrown as exceptions from the
// faulting instruction; faults elsewhere are left to whoever handles them.
#include "framework/SysUtils.h"
#include "report/intercept/ExceptionFactory.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

class ExceptionFactory : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(InstallExceptionFactory()); }
    void TearDown() override { RemoveExceptionFactory(); }
};

__attribute__((noinline, noipa)) void WriteThrough(volatile int* pointer) {
    *pointer = 1;
}

__attribute__((noinline, noipa)) int Divide(int a, int b) {
    volatile int divisor = b;
    return a / divisor;
}

// Three frames between the fault and the catch, with a destructor on the way.
struct TCounted {
    int& count;
    ~TCounted() { ++count; }
};
__attribute__((noinline, noipa)) void Deeper(int depth, int& destroyed) {
    TCounted counted{destroyed};
    if (depth == 0)
        WriteThrough(reinterpret_cast<volatile int*>(0x10));
    else
        Deeper(depth - 1, destroyed);
}

} // namespace

TEST_F(ExceptionFactory, AFaultInTheProgramsCodeIsCaughtAsItsException) {
    try {
        WriteThrough(nullptr);
        FAIL() << "the write went through";
    } catch (const EAccessViolation& e) {
        EXPECT_EQ(e.ExceptionCode, 0xC0000005u);
        const auto start = reinterpret_cast<uintptr_t>(&WriteThrough);
        EXPECT_GE(e.ExceptionAddress, start) << "the faulting instruction is WriteThrough's";
        EXPECT_LT(e.ExceptionAddress, start + 32);
        EXPECT_NE(e.Message().find("Write of address 00000000."), std::string::npos) << e.Message();
    }
    try {
        Divide(7, 0);
        FAIL() << "seven divided by zero";
    } catch (const EIntError& e) {
        EXPECT_NE(dynamic_cast<const EDivByZero*>(&e), nullptr);
        EXPECT_EQ(e.ExceptionCode, 0xC0000094u);
    }
    // Unwound through three frames, their destructors run, caught as the base.
    int destroyed = 0;
    try {
        Deeper(3, destroyed);
    } catch (const EExternal& e) {
        EXPECT_EQ(e.ExceptionCode, 0xC0000005u);
    }
    EXPECT_EQ(destroyed, 4);
    EXPECT_EQ(Divide(8, 2), 4) << "the program goes on";
}

TEST_F(ExceptionFactory, FaultsOutsideTheProgramsCodeAreLeftAlone) {
    // The system probes memory with handlers of its own: they must still see
    // their faults.
    EXPECT_TRUE(IsBadReadPtr(nullptr, 4));
    EXPECT_TRUE(IsBadWritePtr(reinterpret_cast<void*>(0x10), 4));
    EXPECT_EQ(lstrlenA(nullptr), 0);
}
