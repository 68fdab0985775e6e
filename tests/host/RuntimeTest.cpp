/*
 * Tests RunProgram, which runs each unit's initialisation in table order, then the program body,
 * then each finalisation in reverse. An exception that escapes goes to the installed last-chance
 * procedure with text saying where it happened. The fixture clears the shared trace and installs
 * LogLastChance before each test, and removes it afterwards. The body's return value, 7 here,
 * becomes the result, and a failure gives 1.
 */
#include "framework/Runtime.h"
#include "framework/SysUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> trace;
std::string lastChanceWhere;

void LogLastChance(const char* where, std::exception_ptr) {
    lastChanceWhere = where;
}
void InitA() {
    trace.push_back("init A");
}
void FiniA() {
    trace.push_back("fini A");
}
void InitB() {
    trace.push_back("init B");
}
void FiniB() {
    trace.push_back("fini B");
}
void InitFails() {
    throw Exception("no");
}
int Body() {
    trace.push_back("body");
    return 7;
}
int FailingBody() {
    throw Exception("body failed");
}

struct RuntimeTest : ::testing::Test {
    void SetUp() override {
        trace.clear();
        lastChanceWhere.clear();
        SetLastChanceProc(LogLastChance);
    }
    void TearDown() override { SetLastChanceProc(nullptr); }
};

} // namespace

TEST_F(RuntimeTest, InitialisesInOrderAndFinalisesInReverse) {
    // A null entry point is skipped: "Empty" adds nothing to the trace.
    TUnitEntry units[] = {{"A", InitA, FiniA}, {"Empty", nullptr, nullptr}, {"B", InitB, FiniB}};
    EXPECT_EQ(RunProgram(units, 3, Body), 7);
    EXPECT_EQ(trace, (std::vector<std::string>{"init A", "init B", "body", "fini B", "fini A"}));
    // Once the run is over, no unit is current.
    EXPECT_EQ(CurrentUnitName(), nullptr);
}

TEST_F(RuntimeTest, FailedInitialisationFinalisesOnlyTheUnitsBeforeIt) {
    // Bad's own finalisation (FiniB) does not run, nor does B's; only A, which finished
    // initialising, is finalised.
    TUnitEntry units[] = {{"A", InitA, FiniA}, {"Bad", InitFails, FiniB}, {"B", InitB, FiniB}};
    EXPECT_EQ(RunProgram(units, 3, Body), 1);
    EXPECT_EQ(trace, (std::vector<std::string>{"init A", "fini A"}));
    EXPECT_EQ(lastChanceWhere, "in the initialization of unit Bad");
}

TEST_F(RuntimeTest, ExceptionFromTheProgramReachesTheLastChance) {
    TUnitEntry units[] = {{"A", InitA, FiniA}};
    EXPECT_EQ(RunProgram(units, 1, FailingBody), 1);
    EXPECT_EQ(lastChanceWhere, "in the program");
    EXPECT_EQ(trace, (std::vector<std::string>{"init A", "fini A"}));
}

// The expected name is the bare class name with no mangling or namespace.
TEST_F(RuntimeTest, ClassNamesAreDemangled) {
    EReadError e("x");
    EXPECT_EQ(ExceptionClassName(e), "EReadError");
}
