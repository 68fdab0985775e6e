#include "report/intercept/FreezeWatchdog.h"

#include "report/config/VantorLogOptionsEx.h"
#include "report/intercept/ApplicationWindow.h"
#include "report/intercept/LibraryState.h"
#include "report/intercept/ReportTextWin.h"
#include "report/intercept/ThreadList.h"
#include "report/intercept/ThreadTracking.h"

#include <algorithm>
#include <memory>
#include <utility>

// The watchdog thread. It is started through the system's CreateThread, so
// the thread hooks never track it, and it is no library thread to the
// dispatcher: it dispatches on the main thread's behalf.
class TFreezeThread {
public:
    TFreezeThread() {
        stop_.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        if (!stop_)
            return;
        DWORD id = 0;
        thread_.Reset(
            SystemCreateThread()(nullptr, 0, &TFreezeThread::Run, this, CREATE_SUSPENDED, &id));
        threadId_ = id;
    }
    TFreezeThread(const TFreezeThread&) = delete;
    TFreezeThread& operator=(const TFreezeThread&) = delete;

    bool Made() const { return static_cast<bool>(thread_); }
    void Start() { ResumeThread(thread_.Get()); }
    void Terminate() { SetEvent(stop_.Get()); }
    // Stopped by its own thread (an event handler of its report) or while it
    // waits for a report that stops it: it cannot be waited for, and frees
    // itself once it ends.
    bool WaitableFrom(uint32_t threadId) const { return threadId != threadId_ && !reporting_; }
    void Let() {
        if (owner_.exchange(kLet) == kEnded)
            delete this;
    }
    void WaitFor() { WaitForSingleObject(thread_.Get(), INFINITE); }
    void Kill() { TerminateThread(thread_.Get(), 1); }

private:
    enum : int { kOwned, kLet, kEnded };

    // Waits up to milliseconds; true when asked to stop.
    bool Stopped(DWORD milliseconds) const {
        return WaitForSingleObject(stop_.Get(), milliseconds) == WAIT_OBJECT_0;
    }

    static DWORD WINAPI Run(void* parameter) {
        auto* self = static_cast<TFreezeThread*>(parameter);
        try {
            self->Watch();
        } catch (...) {
        }
        self->reporting_ = false;
        if (self->owner_.exchange(kEnded) == kLet)
            delete self;
        return 0;
    }

    // Whether the library held the main thread (a report ran, or threads
    // were paused) since seen was taken; seen is brought up to date.
    static bool LibraryHeldMainThread(uint32_t& seen) {
        TVantorLogState& state = VantorLogState();
        const uint32_t now = state.HoldEpoch;
        const bool held = state.HoldsInProgress > 0 || now != seen;
        seen = now;
        return held;
    }

    void Watch();
    void ReportFreeze(HANDLE mainThread, uint32_t stackTop, uint32_t& seen);

    TKernelHandle thread_, stop_;
    uint32_t threadId_ = 0;
    std::atomic<bool> reporting_{false};
    std::atomic<int> owner_{kOwned};
};

namespace {

bool WatchdogWanted() {
    TVantorLogState& state = VantorLogState();
    if (DesignTimeMode() || !state.Activated)
        return false;
    auto own = state.OwnModuleOptions.load();
    const TVantorModuleOptions* options = own ? own() : nullptr;
    return options && options->Enabled() && options->FreezeCheck();
}

// The library's own options' timeout; the default when they are gone.
uint32_t CurrentFreezeTimeout() {
    auto own = VantorLogState().OwnModuleOptions.load();
    const TVantorModuleOptions* options = own ? own() : nullptr;
    return FreezeTimeoutMilliseconds(options ? options->FreezeSeconds() : 60);
}

std::string CurrentFreezeText() {
    auto own = VantorLogState().OwnModuleOptions.load();
    const TVantorModuleOptions* options = own ? own() : nullptr;
    return options ? options->FreezeText() : std::string(kDefaultFreezeText);
}

constexpr DWORD kClipboardWait = 250;

DWORD WINAPI CopyText(void* parameter) {
    const std::unique_ptr<std::string> text(static_cast<std::string*>(parameter));
    try {
        CopyToClipboard(*text, false); // no owner that cannot answer
    } catch (...) {
    }
    return 0;
}

// Whether every heap of the process can be taken now, asked from a thread of
// its own that is never waited for long: a stopped thread inside a heap holds
// its lock until it goes on. The thread is made first, as making one
// allocates; it frees what it was given once it has asked.
class THeapProbe {
public:
    THeapProbe() {
        auto data = std::make_unique<TData>();
        data->Count = std::min<DWORD>(GetProcessHeaps(64, data->Heaps), 64);
        data->Go.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        if (!data->Go)
            return;
        thread_.Reset(SystemCreateThread()(nullptr, 0, Run, data.get(), 0, nullptr));
        if (thread_)
            go_ = data.release()->Go.Get();
    }
    ~THeapProbe() {
        if (go_)
            SetEvent(go_); // the thread ends (once the heaps are free)
    }
    THeapProbe(const THeapProbe&) = delete;
    THeapProbe& operator=(const THeapProbe&) = delete;

