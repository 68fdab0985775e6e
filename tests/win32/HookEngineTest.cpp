// The hooking engine on routines assembled into executable memory, on compiled
// functions, on a test library's imports and on C++ virtual method tables.
#include "report/content/DebugInfo.h"
#include "framework/Forms.h"
#include "report/intercept/HookEngine.h"
#include "report/intercept/InternalErrorLog.h"
#include "framework/WinHandles.h"

#include "tests/win32/AssembledRoutine.h"
#include "tests/win32/TestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The engine runs for each test and is shut down after it, undoing what is left.
class HookEngine : public ::testing::Test {
protected:
    // Every test starts on a running engine. Tests that shut it down start it again before
    // returning, so TearDown's finalization finds it running.
    void SetUp() override { HookEngineInitialization(); }
    void TearDown() override { HookEngineFinalization(); }
};

using TIntRoutine = int (*)(int);
TIntRoutine original = nullptr; // the trampoline the replacements call

// The replacement for every code hook. It calls whatever trampoline is in original and adds 1000,
// so a hooked call returns the unhooked result plus 1000.
int PlusThousand(int x) {
    return original(x) + 1000;
}

// noinline and noipa keep calls going through this function's entry, so a patch at its first bytes
// is seen by CallsCompiled. Compiled(6) sums i*6 for i from 0 to 5, which gives 90.
__attribute__((noinline, noipa)) int Compiled(int a) {
    int sum = 0;
    for (int i = 0; i < a; ++i)
        sum += i * a;
    return sum;
}

// Calls Compiled as an outside caller would: 91 unhooked, and 1091 while hooked.
__attribute__((noinline, noipa)) int CallsCompiled(int a) {
    return Compiled(a) + 1;
}

} // namespace

TEST_F(HookEngine, AssembledRoutinesBehaveThroughTheirTrampolines) {
    struct {
        const char* what;
        std::vector<uint8_t> code;
        int argument, result;
    } const cases[] = {
        // push ebp; mov ebp, esp; mov eax, [ebp+8]; add eax, 7; pop ebp; ret
        {"a prologue of six bytes",
         {0x55, 0x89, 0xE5, 0x8B, 0x45, 0x08, 0x83, 0xC0, 0x07, 0x5D, 0xC3},
         5,
         12},
        // mov ecx, [esp+4]; jecxz +6 (out of the copy); mov eax, 1; ret; mov eax, 2; ret
        {"a short jump out of the copy, taken",
         {0x8B, 0x4C, 0x24, 0x04, 0xE3, 0x06, 0xB8, 1, 0, 0, 0, 0xC3, 0xB8, 2, 0, 0, 0, 0xC3},
         0,
         2},
        {"a short jump out of the copy, not taken",
         {0x8B, 0x4C, 0x24, 0x04, 0xE3, 0x06, 0xB8, 1, 0, 0, 0, 0xC3, 0xB8, 2, 0, 0, 0, 0xC3},
         3,
         1},
        // call +4 (to mov eax, 41; ret); add eax, 1; ret
        {"a relative call first",
         {0xE8, 0x04, 0, 0, 0, 0x83, 0xC0, 0x01, 0xC3, 0xB8, 41, 0, 0, 0, 0xC3},
         0,
         42},
    };
    // For each routine: call it unhooked, hook it, call through the patched start and through the
    // trampoline, hook again, then unhook twice. The first case, for example, returns 12 for 5,
    // then 1012 once hooked, and 12 through the trampoline.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TAssembled routine(c.code);
        auto call = reinterpret_cast<TIntRoutine>(routine.At());
        ASSERT_EQ(call(c.argument), c.result);
        original = reinterpret_cast<TIntRoutine>(
            HookProcedure(routine.At(), reinterpret_cast<void*>(&PlusThousand), c.what));
        ASSERT_NE(original, nullptr);
        EXPECT_EQ(routine.At()[0], 0xE9) << "a jump at the target";
        EXPECT_EQ(call(c.argument), c.result + 1000) << "callers reach the replacement";
        EXPECT_EQ(original(c.argument), c.result) << "the trampoline behaves like the original";
        // The bytes after the first hook, compared after the second hook to show that it patched
        // nothing more.
        std::vector<uint8_t> patched(routine.At(), routine.At() + c.code.size());
        EXPECT_EQ(HookProcedure(routine.At(), reinterpret_cast<void*>(&PlusThousand), c.what),
                  reinterpret_cast<void*>(original))
            << "hooked twice: the same trampoline";
        EXPECT_EQ(std::memcmp(patched.data(), routine.At(), patched.size()), 0)
            << "and no second patch";
        // Unhooking restores the routine's bytes. A second unhook finds no record and returns
        // false.
        EXPECT_TRUE(UnhookProcedure(routine.At()));
        EXPECT_TRUE(routine.Unchanged());
        EXPECT_EQ(call(c.argument), c.result);
        EXPECT_FALSE(UnhookProcedure(routine.At())) << "nothing left to remove";
    }
}

