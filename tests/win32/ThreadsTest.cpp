// The library's shared state under many threads: addresses of two modules whose
// names are enciphered under different passwords resolved at once while the
// module list is dropped and made again, routines hooked and unhooked at the
// same time, and a routine patched thousands of times while threads run it.
#include "framework/WinHandles.h"
#include "report/content/CallStack.h"
#include "report/content/ModuleList.h"
#include "report/intercept/HookEngine.h"

#include "tests/win32/AssembledRoutine.h"
#include "tests/win32/TestFiles.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using TIntRoutine = int (*)(int);

// x + 7, with a prologue of four instructions in the 7 bytes the jump covers, so
// that a thread can be stopped inside them:
// push ebp; mov ebp, esp; push ebx; mov ebx, [ebp+8]; lea eax, [ebx+7]; pop ebx;
// pop ebp; ret
const std::vector<uint8_t> kPlusSeven = {0x55, 0x89, 0xE5, 0x53, 0x8B, 0x5D, 0x08,
                                         0x8D, 0x43, 0x07, 0x5B, 0x5D, 0xC3};

constexpr int kThreads = 8;
std::atomic<TIntRoutine> trampolines[kThreads + 1];

// The replacement for routine I: the original through its trampoline, plus 1000.
template <int I> int PlusThousand(int x) {
    return trampolines[I].load()(x) + 1000;
}

template <int... I>
constexpr std::array<void*, sizeof...(I)> Replacements(std::integer_sequence<int, I...>) {
    return {reinterpret_cast<void*>(&PlusThousand<I>)...};
}
const auto kReplacements = Replacements(std::make_integer_sequence<int, kThreads + 1>());

struct TProbe {
    TModuleHandle Module;
    uintptr_t Answer = 0;
};

TProbe LoadProbe(const char* file, const char* password) {
    TProbe probe;
    probe.Module.Reset(LoadLibraryA((TestFolder() + "\\" + file).c_str()));
    if (!probe.Module)
        return probe;
    using TSetPassword = void (*)(const char*);
    auto setPassword = reinterpret_cast<TSetPassword>(
        reinterpret_cast<void*>(GetProcAddress(probe.Module.Get(), "ProbeSetPassword")));
    if (setPassword)
        setPassword(password);
    probe.Answer = reinterpret_cast<uintptr_t>(GetProcAddress(probe.Module.Get(), "ProbeAnswer"));
    return probe;
}

// Runs work on three threads while the routine is hooked and unhooked 1000
// times; the number of hooks that were undone.
int HookAndUnhookWhile(TAssembled& routine,
                       const std::function<void(std::atomic<bool>& stop)>& work) {
    // A first hook gives the replacement a trampoline before any thread runs.
    trampolines[kThreads] = reinterpret_cast<TIntRoutine>(
        HookProcedure(routine.At(), kReplacements[kThreads], "repeated"));
    if (!UnhookProcedure(routine.At()))
        return 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] { work(stop); });
    int patched = 0;
    for (int n = 0; n < 1000; ++n) {
        trampolines[kThreads] = reinterpret_cast<TIntRoutine>(
            HookProcedure(routine.At(), kReplacements[kThreads], "repeated"));
        patched += UnhookProcedure(routine.At()) ? 1 : 0;
    }
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    return patched;
}

class Threads : public ::testing::Test {
protected:
    void SetUp() override {
        ClearModuleList();
        HookEngineInitialization();
    }
    void TearDown() override {
        HookEngineFinalization();
        ClearModuleList();
    }
};

} // namespace

