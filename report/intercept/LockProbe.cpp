#include "report/intercept/LockProbe.h"

#include "report/intercept/LibraryState.h"
#include "report/intercept/ThreadTracking.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

// The unwinder's search for a code address's frame description, under its lock.
extern "C" const void* _Unwind_Find_FDE(void* pc, void* bases);

struct TLockProbe::TShared {
    HANDLE Heaps[64] = {};
    DWORD HeapCount = 0;
    using TLockLoader = LONG(NTAPI*)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
    using TUnlockLoader = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);
    TLockLoader LockLoader = nullptr;
    TUnlockLoader UnlockLoader = nullptr;
    TKernelHandle Ask, Answered; // auto-reset, manual-reset
    std::atomic<bool> Stop{false};
};

namespace {

constexpr DWORD kStartWait = 250;
constexpr int kEndWait = 50;

DWORD WINAPI Probe(void* parameter) {
    struct TAlive {
        ~TAlive() { --VantorLogState().ProbesAlive; }
    } alive; // the last thing to go
    // The thread's own reference: the probe may be gone before it ends.
    const std::unique_ptr<std::shared_ptr<TLockProbe::TShared>> owned(
        static_cast<std::shared_ptr<TLockProbe::TShared>*>(parameter));
    TLockProbe::TShared& shared = **owned;
    for (;;) {
        // Also before the first wait: a probe given up before its thread ran.
        if (shared.Stop)
            return 0;
        WaitForSingleObject(shared.Ask.Get(), INFINITE);
        if (shared.Stop)
            return 0;
        for (DWORD i = 0; i < shared.HeapCount; ++i)
            if (HeapLock(shared.Heaps[i]))
                HeapUnlock(shared.Heaps[i]);
        ULONG disposition = 0;
        ULONG_PTR cookie = 0;
        if (shared.LockLoader && shared.UnlockLoader &&
            shared.LockLoader(0, &disposition, &cookie) >= 0)
            shared.UnlockLoader(0, cookie);
        IsWindow(GetDesktopWindow()); // every window is looked up under the lock
        _lock_file(stdout);
        _unlock_file(stdout);
        _lock_file(stderr);
        _unlock_file(stderr);
        void* bases[3] = {};
        _Unwind_Find_FDE(reinterpret_cast<void*>(&Probe), bases);
        // The library's own, which its hooks take in every thread (not the
        // main lock: the one who asks holds it).
        TVantorLogState& state = VantorLogState();
        for (TCriticalSection* lock :
             {&state.EventsLock, &state.ExcludedLock, &state.ModulesLock, &state.HooksLock,
              &state.PublicationLock, &state.MessagesLock, &state.WebLock}) {
            lock->Enter();
            lock->Leave();
        }
        state.ThreadsLock.BeginRead();
        state.ThreadsLock.EndRead();
        SetEvent(shared.Answered.Get());
    }
}

} // namespace

void PrepareLockProbe() {
    TVantorLogState& state = VantorLogState();
    if (HMODULE ntdll = GetModuleHandleA("ntdll.dll")) {
        state.LockLoaderLock = reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock"));
        state.UnlockLoaderLock =
            reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock"));
    }
    if (!state.SystemResumeThread)
        if (HMODULE kernel = GetModuleHandleA("kernel32.dll"))
            state.SystemResumeThread =
                reinterpret_cast<void*>(GetProcAddress(kernel, "ResumeThread"));
    SystemCreateThread(); // kept from now on
}

TLockProbe::TLockProbe() {
    TVantorLogState& state = VantorLogState();
    // A probe thread given up on waits for a lock (or to start at all): no
    // other is made until it ends, or they would pile up, one each period.
    // One that was simply done ends in a moment.
    for (int waited = 0; state.ProbesAlive > 0; waited += 5) {
        if (waited >= kEndWait)
            return;
        Sleep(5);
    }
    auto shared = std::make_shared<TShared>();
    shared->HeapCount = std::min<DWORD>(GetProcessHeaps(64, shared->Heaps), 64);
    shared->LockLoader = reinterpret_cast<TShared::TLockLoader>(state.LockLoaderLock.load());
    shared->UnlockLoader = reinterpret_cast<TShared::TUnlockLoader>(state.UnlockLoaderLock.load());
    shared->Ask.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    shared->Answered.Reset(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    if (!shared->Ask || !shared->Answered)
        return;
    auto reference = std::make_unique<std::shared_ptr<TShared>>(shared);
    // Started and waiting before anything is suspended: its start takes the
    // loader's lock.
    ResetEvent(shared->Answered.Get());
    SetEvent(shared->Ask.Get());
    ++state.ProbesAlive;
    // The system's own: the thread is no thread of the program to track.
    thread_.Reset(SystemCreateThread()(nullptr, 0, Probe, reference.get(), 0, nullptr));
    if (!thread_) {
        --state.ProbesAlive;
        return;
    }
    reference.release(); // the thread's now
    if (WaitForSingleObject(shared->Answered.Get(), kStartWait) != WAIT_OBJECT_0) {
        shared->Stop = true; // it ends once it runs, or once it answers
        SetEvent(shared->Ask.Get());
        thread_.Reset();
        return;
    }
    shared_ = std::move(shared);
}

TLockProbe::~TLockProbe() {
    if (!shared_)
        return;
    shared_->Stop = true;
    SetEvent(shared_->Ask.Get()); // it ends after the question it is on
}

bool TLockProbe::LocksFree(DWORD milliseconds) {
    if (!shared_)
        return false;
    // The last question still waits for a lock: its answer comes first.
    if (WaitForSingleObject(shared_->Answered.Get(), milliseconds) != WAIT_OBJECT_0)
        return false;
    ResetEvent(shared_->Answered.Get());
    SetEvent(shared_->Ask.Get());
    return WaitForSingleObject(shared_->Answered.Get(), milliseconds) == WAIT_OBJECT_0;
}