TEST_F(HookEngine, ACompiledFunctionIsRedirectedAndRestored) {
    // The first 16 bytes of Compiled are kept, to compare once the hook is removed.
    auto* target = reinterpret_cast<uint8_t*>(&Compiled);
    const std::vector<uint8_t> before(target, target + 16);
    const int expected = Compiled(6);
    original = reinterpret_cast<TIntRoutine>(HookProcedure(
        reinterpret_cast<void*>(&Compiled), reinterpret_cast<void*>(&PlusThousand), "Compiled"));
    EXPECT_EQ(CallsCompiled(6), expected + 1000 + 1);
    EXPECT_EQ(original(6), expected);
    ASSERT_TRUE(UnhookProcedure(reinterpret_cast<void*>(&Compiled)));
    EXPECT_EQ(std::memcmp(before.data(), target, before.size()), 0) << "every byte back";
    EXPECT_EQ(CallsCompiled(6), expected + 1);
}

TEST_F(HookEngine, ShutDownUndoesCodePatches) {
    TAssembled routine({0x55, 0x89, 0xE5, 0x8B, 0x45, 0x08, 0x83, 0xC0, 0x07, 0x5D, 0xC3});
    original = reinterpret_cast<TIntRoutine>(
        HookProcedure(routine.At(), reinterpret_cast<void*>(&PlusThousand), "assembled"));
    // Finalization with a hook still in place undoes it. Initialization then restarts the engine
    // for TearDown.
    HookEngineFinalization();
    EXPECT_TRUE(routine.Unchanged());
    HookEngineInitialization();
}

TEST_F(HookEngine, ErrorsNameTheProcedure) {
    try {
        // A null target raises EProcNull, and its message quotes the given name.
        HookProcedure(nullptr, reinterpret_cast<void*>(&PlusThousand), "Nothing");
        FAIL() << "a null target";
    } catch (const EProcNull& e) {
        EXPECT_STREQ(e.what(), "Cannot hook a null procedure (\"Nothing\").");
    }
    EXPECT_STREQ(
        ESharedArea("C:\\windows\\system\\x.dll").what(),
        "Cannot hook the module \"C:\\windows\\system\\x.dll\" located into the shared-area.");

    // A target whose first bytes cannot be written: no patch, and none recorded.
    // (a view of a mapping that allows no writing: its protection cannot be opened).
    TKernelHandle mapping(
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE_READ, 0, 4096, nullptr));
    ASSERT_TRUE(mapping);
    // The view is mapped for reading and execution only, from a mapping created with
    // PAGE_EXECUTE_READ, so the engine cannot make its first bytes writable. HookProcedure must
    // raise and record nothing, as the false unhook below shows.
    TMappedView view(MapViewOfFile(mapping.Get(), FILE_MAP_READ | FILE_MAP_EXECUTE, 0, 0, 0));
    ASSERT_TRUE(view);
    EXPECT_THROW(HookProcedure(view.Get(), reinterpret_cast<void*>(&PlusThousand), "zeros"),
                 EHookingError)
        << "00 00 decodes, so only the write can fail";
    EXPECT_FALSE(UnhookProcedure(view.Get()));

    HookEngineFinalization(); // not started: building the trampoline fails
    try {
        HookProcedure(reinterpret_cast<void*>(&Compiled), reinterpret_cast<void*>(&PlusThousand),
                      "Compiled");
        FAIL() << "the engine is not running";
    } catch (const EHookingError& e) {
        // With the engine stopped, the error names the procedure it was asked to hook.
        EXPECT_STREQ(e.what(), "Cannot hook the procedure \"Compiled\".");
    }
    HookEngineInitialization();
}

namespace {

// Replacement for an imported GetTickCount. Its fixed result tells a redirected call apart from a
// real tick count.
DWORD WINAPI FakeTicks() {
    return 4242;
}

// Replacement for ProbeAnswer. Its -1 differs from the real result of 48 for an argument of 1.
int FakeAnswer(int) {
    return -1;
}

bool handleExceptionReplaced = false;
// thiscall matches a member function's calling convention, so the TApplication pointer arrives as
// the first parameter when the hooked HandleException jumps here. It only records that it ran.
__attribute__((thiscall)) void ReplacedHandleException(TApplication*, TObject*) {
    handleExceptionReplaced = true;
}

} // namespace

