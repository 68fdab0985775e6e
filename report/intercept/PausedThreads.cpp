/*
 * Suspends a report's threads one at a time, keeping each only when a lock probe finds the
 * report's locks free, and resumes them all together. Pause allocates first, then makes the
 * TLockProbe and the TStallGuard while nothing stands, and arms the guard after the last suspend;
 * ResumeAll undoes this in reverse order.
 */
#include "report/intercept/PausedThreads.h"

#include "report/intercept/LockProbe.h"

#include <algorithm>

namespace {

constexpr int kAttempts = 5;
constexpr DWORD kLockWait = 50, kRetry = 2;

} // namespace

void TPausedThreads::Pause(const std::vector<HANDLE>& threads, HANDLE main) {
    // A second Pause while a guard exists does nothing.
    if (threads.empty() || guard_)
        return;
    // Everything that allocates or starts a thread, first: nothing stands yet.
    std::vector<TKernelHandle> own;
    own.reserve(threads.size());
    for (HANDLE thread : threads) {
        HANDLE copy = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy,
                            THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0))
            own.emplace_back(copy);
    }
    paused_.reserve(own.size());
    if (main && std::find(threads.begin(), threads.end(), main) != threads.end())
        hold_ = std::make_unique<TLibraryHold>();
    TLockProbe probe;
    if (!probe.Made())
        return;
    guard_ = std::make_unique<TStallGuard>(own.size());
    if (!guard_->Made())
        return;
    for (TKernelHandle& thread : own) {
        // Each thread costs at most five tries, each up to 2 × 50 ms of probing plus 2 ms of
        // sleep, about 510 ms, before it is left running.
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (SuspendThread(thread.Get()) == static_cast<DWORD>(-1))
                break;
            // Reading the context waits until the thread really stands.
            CONTEXT context{};
            context.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(thread.Get(), &context);
            if (probe.LocksFree(kLockWait)) {
                guard_->Add(thread.Get());
                paused_.push_back(std::move(thread));
                break;
            }
            ResumeThread(thread.Get());
            Sleep(kRetry);
        }
    }
    guard_->Arm();
}

void TPausedThreads::ResumeAll() {
    if (guard_)
        guard_->ResumeAll();
    paused_.clear();
    guard_.reset();
    // Released last, so the freeze watchdog counts time again only after the threads go on.
    hold_.reset();
}