    bool HeapsFree(DWORD milliseconds) {
        if (!go_)
            return false;
        SetEvent(std::exchange(go_, nullptr));
        return WaitForSingleObject(thread_.Get(), milliseconds) == WAIT_OBJECT_0;
    }

private:
    struct TData {
        HANDLE Heaps[64] = {};
        DWORD Count = 0;
        TKernelHandle Go;
    };
    static DWORD WINAPI Run(void* parameter) {
        const std::unique_ptr<TData> data(static_cast<TData*>(parameter));
        WaitForSingleObject(data->Go.Get(), INFINITE);
        for (DWORD i = 0; i < data->Count; ++i)
            if (HeapLock(data->Heaps[i]))
                HeapUnlock(data->Heaps[i]);
        return 0;
    }

    TKernelHandle thread_;
    HANDLE go_ = nullptr;
};

constexpr DWORD kHeapWait = 100;
constexpr int kHeapAttempts = 10;
constexpr DWORD kHeapRetry = 10;

// The main thread's entry, for its handle and its stack top.
bool MainThreadEntry(TVantorThreadEntry& main) {
    TVantorThreadsList* list = OpenThreadList();
    if (!list)
        return false;
    for (const TVantorThreadEntry& entry : list->Snapshot())
        if (IsMainThread(entry) && entry.ThreadHandle()) {
            main = entry;
            return true;
        }
    return false;
}

} // namespace

void TFreezeThread::Watch() {
    HWND window = nullptr;
    while (!(window = FindApplicationMainWindow()))
        if (Stopped(kFreezeWindowRetry))
            return;
    TVantorThreadEntry main;
    if (!MainThreadEntry(main)) {
        Stopped(INFINITE); // nothing to watch
        return;
    }
    uint32_t seen = VantorLogState().HoldEpoch;
    while (!Stopped(0)) {
        // Counted on the clock from the first unanswered question: a sum of
        // the time-outs would fall behind by every wake-up's delay.
        uint64_t elapsed = 0, since = 0;
        bool stopped = false;
        while (elapsed < CurrentFreezeTimeout()) {
            DWORD_PTR ignored = 0;
            const uint64_t asked = GetTickCount64();
            const bool answered = SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_BLOCK,
                                                      kFreezePollTimeout, &ignored) != 0;
            if (answered || !IsWindow(window)) {
                if (!IsWindow(window)) {
                    // A main window that went counts as answering; a new one
                    // is watched from now on.
                    if (HWND found = FindApplicationMainWindow())
                        window = found;
                }
                // The pause, in one wait that ends when asked to stop: a wait
                // is a round trip to the Wine server.
                elapsed = 0;
                stopped = Stopped(kFreezePausesAfterAnswer * kFreezePollTimeout);
            } else if (LibraryHeldMainThread(seen)) {
                elapsed = 0; // the library kept it from answering, not the program
            } else {
                if (elapsed == 0)
                    since = asked;
                elapsed = std::max<uint64_t>(GetTickCount64() - since, 1);
            }
            if (stopped || (stopped = Stopped(0)))
                break;
        }
        if (stopped)
            return;
        ReportFreeze(main.ThreadHandle(), main.StackTop, seen);
        LibraryHeldMainThread(seen); // the report's own hold counts for nothing
    }
}