TEST_F(HookEngine, ImportPatchesRedirectAndAreUndone) {
    TModuleHandle probe(LoadLibraryA((TestFolder() + "\\ModuleProbe.dll").c_str()));
    ASSERT_TRUE(probe);
    using TTicks = DWORD (*)();
    auto probeTicks = reinterpret_cast<TTicks>(
        reinterpret_cast<void*>(GetProcAddress(probe.Get(), "ProbeTicks")));
    ASSERT_NE(probeTicks, nullptr);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    void* ticks = reinterpret_cast<void*>(GetProcAddress(kernel, "GetTickCount"));

    void* exported = nullptr;
    // Only ModuleProbe.dll's import of GetTickCount is rewritten, so ProbeTicks then returns 4242.
    // exported receives kernel32's own address.
    ASSERT_TRUE(HookImport({"ModuleProbe.dll"}, "kernel32.dll", false, exported,
                           reinterpret_cast<void*>(&FakeTicks), "GetTickCount"));
    EXPECT_EQ(exported, ticks);
    EXPECT_EQ(probeTicks(), 4242u);
    EXPECT_NE(GetTickCount(), 4242u) << "only the library's imports";

    // A routine the library does not import: silent gives none, loud raises.
    void* beep = reinterpret_cast<void*>(GetProcAddress(kernel, "Beep"));
    // With the fifth argument true, a routine the library does not import gives nullptr. With it
    // false, EHookingError is raised with the name.
    EXPECT_EQ(PatchImports(probe.Get(), "kernel32.dll", beep, false, true, "kernel32.Beep",
                           reinterpret_cast<void*>(&FakeTicks)),
              nullptr);
    try {
        PatchImports(probe.Get(), "kernel32.dll", beep, false, false, "kernel32.Beep",
                     reinterpret_cast<void*>(&FakeTicks));
        FAIL() << "nothing to patch";
    } catch (const EHookingError& e) {
        EXPECT_STREQ(e.what(), "Cannot hook the procedure \"kernel32.Beep\".");
    }
    // A null routine to look for raises EProcNull.
    EXPECT_THROW(PatchImports(probe.Get(), "kernel32.dll", nullptr, false, true, "none",
                              reinterpret_cast<void*>(&FakeTicks)),
                 EProcNull);
    HookEngineFinalization();
    EXPECT_NE(probeTicks(), 4242u) << "shut-down puts the import back";
    HookEngineInitialization();
}

TEST_F(HookEngine, SymbolsAreHookedByTheirID) {
    // ID 0 resolves to TApplication's HandleException, as the call below shows by reaching the
    // replacement.
    void* handleException = FindSymbolByID(0);
    ASSERT_NE(handleException, nullptr);
    void* trampoline = HookSymbolByID(0, reinterpret_cast<void*>(&ReplacedHandleException));
    ASSERT_NE(trampoline, nullptr);
    Application->HandleException(nullptr);
    EXPECT_TRUE(handleExceptionReplaced);
    EXPECT_TRUE(UnhookProcedure(handleException));
    EXPECT_EQ(HookSymbolByID(7, reinterpret_cast<void*>(&FakeAnswer)), nullptr)
        << "an ID the table lacks";

    // The variant that falls back to a library's export.
    TModuleHandle probe(LoadLibraryA((TestFolder() + "\\ModuleProbe.dll").c_str()));
    ASSERT_TRUE(probe);
    auto answer = reinterpret_cast<TIntRoutine>(
        reinterpret_cast<void*>(GetProcAddress(probe.Get(), "ProbeAnswer")));
    // With a null replacement the fallback export's address is returned and nothing is patched, so
    // answer(1) stays 48.
    EXPECT_EQ(HookSymbolByID(7, "ModuleProbe.dll", "ProbeAnswer", nullptr),
              reinterpret_cast<void*>(answer))
        << "without a replacement, only the address";
    EXPECT_EQ(answer(1), 48);
    // With a replacement the export is hooked, and answer(1) returns FakeAnswer's -1 until it is
    // unhooked.
    ASSERT_NE(
        HookSymbolByID(7, "ModuleProbe.dll", "ProbeAnswer", reinterpret_cast<void*>(&FakeAnswer)),
        nullptr);
    EXPECT_EQ(answer(1), -1);
    EXPECT_TRUE(UnhookProcedure(reinterpret_cast<void*>(answer)));
    EXPECT_EQ(answer(1), 48);
}

