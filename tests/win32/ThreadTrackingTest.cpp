// The runtime's threads (start, synchronised calls, safecall) and the library's
// thread hooks on this program's own imports, with a counting exception manager.
#include "framework/Runtime.h"
#include "framework/Threads.h"
#include "report/content/CallStack.h"
#include "report/content/MemoryAccess.h"
#include "report/intercept/CatchingFrames.h"
#include "report/intercept/HookEngine.h"
#include "report/intercept/LibraryState.h"
#include "report/intercept/ThreadList.h"
#include "report/intercept/ThreadTracking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <typeinfo>

namespace {

// Runs body in a thread of the runtime and waits for it.
class TBodyThread : public TThread {
public:
    // The body may be null; Execute then only counts and sets the return value. createSuspended is
    // passed straight to TThread, so a true value leaves the thread waiting for Start.
    explicit TBodyThread(std::function<void()> body, bool createSuspended = false)
        : TThread(createSuspended), body_(std::move(body)) {}
    // Execute uses body_: the thread ends before it goes.
    ~TBodyThread() override {
        // Terminate comes first, and WaitFor runs only on a started thread: the first test shows
        // that WaitFor throws on a thread made suspended and never started.
        Terminate();
        if (Started())
            WaitFor();
    }
    // Atomic because Execute raises it in the worker thread while the test thread reads it.
    std::atomic<int> Executed{0};

protected:
    // The count and ReturnValue are set before the body runs. A body that throws still leaves
    // Executed at 1, and a normal end makes WaitFor return 42.
    void Execute() override {
        ++Executed;
        ReturnValue = 42;
        if (body_)
            body_();
    }

private:
    std::function<void()> body_;
};

// The same, of the library's own.
class TOwnThread : public TLibraryThread {
public:
    // The body is called unchecked in Execute, so it must not be empty.
    explicit TOwnThread(std::function<void()> body) : body_(std::move(body)) {}
    // Unlike TBodyThread, it waits unconditionally, so an object of this class must have been
    // started.
    ~TOwnThread() override {
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override { body_(); }

private:
    std::function<void()> body_;
};

// Rethrowing the stored exception is the way to reach its what(). Anything not derived from
// std::exception gives "?".
std::string MessageOf(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "?";
    }
}

// Reads the object's first pointer-sized word as its table of virtual methods. It depends on that
// pointer lying at offset 0 of a TThread.
void** VTableOf(TThread* thread) {
    return *reinterpret_cast<void***>(thread);
}

} // namespace

TEST(RuntimeThreads, AThreadRunsOnceBuiltAndOnlyWhenStarted) {
    auto started = TThread::New<TBodyThread>(nullptr);
    // 42 is the ReturnValue set by Execute, handed back by WaitFor.
    EXPECT_EQ(started->WaitFor(), 42u);
    EXPECT_EQ(started->Executed.load(), 1);

    auto waiting = TThread::New<TBodyThread>(nullptr, true);
    // Gives a wrongly started thread time to run Execute before the count is checked.
    Sleep(50);
    EXPECT_EQ(waiting->Executed.load(), 0) << "made with createSuspended";
    EXPECT_THROW(waiting->WaitFor(), Exception) << "it would wait for ever";
    waiting->Start();
    EXPECT_EQ(waiting->WaitFor(), 42u);
    EXPECT_EQ(waiting->Executed.load(), 1);
    // The runtime's thread wrapper and its thread procedure must both be classified as thread
    // guards.
    EXPECT_EQ(GuardRoutineKind(RuntimeThreadRoutines().ThreadWrapper), TGuardKind::Thread);
    EXPECT_EQ(GuardRoutineKind(RuntimeThreadRoutines().ThreadProcedure), TGuardKind::Thread);
}

TEST(RuntimeThreads, TheExecuteSlotCallsExecuteAndANeverStartedThreadEndsWithoutIt) {
    std::atomic<int> calls{0};
    DWORD thread = 0;
    {
        TBodyThread never([&] { ++calls; }, true);
        // The system thread already exists while the object waits for Start, so its id is nonzero.
        thread = never.ThreadID();
        using TMethod = void(__attribute__((thiscall))*)(TThread*);
        // Calls Execute through its table slot with the thiscall convention, on the test thread.
        // This raises Executed without the thread ever starting.
        reinterpret_cast<TMethod>(VTableOf(&never)[RuntimeThreadRoutines().ExecuteSlot])(&never);
        EXPECT_EQ(never.Executed.load(), 1);
        // Destroyed unstarted: the thread is let go and ends without Execute.
    }
    // Still 1 after destruction, so ending the unstarted thread did not run Execute a second time.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_NE(thread, 0u);
}