TEST_F(Threads, ResolvingTwoModulesWithTwoPasswordsAndHookingAtOnce) {
    const int line =
        LineOf(LUMARO_SOURCE_DIR "/tests/win32/probe/ModuleProbe.cpp", "int ProbeAnswer(int x) {");
    ASSERT_GT(line, 0);
    // The same code and names, enciphered under two passwords.
    TProbe probes[2] = {LoadProbe("ModuleProbe.dll", "probe-password"),
                        LoadProbe("ModuleProbeTwo.dll", "second-password")};
    for (const TProbe& p : probes)
        ASSERT_TRUE(p.Module && p.Answer);

    std::vector<std::unique_ptr<TAssembled>> routines;
    for (int i = 0; i < kThreads; ++i)
        routines.push_back(std::make_unique<TAssembled>(kPlusSeven));
    std::atomic<int> wrong{0}, resolved{0}, hooked{0};
    std::vector<std::string> firstWrong(kThreads);
    auto work = [&](int t) {
        auto fail = [&](const std::string& what) {
            if (wrong++ == 0 || firstWrong[t].empty())
                firstWrong[t] = what;
        };
        for (int n = 0; n < 300; ++n) {
            const int k = (t + n) % 2;
            TVantorDebugInfo entry;
            ResolveAddress(probes[k].Answer, GetCurrentThreadId(), true, entry);
            if (entry.Kind != kLineInfo || entry.UnitName != "ModuleProbe.cpp" ||
                entry.ProcedureName != "ProbeAnswer" || entry.Line != line || !entry.Module ||
                entry.Module->Handle != probes[k].Module.Get())
                fail("module " + std::to_string(k) + " resolved to \"" + entry.UnitName + "\" \"" +
                     entry.ProcedureName + "\" line " + std::to_string(entry.Line));
            else
                ++resolved;
            if (t == 0 && n % 25 == 0)
                ClearModuleList(); // records are made again while others hold theirs
            if (n % 10 == t % 10) {
                TAssembled& routine = *routines[static_cast<size_t>(t)];
                try {
                    trampolines[t] = reinterpret_cast<TIntRoutine>(
                        HookProcedure(routine.At(), kReplacements[static_cast<size_t>(t)], "mine"));
                    if (routine(5) != 1012)
                        fail("the hooked routine gave " + std::to_string(routine(5)));
                    if (!UnhookProcedure(routine.At()) || routine(5) != 12 || !routine.Unchanged())
                        fail("the unhooked routine is not the original");
                    ++hooked;
                } catch (const std::exception& e) {
                    fail(std::string("hooking raised: ") + e.what());
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(work, t);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    for (const std::string& what : firstWrong)
        EXPECT_EQ(what, "");
    EXPECT_EQ(resolved.load(), kThreads * 300);
    EXPECT_EQ(hooked.load(), kThreads * 30);
}

TEST_F(Threads, ARoutineIsHookedAndUnhookedThousandsOfTimesWhileThreadsRunIt) {
    TAssembled routine(kPlusSeven);
    std::atomic<long long> calls{0}, wrong{0};
    const int patched = HookAndUnhookWhile(routine, [&](std::atomic<bool>& stop) {
        while (!stop) {
            const int result = routine(5);
            if (result != 12 && result != 1012)
                ++wrong;
            if (++calls % 64 == 0)
                SwitchToThread(); // the patching thread gets its turn on two cores too
        }
    });
    EXPECT_EQ(patched, 1000);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(calls.load(), 0);
    EXPECT_TRUE(routine.Unchanged());
    EXPECT_EQ(routine(5), 12);
}

namespace {

using TSpinRoutine = int(__fastcall*)(volatile char* flag);

// Spins while *flag is set, then returns 42; the loop lies inside the 6 bytes a
// hook covers, so a thread is sure to be stopped in them:
// nop; again: cmp byte [ecx], 0; jne again; mov eax, 42; ret
const std::vector<uint8_t> kSpinner = {0x90, 0x80, 0x39, 0x00, 0x75, 0xFB, 0xB8, 42, 0, 0, 0, 0xC3};

int __fastcall SpinReplacement(volatile char*) {
    return 1042;
}

} // namespace

TEST_F(Threads, AThreadInsideThePatchedBytesGoesOnInTheTrampolineEvenAfterTheUnhook) {
    TAssembled spinner(kSpinner);
    const auto spin = reinterpret_cast<TSpinRoutine>(spinner.At());
    volatile char flag = 1;
    std::atomic<int> result{0};
    std::thread inside([&] { result = spin(&flag); });
    Sleep(100); // it is in the loop now
    ASSERT_NE(HookProcedure(spinner.At(), reinterpret_cast<void*>(&SpinReplacement), "spinner"),
              nullptr);
    volatile char clear = 0;
    EXPECT_EQ(spin(&clear), 1042) << "new calls reach the replacement";
    // The spinning thread was moved into the trampoline; the trampoline stays
    // after the unhook, so it finishes there.
    ASSERT_TRUE(UnhookProcedure(spinner.At()));
    EXPECT_TRUE(spinner.Unchanged());
    flag = 0;
    inside.join();
    EXPECT_EQ(result.load(), 42);
    EXPECT_EQ(spin(&clear), 42);
}

TEST_F(Threads, HookingWhileOtherThreadsAllocateNeverStopsTheProcess) {
    // Threads that hold the heap now and then: the engine must not allocate or
    // free while it holds them, or it waits for a heap lock a stopped thread has.
    TAssembled routine(kPlusSeven);
    const int patched = HookAndUnhookWhile(routine, [](std::atomic<bool>& stop) {
        std::vector<std::unique_ptr<char[]>> blocks(16);
        for (size_t n = 0; !stop; ++n)
            blocks[n % blocks.size()] = std::make_unique<char[]>(20000 + n % 4096);
    });
    EXPECT_EQ(patched, 1000);
    EXPECT_TRUE(routine.Unchanged());
}

TEST_F(Threads, HookingWhileThreadsStartAndEndNeverStopsTheProcess) {
    // Threads that end while the engine holds the others: a thread on its way
    // out never reaches the point where it could be stopped.
    TAssembled routine(kPlusSeven);
    const int patched = HookAndUnhookWhile(routine, [](std::atomic<bool>& stop) {
        while (!stop)
            std::thread([] {}).join();
    });
    EXPECT_EQ(patched, 1000);
    EXPECT_TRUE(routine.Unchanged());
}
