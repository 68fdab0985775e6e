#include "report/intercept/FreezeWatchdog.h"

#include "report/config/VantorLogOptionsEx.h"
#include "report/content/CallStack.h"
#include "report/content/MemoryAccess.h"
#include "report/intercept/ApplicationWindow.h"
#include "report/intercept/InternalErrorLog.h"
#include "report/intercept/LibraryState.h"
#include "report/intercept/LockProbe.h"
#include "report/intercept/StallGuard.h"
#include "report/intercept/ReportTextWin.h"
#include "report/intercept/ThreadList.h"
#include "report/intercept/ThreadTracking.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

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

    void Watch();
    void ReportFreeze(HWND window, HANDLE mainThread, uint32_t stackTop);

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

constexpr DWORD kLockWait = 100;
constexpr int kLockAttempts = 10;
constexpr DWORD kLockRetry = 10;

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
    const THoldClock& held = VantorLogState().MainThreadHeld;
    while (!Stopped(0)) {
        // Counted on the clock from the first unanswered question, less the
        // time the library itself held the main thread: a sum of the
        // time-outs would fall behind by every wake-up's delay.
        uint32_t elapsed = 0, since = 0, heldSince = 0;
        bool stopped = false;
        while (elapsed < CurrentFreezeTimeout()) {
            DWORD_PTR ignored = 0;
            const uint32_t asked = GetTickCount();
            const uint32_t heldAsked = held.HeldMilliseconds(asked);
            const bool answered = SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_BLOCK,
                                                      kFreezePollTimeout, &ignored) != 0;
            // The options are read at every check: they may change otherwise
            // than through the switches that start and stop the watchdog.
            if (answered || !IsWindow(window) || !WatchdogWanted()) {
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
            } else {
                if (elapsed == 0) {
                    since = asked;
                    heldSince = heldAsked;
                }
                elapsed = std::max<uint32_t>(
                    UnheldMilliseconds(held, since, heldSince, GetTickCount()), 1);
            }
            if (stopped || (stopped = Stopped(0)))
                break;
        }
        if (stopped)
            return;
        ReportFreeze(window, main.ThreadHandle(), main.StackTop);
    }
}

// The main thread, suspended where it hangs, reported as if it had raised
// there. Reports come one after another: the main lock is taken before the
// main thread is suspended, so that a report it may be waiting for (or
// running) is over first, and no one waits for the main lock while the
// thread that would release it stands still.
void TFreezeThread::ReportFreeze(HWND window, HANDLE mainThread, uint32_t stackTop) {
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
    if (Stopped(0) || !state.Dispatcher || state.MainThreadHeld.Holding())
        return; // the main thread waits inside the library
    // A report that ran while this thread waited for the lock may have taken
    // long enough for the program to answer again.
    DWORD_PTR ignored = 0;
    if (SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_BLOCK, kFreezePollTimeout, &ignored))
        return;
    const std::string text = CurrentFreezeText(); // no report changes the options now
    // Made while the main thread runs: making a thread, or room, takes locks
    // it may hold.
    TLockProbe probe;
    if (!probe.Made())
        return; // its thread cannot start: the loader's lock is held
    TStallGuard guard(1);
    std::vector<uint8_t> stack(kMaxStackScan);
    if (!guard.Made())
        return;
    TVantorThreadState& self = ThisThreadState();
    self.InReport = true; // the resume hook stays out
    // Never reported while stopped holding a lock the report needs: a thread
    // stopped there is let go on and stopped again a moment later.
    for (int attempt = 0; attempt < kLockAttempts && !Stopped(0); ++attempt) {
        if (SuspendThread(mainThread) == static_cast<DWORD>(-1))
            break;
        CONTEXT context{};
        context.ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
        const bool read = GetThreadContext(mainThread, &context); // it stands now
        if (read && context.Eip != 0 && context.Esp != 0 && probe.LocksFree(kLockWait)) {
            // The call stack is read from a copy: should the stall guard let
            // the thread go on, the report still shows where it hung.
            const size_t copied = CopyStackBytes(context.Esp, stackTop, stack.data(), stack.size());
            guard.Add(mainThread);
            guard.Arm();
            try {
                EFrozenApplication frozen(text);
                const auto begin = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack.data()));
                TDispatchRequest request;
                request.ExceptionObject = {&typeid(frozen), &frozen};
                request.ExceptionAddress = context.Eip;
                request.Module = LibraryModule();
                request.Context = &context;
                request.StackPointer = begin;
                request.StackTop = copied >= 4 ? begin + static_cast<uint32_t>(copied) - 4 : begin;
                request.ThreadID = state.MainThreadID;
                CallDispatcher(request);
            } catch (...) {
            }
            if (guard.ResumeAll())
                Warning(
                    TVantorLogErrorCode::eeNone,
                    "Freeze: the report waited for the frozen main thread, which was let go on.");
            break;
        }
        ResumeThread(mainThread);
        if (!read || context.Eip == 0 || context.Esp == 0)
            break; // nothing to report for this period
        Sleep(kLockRetry);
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
    if (!state.FreezeThread.compare_exchange_strong(expected, thread.get())) {
        // Another thread started one meanwhile: this one ends at once, and
        // its suspended thread with it.
        thread->Terminate();
        thread->Start();
        thread->WaitFor();
        return;
    }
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
