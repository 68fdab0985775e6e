#include "report/intercept/PausedThreads.h"

#include "report/intercept/LockProbe.h"

#include <algorithm>

namespace {

constexpr int kAttempts = 5;
constexpr DWORD kLockWait = 50, kRetry = 2;

} // namespace

void TPausedThreads::Pause(const std::vector<HANDLE>& threads, HANDLE main) {
    if (threads.empty())
        return;
    paused_.reserve(paused_.size() + threads.size());
    const bool mainIncluded =
        main && std::find(threads.begin(), threads.end(), main) != threads.end();
    if (mainIncluded && !hold_)
        hold_ = std::make_unique<TLibraryHold>();
    TLockProbe probe; // made while nothing stands
    if (!probe.Made())
        return;
    for (HANDLE thread : threads) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (SuspendThread(thread) == static_cast<DWORD>(-1))
                break;
            if (probe.LocksFree(kLockWait)) {
                paused_.push_back(thread);
                break;
            }
            ResumeThread(thread);
            Sleep(kRetry);
        }
    }
}

void TPausedThreads::ResumeAll() {
    for (HANDLE thread : paused_)
        ResumeThread(thread);
    paused_.clear();
    hold_.reset();
}