// Outside an anonymous namespace: other units could derive from these, so the
// compiler cannot call the method directly instead of through its slot.
class TCounter {
public:
    virtual int Value() const { return 1; }
    virtual ~TCounter() = default;
};

class TOther {
public:
    virtual int Value() const { return 99; }
    virtual ~TOther() = default;
};

namespace {

// noinline and noipa force the call through the object's virtual table slot, so a replaced slot
// changes the result.
__attribute__((noinline, noipa)) int ValueOf(const TCounter* counter) {
    return counter->Value();
}

// Reads the object's first pointer, which under the GCC ABI is its virtual table. Slot 0 there
// holds Value, the first virtual method declared.
void** VTableOf(const void* object) {
    return *static_cast<void** const*>(object);
}

} // namespace

TEST_F(HookEngine, VirtualMethodSlotsAreReplacedAndRestored) {
    TCounter counter;
    TOther other;
    void** vtable = VTableOf(&counter);
    void* otherValue = VTableOf(&other)[0];
    void* previous = vtable[0];
    // HookVirtualMethod returns the slot's previous value, TCounter::Value, and writes TOther's
    // Value in its place, so ValueOf gives 99.
    EXPECT_EQ(HookVirtualMethod(vtable, 0, otherValue), previous);
    EXPECT_EQ(ValueOf(&counter), 99);
    EXPECT_EQ(HookVirtualMethod(vtable, 0, otherValue), previous)
        << "hooked twice: the method saved the first time";
    // Restore puts the saved value back once. A second restore finds nothing saved.
    EXPECT_TRUE(RestoreVirtualMethod(vtable, 0));
    EXPECT_EQ(vtable[0], previous);
    EXPECT_EQ(ValueOf(&counter), 1);
    EXPECT_FALSE(RestoreVirtualMethod(vtable, 0));

    // Shut-down restores every slot still replaced.
    HookVirtualMethod(vtable, 0, otherValue);
    // Finalization restores the slot that is still replaced. With the engine stopped there is no
    // list to record in, so a hook returns nullptr.
    HookEngineFinalization();
    EXPECT_EQ(ValueOf(&counter), 1);
    EXPECT_EQ(HookVirtualMethod(vtable, 0, otherValue), nullptr) << "no list before start-up";
    HookEngineInitialization();
}

TEST_F(HookEngine, WhatCannotBePatchedSafelyIsRefused) {
    // A routine that returns inside the jump's 5 bytes, with another routine
    // right behind it: the jump would overwrite that one's start.
    TAssembled shortRoutine({0x31, 0xC0, 0xC3, 0x55, 0x89, 0xE5, 0x5D, 0xC3});
    // Refused with EHookingError; the bytes and the engine's records stay as they were.
    EXPECT_THROW(HookProcedure(shortRoutine.At(), reinterpret_cast<void*>(&PlusThousand), "short"),
                 EHookingError);
    EXPECT_TRUE(shortRoutine.Unchanged());
    EXPECT_FALSE(UnhookProcedure(shortRoutine.At())) << "nothing was recorded";
    // The same routine followed by padding is fine.
    TAssembled padded({0x31, 0xC0, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC});
    // With padding after the return the jump fits. A result of 1000 from PlusThousand shows the
    // routine returns 0 for 0.
    original = reinterpret_cast<TIntRoutine>(
        HookProcedure(padded.At(), reinterpret_cast<void*>(&PlusThousand), "padded"));
    EXPECT_EQ(reinterpret_cast<TIntRoutine>(padded.At())(0), 1000);
    EXPECT_TRUE(UnhookProcedure(padded.At()));

    // A null replacement in an import table would crash the module's next call.
    TModuleHandle probe(LoadLibraryA((TestFolder() + "\\ModuleProbe.dll").c_str()));
    ASSERT_TRUE(probe);
    void* ticks =
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount"));
    // A null replacement raises EProcNull before the table is written. ProbeTicks still returns a
    // real, nonzero count.
    EXPECT_THROW(
        PatchImports(probe.Get(), "kernel32.dll", ticks, false, true, "kernel32.Ticks", nullptr),
        EProcNull);
    using TTicks = DWORD (*)();
    auto probeTicks = reinterpret_cast<TTicks>(
        reinterpret_cast<void*>(GetProcAddress(probe.Get(), "ProbeTicks")));
    EXPECT_NE(probeTicks(), 0u) << "the import is untouched";

    // A slot that cannot be read is neither read nor written.
    TVirtualMemory hidden(4096, PAGE_NOACCESS);
    ASSERT_TRUE(hidden);
    // An unreadable slot gives nullptr instead of a fault.
    EXPECT_EQ(HookVirtualMethod(reinterpret_cast<void**>(hidden.Get()), 0,
                                reinterpret_cast<void*>(&PlusThousand)),
              nullptr);
}