// The main thread, suspended where it hangs, reported as if it had raised
// there. Reports come one after another: the main lock is taken before the
// main thread is suspended, so that a report it may be waiting for (or
// running) is over first, and no one waits for the main lock while the
// thread that would release it stands still.
void TFreezeThread::ReportFreeze(HANDLE mainThread, uint32_t stackTop, uint32_t& seen) {
    TVantorLogState& state = VantorLogState();
    // Reporting from before the lock is asked for: a thread that holds it
    // and stops the watchdog meanwhile must not wait for this one.
    struct TReporting {
        std::atomic<bool>& Flag;
        ~TReporting() { Flag = false; }
    } reporting{reporting_};
    reporting_ = true;
    // Asked for again and again, so that a stop meanwhile ends the wait: the
    // thread holding the lock may be the one that waits for this one.
    while (!state.MainLock.TryEnter())
        if (Stopped(20))
            return;
    struct TLeave {
        TCriticalSection& Lock;
        ~TLeave() { Lock.Leave(); }
    } reports{state.MainLock};
    // A report that ran while this thread waited for the lock, or one that
    // waits for it now, held the main thread: the count starts again.
    if (Stopped(0) || !state.Dispatcher || LibraryHeldMainThread(seen))
        return;
    const std::string text = CurrentFreezeText(); // no report changes the options now
    TVantorThreadState& self = ThisThreadState();
    self.InReport = true; // the resume hook stays out
    // Never reported while stopped inside a heap: the report allocates. A
    // thread stopped there is let go on and stopped again a moment later.
    for (int attempt = 0; attempt < kHeapAttempts && !Stopped(0); ++attempt) {
        THeapProbe probe; // made while the main thread runs: making a thread allocates
        if (SuspendThread(mainThread) == static_cast<DWORD>(-1))
            break;
        CONTEXT context{};
        context.ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
        const bool read = GetThreadContext(mainThread, &context); // it stands now
        if (read && context.Eip != 0 && context.Esp != 0 && probe.HeapsFree(kHeapWait)) {
            try {
                EFrozenApplication frozen(text);
                TDispatchRequest request;
                request.ExceptionObject = {&typeid(frozen), &frozen};
                request.ExceptionAddress = context.Eip;
                request.Module = LibraryModule();
                request.Context = &context;
                request.StackPointer = context.Esp;
                request.StackTop = stackTop;
                request.ThreadID = state.MainThreadID;
                CallDispatcher(request);
            } catch (...) {
            }
            ResumeThread(mainThread);
            break;
        }
        ResumeThread(mainThread);
        if (!read || context.Eip == 0 || context.Esp == 0)
            break; // nothing to report for this period
        Sleep(kHeapRetry);
    }
    self.InReport = false;
}

uint32_t FreezeTimeoutMilliseconds(int32_t freezeSeconds) {
    // 0 would report a program that answers at once; a negative value never.
    return static_cast<uint32_t>(std::clamp<int32_t>(freezeSeconds, 1, INT32_MAX / 1000)) * 1000;
}

void StartFreezeWatchdog() {
    TVantorLogState& state = VantorLogState();
    if (state.FreezeThread || !WatchdogWanted())
        return;
    auto thread = std::make_unique<TFreezeThread>();
    if (!thread->Made())
        return;
    TFreezeThread* expected = nullptr;
    if (!state.FreezeThread.compare_exchange_strong(expected, thread.get()))
        return; // another thread started one meanwhile; this one never ran
    thread.release()->Start();
}

void StopFreezeWatchdog() {
    TVantorLogState& state = VantorLogState();
    TFreezeThread* thread = state.FreezeThread.exchange(nullptr);
    if (!thread)
        return;
    thread->Terminate();
    if (!thread->WaitableFrom(GetCurrentThreadId())) {
        // Stopped from its own report, or while it reports: it ends by itself
        // once the report is over. Killing it would leave the main thread
        // suspended and the report's lock owned.
        thread->Let();
    } else if (LibraryModule() != GetModuleHandleA(nullptr)) {
        // A library being unloaded cannot wait for a thread: the loader's
        // lock is held.
        thread->Kill();
        thread->WaitFor();
        delete thread;
    } else {
        thread->WaitFor();
        delete thread;
    }
}

bool FreezeWatchdogRunning() {
    return VantorLogState().FreezeThread.load() != nullptr;
}

void CopyToClipboardUnwaited(const std::string& text) {
    auto owned = std::make_unique<std::string>(text);
    const TKernelHandle copying(
        SystemCreateThread()(nullptr, 0, CopyText, owned.get(), 0, nullptr));
    if (!copying)
        return;
    owned.release(); // the thread's now
    WaitForSingleObject(copying.Get(), kClipboardWait);
}