TEST(RuntimeThreads, AnExceptionEscapingExecuteIsTheFatalException) {
    auto failing = TThread::New<TBodyThread>([] { throw EConvertError("not a number"); });
    // WaitFor does not rethrow. The escaped EConvertError is kept only as FatalException.
    failing->WaitFor();
    ASSERT_TRUE(failing->FatalException());
    EXPECT_EQ(MessageOf(failing->FatalException()), "not a number");
}

namespace {

// Counts calls to the last-chance procedure, which the BeginThread test installs in place of the
// current one.
std::atomic<int> lastChances{0};
void CountLastChance(const char*, std::exception_ptr) {
    ++lastChances;
}

} // namespace

// Exit codes follow each case: 7 + 1 gives 8, and an escaping exception gives 0xFFFFFFFF. An
// ordinary Exception reaches the last chance once, while EAbort ends the thread with the same code
// but silently.
TEST(RuntimeThreads, BeginThreadGivesTheResultAndAnEscapingExceptionToTheLastChance) {
    struct {
        const char* what;
        TThreadFunc func;
        DWORD exitCode;
        int lastChances;
    } const cases[] = {
        {"a result", [](void* p) { return *static_cast<int*>(p) + 1; }, 8, 0},
        {"an exception", [](void*) -> int { throw Exception("lost"); }, 0xFFFFFFFF, 1},
        {"the silent exception", [](void*) -> int { throw EAbort(); }, 0xFFFFFFFF, 0},
    };
    // The previous procedure is saved and restored, so later tests see the usual last-chance
    // handling.
    const TLastChanceProc before = LastChanceProc();
    SetLastChanceProc(CountLastChance);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lastChances = 0;
        int seven = 7;
        DWORD id = 0;
        // TKernelHandle holds the handle returned by BeginThread; the id comes back through the
        // last argument.
        TKernelHandle thread(BeginThread(nullptr, 0, c.func, &seven, 0, &id));
        ASSERT_TRUE(thread);
        EXPECT_EQ(GetThreadId(thread.Get()), id);
        // The wait is needed because the exit code and the last-chance count are both final only
        // once the thread has ended.
        WaitForSingleObject(thread.Get(), INFINITE);
        DWORD code = 0;
        GetExitCodeThread(thread.Get(), &code);
        EXPECT_EQ(code, c.exitCode);
        EXPECT_EQ(lastChances.load(), c.lastChances);
    }
    SetLastChanceProc(before);
}

namespace {

// Inside a raise: where will it be caught, as the library's raise hook asks.
TCatchSearch SearchFromHere() {
    // The search is given the runtime's safecall wrapper and capture point so that
    // FindCatchingFrame can recognise their frames. It then reports which kind of raise is under
    // way and where the catching function starts.
    TCatchSearchOptions options;
    options.Routines.SafecallWrapper = RuntimeThreadRoutines().SafecallWrapper;
    options.Routines.CapturePoint = RuntimeThreadRoutines().CapturePoint;
    options.ReadableRegion = ReadableRegion;
    return FindCatchingFrame(typeid(Exception), nullptr, options);
}

} // namespace

TEST(RuntimeThreads, SynchronizeRunsInTheMainThreadAndRaisesItsExceptionInTheCaller) {
    DWORD ranIn = 0;
    TCatchSearch search;
    std::string caught;
    auto worker = TThread::New<TBodyThread>([&] {
        try {
            TThread::Synchronize([&] {
                ranIn = GetCurrentThreadId();
                // The search is taken inside the raise in the main thread, before the exception
                // travels back to the worker.
                search = SearchFromHere();
                throw Exception("from the main thread");
            });
        } catch (const Exception& e) {
            caught = e.what();
        }
    });
    worker->WaitFor(); // runs the queued call meanwhile
    // Matching the test thread's id shows that the queued call ran in the thread that waited, not
    // in the worker.
    EXPECT_EQ(ranIn, GetCurrentThreadId());
    EXPECT_EQ(caught, "from the main thread");
    EXPECT_EQ(search.RaiseKind, TRaiseKind::Synchronized);
    // The frame that catches a synchronised raise starts at the runtime's capture point.
    EXPECT_EQ(search.FunctionStart, RuntimeThreadRoutines().CapturePoint);

    // From the main thread itself the call simply runs.
    EXPECT_THROW(TThread::Synchronize([] { throw EConvertError("direct"); }), EConvertError);
    // A false result means the direct call above ran at once and did not queue anything.
    EXPECT_FALSE(CheckSynchronize(0)) << "nothing left queued";
}