TEST_F(HookEngine, ShutDownRestoresWhatItCanAndNeverRaises) {
    // Restored last, after two patches whose module is gone by then.
    TAssembled routine({0x55, 0x89, 0xE5, 0x8B, 0x45, 0x08, 0x83, 0xC0, 0x07, 0x5D, 0xC3});
    // Hooked first, so it is undone last during finalization.
    original = reinterpret_cast<TIntRoutine>(
        HookProcedure(routine.At(), reinterpret_cast<void*>(&PlusThousand), "assembled"));
    {
        TModuleHandle probe(LoadLibraryA((TestFolder() + "\\ModuleProbe.dll").c_str()));
        ASSERT_TRUE(probe);
        void* answer = reinterpret_cast<void*>(GetProcAddress(probe.Get(), "ProbeAnswer"));
        void* ticks = reinterpret_cast<void*>(GetProcAddress(probe.Get(), "ProbeTicks"));
        // Both this patch and the slot below lie in ModuleProbe.dll's memory, which is unloaded at
        // the end of this block, before finalization runs.
        ASSERT_NE(HookProcedure(ticks, reinterpret_cast<void*>(&FakeTicks), "ProbeTicks"), nullptr);
        // Any pointer-sized place inside the module serves as a slot.
        ASSERT_NE(
            HookVirtualMethod(static_cast<void**>(answer), 0, reinterpret_cast<void*>(&FakeAnswer)),
            nullptr);
    } // the module is unloaded here
    // Clears the last warning, so the warning checked below can only come from this finalization.
    ClearWarning();
    // Finalization meets the two patches inside the unloaded module. It must not raise, must still
    // restore the routine, and must leave a warning naming HookEngine.Done.
    EXPECT_NO_THROW(HookEngineFinalization());
    EXPECT_TRUE(routine.Unchanged()) << "the others were still undone";
    EXPECT_NE(LastWarningMessage().find("HookEngine.Done"), std::string::npos)
        << LastWarningMessage();
    HookEngineInitialization();
}

namespace {

// A second import replacement, so its 4343 tells the second patch from the first.
DWORD WINAPI OtherFakeTicks() {
    return 4343;
}

} // namespace

TEST_F(HookEngine, APlacePatchedTwiceGetsItsFirstValueBack) {
    TCounter counter;
    TOther other;
    void** vtable = VTableOf(&counter);
    // This local original shadows the namespace-level trampoline pointer for the rest of the test.
    void* const original = vtable[0];
    void* const otherValue = VTableOf(&other)[0];
    ASSERT_EQ(HookVirtualMethod(vtable, 0, otherValue), original);
    // The second hook returns TOther's Value, which the first hook wrote. The value to restore
    // stays TCounter's Value.
    ASSERT_EQ(HookVirtualMethod(vtable, 0, VTableOf(&other)[1]), otherValue) << "a second patch";

    TModuleHandle probe(LoadLibraryA((TestFolder() + "\\ModuleProbe.dll").c_str()));
    ASSERT_TRUE(probe);
    using TTicks = DWORD (*)();
    auto probeTicks = reinterpret_cast<TTicks>(
        reinterpret_cast<void*>(GetProcAddress(probe.Get(), "ProbeTicks")));
    void* exported = nullptr;
    ASSERT_TRUE(HookImport({"ModuleProbe.dll"}, "kernel32.dll", false, exported,
                           reinterpret_cast<void*>(&FakeTicks), "GetTickCount"));
    // Searching for FakeTicks finds the slot the first import patch wrote and puts OtherFakeTicks
    // there, so ProbeTicks returns 4343.
    ASSERT_NE(PatchImports(probe.Get(), "kernel32.dll", reinterpret_cast<void*>(&FakeTicks), false,
                           false, "again", reinterpret_cast<void*>(&OtherFakeTicks)),
              nullptr);
    ASSERT_EQ(probeTicks(), 4343u);

    // Finalization puts back the first saved value of each place, not the value a later patch
    // overwrote.
    HookEngineFinalization();
    EXPECT_EQ(vtable[0], original) << "the slot holds the class's own method again";
    EXPECT_EQ(ValueOf(&counter), 1);
    const DWORD ticks = probeTicks();
    EXPECT_TRUE(ticks != 4242u && ticks != 4343u) << "the import is kernel32's again";
    HookEngineInitialization();
}