// Exceptions of either kind become E_UNEXPECTED. A thrown int has no message, so SafeCallCheck
// raises "Unknown exception" for it.
TEST(RuntimeThreads, SafeCallTurnsAnExceptionIntoAResultAndSafeCallCheckRaisesItsMessage) {
    struct {
        const char* what;
        void (*call)(void*);
        HRESULT result;
        const char* message; // null: SafeCallCheck raises nothing
    } const cases[] = {
        {"no exception", [](void* p) { *static_cast<int*>(p) = 1; }, S_OK, nullptr},
        {"an exception", [](void*) { throw Exception("bad input"); }, E_UNEXPECTED, "bad input"},
        {"any other type", [](void*) { throw 5; }, E_UNEXPECTED, "Unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int argument = 0;
        EXPECT_EQ(SafeCall(c.call, &argument), c.result);
        // Only the case with no exception writes 1 into the argument, and SafeCallCheck passes
        // S_OK without raising.
        if (!c.message) {
            EXPECT_NO_THROW(SafeCallCheck(c.result));
            EXPECT_EQ(argument, 1);
            continue;
        }
        try {
            SafeCallCheck(c.result);
            ADD_FAILURE() << "no exception";
        } catch (const ESafecallException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The message is taken once: a later failure of elsewhere gets its own.
    try {
        // No message is pending here, so the text is built from the HRESULT itself, E_FAIL in hex.
        SafeCallCheck(E_FAIL);
        ADD_FAILURE() << "no exception";
    } catch (const ESafecallException& e) {
        EXPECT_STREQ(e.what(), "Safecall error 0x80004005");
    }

    TCatchSearch search;
    SafeCall(
        [](void* s) {
            *static_cast<TCatchSearch*>(s) = SearchFromHere();
            throw Exception("x");
        },
        &search);
    // A raise inside SafeCall is classified as a safecall raise.
    EXPECT_EQ(search.RaiseKind, TRaiseKind::Safecall);
}

namespace {

struct TReport {
    std::string Message;
    void* Address;
    THandlerKind Kind;
    DWORD Thread;
};
// The count is atomic. lastReport is a plain struct, read only after ExitCodeOf has waited for the
// reporting thread to end.
std::atomic<int> reports{0};
TReport lastReport;

bool CountingManager(const TExceptionObject* exception, void* address, THandlerKind kind, HMODULE) {
    // Records the calling thread's id, so the tests can check that the report was made in the
    // failing thread itself.
    lastReport = {exception->Message(), address, kind, GetCurrentThreadId()};
    ++reports;
    return true;
}

// The library as its start-up leaves it: the engine, the list with this thread
// as the main one, the hooks; exceptions go to a counting manager.
class ThreadTracking : public ::testing::Test {
protected:
    // Order: first the hook engine, then the list with this thread as the main one, then the
    // manager, and the hooks last. The ASSERT comes after every other step, so TearDown always has
    // each of them to undo in reverse.
    void SetUp() override {
        reports = 0;
        lastReport = {};
        HookEngineInitialization();
        StartThreadList(GetCurrentThreadId(), CurrentStackTop());
        // exchange hands back the previous manager, which TearDown puts back.
        managerBefore_ = VantorLogState().ExceptionManager.exchange(CountingManager);
        ASSERT_TRUE(InstallThreadHooks());
    }
    void TearDown() override {
        RemoveThreadHooks();
        VantorLogState().ExceptionManager = managerBefore_;
        StopThreadList();
        HookEngineFinalization();
    }

    // Searches a copy taken by Snapshot. It gives false when no list is open, as after
    // StopThreadList.
    static bool EntryOf(DWORD id, TVantorThreadEntry& entry) {
        TVantorThreadsList* list = OpenThreadList();
        if (!list)
            return false;
        for (const TVantorThreadEntry& e : list->Snapshot())
            if (e.ThreadID == id) {
                entry = e;
                return true;
            }
        return false;
    }
    static bool Listed(DWORD id) {
        TVantorThreadEntry entry;
        return EntryOf(id, entry);
    }
    // Waits without limit, so the exit code it reads is the final one rather than a still-active
    // status.
    static DWORD ExitCodeOf(HANDLE thread) {
        WaitForSingleObject(thread, INFINITE);
        DWORD code = 0;
        GetExitCodeThread(thread, &code);
        return code;
    }

private:
    TExceptionManagerProc managerBefore_ = nullptr;
};

// The exit code 3 lets tests tell that this routine ran to its end.
DWORD WINAPI SetFlag(void* flag) {
    *static_cast<std::atomic<int>*>(flag) = 1;
    return 3;
}

// Filled in by the new thread itself, then read by the test after the thread has ended.
struct TSelfCheck {
    bool EntryFound = false;
    TVantorThreadEntry Entry;
    uint32_t StackTop = 0;
};

// Runs as the thread's routine, so finding the entry here proves it was listed before the
// routine's first instruction. StackTop is read for comparison with the one recorded in the entry.
DWORD WINAPI CheckOwnEntry(void* parameter) {
    auto* check = static_cast<TSelfCheck*>(parameter);
    check->StackTop = CurrentStackTop();
    if (TVantorThreadsList* list = OpenThreadList())
        for (const TVantorThreadEntry& e : list->Snapshot())
            if (e.ThreadID == GetCurrentThreadId()) {
                check->Entry = e;
                check->EntryFound = true;
            }
    return 1;
}

// Keeps its thread alive and listed until the event is set.
DWORD WINAPI WaitForEvent(void* event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

} // namespace

TEST_F(ThreadTracking, ASuspendedThreadWaitsForItsResumerWhoseStackItKeeps) {
    std::atomic<int> flag{0};
    DWORD id = 0;
    TKernelHandle thread(CreateThread(nullptr, 0, SetFlag, &flag, CREATE_SUSPENDED, &id));
    ASSERT_TRUE(thread);
    Sleep(50);
    EXPECT_EQ(flag.load(), 0);
    TVantorThreadEntry entry;
    ASSERT_TRUE(EntryOf(id, entry));
    // A suspended thread has no creator yet; the creator is recorded at its first resume.
    EXPECT_EQ(entry.CreatorThreadID, 0u) << "not started yet";
    EXPECT_EQ(entry.StartAddress, &SetFlag);
    EXPECT_EQ(entry.Parameter, &flag);

    DWORD resumer = 0;
    std::thread([&] {
        // Volatile values on the resumer's stack, which must turn up in the stack copy taken when
        // it resumes the thread.
        volatile uint32_t marker[4] = {0x5EC0DE01, 0x5EC0DE02, 0x5EC0DE03, 0x5EC0DE04};
        resumer = GetCurrentThreadId();
        ResumeThread(thread.Get());
        // Touching the array after the call keeps it on the stack across ResumeThread.
        marker[0] = marker[0] + 0; // alive across the call
    }).join();
    EXPECT_EQ(ExitCodeOf(thread.Get()), 3u);
    EXPECT_EQ(flag.load(), 1);

    ASSERT_TRUE(EntryOf(id, entry));
    EXPECT_EQ(entry.CreatorThreadID, resumer);
    ASSERT_TRUE(entry.CreationStack);
    const std::vector<uint8_t>& stack = *entry.CreationStack;
    EXPECT_GT(stack.size(), 16u);
    // The copy is bounded by kMaxStackScan bytes, and must hold more than the 16 bytes of the
    // marker.
    EXPECT_LE(stack.size(), kMaxStackScan);
    const uint32_t marker[4] = {0x5EC0DE01, 0x5EC0DE02, 0x5EC0DE03, 0x5EC0DE04};
    const auto* bytes = reinterpret_cast<const uint8_t*>(marker);
    EXPECT_NE(std::search(stack.begin(), stack.end(), bytes, bytes + sizeof marker), stack.end())
        << "the resumer's locals lie in the copy";

    // A later resume by another thread leaves the creator as it was.
    ResumeThread(thread.Get());
    ASSERT_TRUE(EntryOf(id, entry));
    EXPECT_EQ(entry.CreatorThreadID, resumer);
}

TEST_F(ThreadTracking, AThreadHasItsEntryBeforeItsFirstInstructionAndItsOwnHandle) {
    struct {
        const char* what;
        DWORD flags;
        bool idWanted;
    } const cases[] = {
        {"no flags", 0, true},
        {"a stack reservation", STACK_SIZE_PARAM_IS_A_RESERVATION, true},
        {"no id wanted", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TSelfCheck check;
        DWORD id = 0;
        // 1 << 16 is 65536 bytes; with STACK_SIZE_PARAM_IS_A_RESERVATION it is read as a
        // reservation, not a commit size.
        HANDLE thread = CreateThread(nullptr, 1 << 16, CheckOwnEntry, &check, c.flags,
                                     c.idWanted ? &id : nullptr);
        ASSERT_NE(thread, nullptr);
        const DWORD threadId = GetThreadId(thread);
        if (c.idWanted) {
            EXPECT_EQ(id, threadId);
        }
        EXPECT_EQ(ExitCodeOf(thread), 1u);
        ASSERT_TRUE(check.EntryFound);
        EXPECT_EQ(check.Entry.ThreadID, threadId);
        EXPECT_EQ(check.Entry.StartAddress, &CheckOwnEntry);
        EXPECT_EQ(check.Entry.Parameter, &check);
        EXPECT_EQ(check.Entry.StackTop, check.StackTop);
        EXPECT_EQ(check.Entry.CreatorThreadID, GetCurrentThreadId());
        // A plain thread's priority is left unread, and the entry shows kPriorityNotRead.
        EXPECT_EQ(check.Entry.Priority, kPriorityNotRead);
        EXPECT_FALSE(IsRuntimeThread(check.Entry));
        // The caller's handle goes; the entry's own still names the thread.
        CloseHandle(thread);
        TVantorThreadEntry entry;
        ASSERT_TRUE(EntryOf(threadId, entry));
        // The entry holds its own handle, which still names the thread after the caller's handle
        // is closed.
        EXPECT_EQ(GetThreadId(entry.ThreadHandle()), threadId);
    }
}

namespace {

DWORD WINAPI Throw(void* exception) {
    // Rethrows the case's exception so that it escapes the thread routine.
    std::rethrow_exception(*static_cast<std::exception_ptr*>(exception));
}

} // namespace

TEST_F(ThreadTracking, AnExceptionEscapingAThreadReachesTheManagerOnce) {
    struct {
        const char* what;
        std::exception_ptr exception;
        int reports;
        void* address;
    } const cases[] = {
        {"an exception", std::make_exception_ptr(EConvertError("boom")), 1, nullptr},
        {"a fault", std::make_exception_ptr(EAccessViolation("av", 0xC0000005, 0x1234)), 1,
         reinterpret_cast<void*>(0x1234)},
        {"the debugger's thread naming",
         std::make_exception_ptr(EExternalException("name", 0x406D1388, 0x1234)), 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reports = 0;
        std::exception_ptr exception = c.exception;
        DWORD id = 0;
        TKernelHandle thread(CreateThread(nullptr, 0, Throw, &exception, 0, &id));
        ASSERT_TRUE(thread);
        // Every case ends with 0xFFFFFFFF, including the debugger's thread naming, which reaches
        // no report.
        EXPECT_EQ(ExitCodeOf(thread.Get()), 0xFFFFFFFFu);
        EXPECT_EQ(reports.load(), c.reports);
        if (c.reports) {
            EXPECT_EQ(lastReport.Message, MessageOf(c.exception));
            // Only the fault carries an address, 0x1234 from its construction; a plain exception
            // reports null.
            EXPECT_EQ(lastReport.Address, c.address);
            EXPECT_EQ(lastReport.Kind, THandlerKind::hkGeneric);
            EXPECT_EQ(lastReport.Thread, id);
        }
    }
}

TEST_F(ThreadTracking, AFunctionGivenToBeginThreadIsWrappedAndReported) {
    struct {
        const char* what;
        TThreadFunc func;
        DWORD exitCode;
        int reports;
    } const cases[] = {
        {"a result", [](void* p) { return *static_cast<int*>(p); }, 7, 0},
        {"an exception", [](void*) -> int { throw Exception("in a function"); }, 0xFFFFFFFF, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reports = 0;
        int seven = 7;
        DWORD id = 0;
        // Created suspended so that the entry can be checked before the function runs. A wrapped
        // function is recorded as RuntimeThreadFunc, with StartAddress left null.
        TKernelHandle thread(BeginThread(nullptr, 0, c.func, &seven, CREATE_SUSPENDED, &id));
        ASSERT_TRUE(thread);
        TVantorThreadEntry entry;
        ASSERT_TRUE(EntryOf(id, entry));
        EXPECT_EQ(entry.RuntimeThreadFunc, c.func);
        EXPECT_EQ(entry.Parameter, &seven);
        EXPECT_EQ(entry.StartAddress, nullptr);
        ResumeThread(thread.Get());
        EXPECT_EQ(ExitCodeOf(thread.Get()), c.exitCode);
        EXPECT_EQ(reports.load(), c.reports);
    }
}

TEST_F(ThreadTracking, AnExceptionEscapingExecuteReachesTheManagerOnceAndStaysTheFatalException) {
    // Two objects of one class: its slot is replaced once, and each entry still
    // knows the class's own Execute.
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        reports = 0;
        auto failing = TThread::New<TBodyThread>([] { throw EConvertError("in Execute"); }, true);
        failing->Start();
        failing->WaitFor();
        EXPECT_EQ(reports.load(), 1);
        EXPECT_EQ(lastReport.Message, "in Execute");
        EXPECT_EQ(lastReport.Thread, failing->ThreadID());
        ASSERT_TRUE(failing->FatalException());
        EXPECT_EQ(MessageOf(failing->FatalException()), "in Execute");
        EXPECT_EQ(failing->Executed.load(), 1);

        TVantorThreadEntry entry;
        ASSERT_TRUE(EntryOf(failing->ThreadID(), entry));
        // The entry links back to the TThread object, and its routine is the runtime's thread
        // procedure.
        EXPECT_EQ(entry.ThreadObject, failing.get());
        EXPECT_TRUE(IsRuntimeThread(entry));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(entry.RuntimeThreadFunc),
                  RuntimeThreadRoutines().ThreadProcedure);
        EXPECT_EQ(entry.CreatorThreadID, GetCurrentThreadId());
        EXPECT_NE(entry.StackTop, 0u);
        EXPECT_EQ(entry.ReplacedExecute,
                  SavedVirtualMethod(VTableOf(failing.get()), RuntimeThreadRoutines().ExecuteSlot));
        EXPECT_NE(entry.ReplacedExecute, nullptr);
    }
    // Once the hooks go, the class has its own Execute again.
    TBodyThread probe(nullptr, true);
    void** slot = VTableOf(&probe) + RuntimeThreadRoutines().ExecuteSlot;
    void* const replaced =
        SavedVirtualMethod(VTableOf(&probe), RuntimeThreadRoutines().ExecuteSlot);
    ASSERT_NE(replaced, nullptr);
    EXPECT_NE(*slot, replaced);
    RemoveThreadHooks();
    // RemoveThreadHooks writes the saved Execute back into the slot.
    EXPECT_EQ(*slot, replaced);
}

TEST_F(ThreadTracking, ThreadsOfTheLibrarysOwnClassesAreNeverTracked) {
    std::atomic<bool> listedInside{true};
    DWORD id = 0;
    std::exception_ptr fatal;
    {
        auto own = TThread::New<TOwnThread>([&] {
            // Checked from inside the thread, and from outside at the next step, so neither side
            // finds an entry.
            listedInside = Listed(GetCurrentThreadId());
            throw Exception("the library's own");
        });
        id = own->ThreadID();
        EXPECT_FALSE(Listed(id));
        own->WaitFor();
        fatal = own->FatalException();
    }
    EXPECT_FALSE(listedInside.load());
    EXPECT_FALSE(Listed(id));
    // The exception stays the thread's FatalException but is never reported to the manager.
    EXPECT_EQ(reports.load(), 0);
    EXPECT_EQ(MessageOf(fatal), "the library's own");
}

TEST_F(ThreadTracking, OnePruneRemovesEveryEndedThreadAlsoNextToEachOther) {
    std::atomic<int> flags[2] = {0, 0};
    TKernelHandle ended[2], running;
    DWORD endedIds[2] = {}, runningId = 0;
    // Every creation prunes: the threads that end start only when all exist.
    TKernelHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Created suspended, because each creation prunes ended threads. Otherwise the first could end
    // and be pruned while the others are still being made.
    for (int i = 0; i < 2; ++i)
        ended[i].Reset(
            CreateThread(nullptr, 0, SetFlag, &flags[i], CREATE_SUSPENDED, &endedIds[i]));
    running.Reset(CreateThread(nullptr, 0, WaitForEvent, release.Get(), 0, &runningId));
    ASSERT_TRUE(ended[0] && ended[1] && running && release);
    for (const TKernelHandle& thread : ended)
        ResumeThread(thread.Get());
    for (const TKernelHandle& thread : ended)
        ExitCodeOf(thread.Get());
    EXPECT_TRUE(Listed(endedIds[0]) && Listed(endedIds[1]));

    // A single prune must drop both ended threads, even when their entries lie next to each other,
    // and keep the running and main threads.
    OpenThreadList()->Prune();
    EXPECT_FALSE(Listed(endedIds[0]));
    EXPECT_FALSE(Listed(endedIds[1]));
    EXPECT_TRUE(Listed(runningId));
    EXPECT_TRUE(Listed(GetCurrentThreadId())) << "the main thread";
    // Lets the waiting thread end, so no thread outlives the test.
    SetEvent(release.Get());
    ExitCodeOf(running.Get());
}

namespace {

DWORD WINAPI EndsWithExitThread(void*) {
    // ExitThread does not return, so the routine has no return statement of its own.
    ExitThread(7);
}

} // namespace

TEST_F(ThreadTracking, ExitThreadRemovesTheEntry) {
    DWORD id = 0;
    TKernelHandle thread(
        CreateThread(nullptr, 0, EndsWithExitThread, nullptr, CREATE_SUSPENDED, &id));
    ASSERT_TRUE(thread);
    EXPECT_TRUE(Listed(id));
    ResumeThread(thread.Get());
    // 7 is the code passed to ExitThread. The entry is gone at once, with no prune in between.
    EXPECT_EQ(ExitCodeOf(thread.Get()), 7u);
    EXPECT_FALSE(Listed(id));
}

TEST_F(ThreadTracking, AThreadWhoseEntryIsGoneStillRunsItsRoutine) {
    std::atomic<int> flag{0};
    DWORD id = 0;
    TKernelHandle thread(CreateThread(nullptr, 0, SetFlag, &flag, CREATE_SUSPENDED, &id));
    ASSERT_TRUE(thread);
    // The entry made at creation goes with the list, yet the resumed thread must still run SetFlag
    // and give 3.
    StopThreadList(); // the library shuts down meanwhile
    ResumeThread(thread.Get());
    EXPECT_EQ(ExitCodeOf(thread.Get()), 3u);
    EXPECT_EQ(flag.load(), 1);

    // With the list closed, the hooks pass straight through.
    flag = 0;
    TKernelHandle plain(CreateThread(nullptr, 0, SetFlag, &flag, 0, &id));
    ASSERT_TRUE(plain);
    EXPECT_EQ(ExitCodeOf(plain.Get()), 3u);
    EXPECT_EQ(flag.load(), 1);
    // With the list stopped, creation lists nothing and OpenThreadList gives null.
    EXPECT_EQ(OpenThreadList(), nullptr);
    EXPECT_EQ(reports.load(), 0);
}

TEST_F(ThreadTracking, AFailedCreationIsReportedUnchanged) {
    // A stack reservation far beyond the address space.
    const size_t listed = OpenThreadList()->Snapshot().size();
    SetLastError(0);
    DWORD id = 12345;
    // 0x7FFF0000 bytes of reservation is meant to make the creation fail.
    HANDLE thread =
        CreateThread(nullptr, 0x7FFF0000, SetFlag, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (thread) {
        CloseHandle(thread);
        GTEST_SKIP() << "the system made the thread";
    }
    EXPECT_NE(GetLastError(), 0u);
    // On failure the id argument is left as it was, and the list size is unchanged, so no entry
    // remains for the thread that was not made.
    EXPECT_EQ(id, 12345u);
    EXPECT_EQ(OpenThreadList()->Snapshot().size(), listed);
}
