/*
 * Watches a report from a thread of its own and resumes the threads the report holds suspended
 * once the report has stopped moving for kStallLimit. The constructor allocates everything up
 * front: the thread slots, the three events and the watcher thread. Add fills slots, Arm starts
 * the watch, and ResumeAll or the destructor ends it. TShared is held by both the guard and the
 * watcher, so whichever finishes last frees it, and the Taken flag lets only one of them resume
 * the threads.
 */
#include "report/intercept/StallGuard.h"

#include "report/intercept/LibraryState.h"
#include "report/intercept/ThreadTracking.h"

#include <atomic>
#include <vector>

namespace {

using TResume = DWORD(WINAPI*)(HANDLE);

// Polls every 100 ms. A report whose step number is unchanged and whose windows do not answer for
// 2000 ms, about 20 polls, counts as stalled; each window gets 200 ms to answer.
constexpr DWORD kTick = 100, kStallLimit = 2000, kAnswerWait = 200;
constexpr int kWindowsAsked = 8;

struct TWindows {
    HWND Found[kWindowsAsked] = {};
    int Count = 0;
};

BOOL CALLBACK CollectVisible(HWND window, LPARAM parameter) {
    auto* windows = reinterpret_cast<TWindows*>(parameter);
    // The callback stops the enumeration at eight visible windows, so Found never overflows.
    if (IsWindowVisible(window))
        windows->Found[windows->Count++] = window;
    return windows->Count < kWindowsAsked;
}

// A window of the report's thread answers: the report waits for the user.
bool ReportWindowAnswers() {
    const uint32_t thread = VantorLogState().ReportThreadId;
    if (thread == 0)
        return false;
    TWindows windows;
    EnumThreadWindows(thread, CollectVisible, reinterpret_cast<LPARAM>(&windows));
    for (int i = 0; i < windows.Count; ++i) {
        DWORD_PTR ignored = 0;
        // WM_NULL does nothing; a reply within kAnswerWait shows that the window's thread pumps
        // messages, so the report is waiting for the user, not stalled.
        if (SendMessageTimeoutA(windows.Found[i], WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                                kAnswerWait, &ignored))
            return true;
    }
    return false;
}

} // namespace

struct TStallGuard::TShared {
    std::vector<HANDLE> Threads; // reserved at the start, filled up to Count
    std::atomic<size_t> Count{0};
    TResume Resume = nullptr;
    TKernelHandle Armed, Done, Resumed; // manual-reset
    std::atomic<bool> Taken{false};     // whoever resumes the threads
    bool ByGuard = false;               // set before Resumed

    void ResumeThreads() {
        // Reads Count once; Add writes the slot before raising Count, so every slot below it is
        // filled.
        const size_t count = Count;
        for (size_t i = 0; i < count; ++i)
            Resume(Threads[i]);
    }
};

namespace {

DWORD WINAPI Watch(void* parameter) {
    // The watcher owns a heap copy of the shared pointer, which keeps TShared alive after the
    // guard is destroyed.
    const std::unique_ptr<std::shared_ptr<TStallGuard::TShared>> owned(
        static_cast<std::shared_ptr<TStallGuard::TShared>*>(parameter));
    TStallGuard::TShared& shared = **owned;
    const HANDLE armedOrDone[2] = {shared.Armed.Get(), shared.Done.Get()};
    // If Done is signalled before Armed, the guard was destroyed unarmed, and the watcher simply
    // returns.
    if (WaitForMultipleObjects(2, armedOrDone, FALSE, INFINITE) != WAIT_OBJECT_0)
        return 0;
    const TVantorLogState& state = VantorLogState();
    uint32_t step = state.StepNumber, moved = GetTickCount();
    while (WaitForSingleObject(shared.Done.Get(), kTick) == WAIT_TIMEOUT) {
        const uint32_t now = state.StepNumber;
        if (now != step || ReportWindowAnswers()) {
            step = now;
            moved = GetTickCount();
        } else if (GetTickCount() - moved >= kStallLimit) {
            // exchange returns the old value, so only the first of the watcher and ResumeAll
            // resumes the threads.
            if (!shared.Taken.exchange(true)) {
                shared.ResumeThreads();
                shared.ByGuard = true;
                SetEvent(shared.Resumed.Get());
            }
            break;
        }
    }
    return 0;
}

} // namespace

TStallGuard::TStallGuard(size_t capacity) {
    auto shared = std::make_shared<TShared>();
    shared->Threads.resize(capacity);
    // The system's own, looked up at start-up: the thread hook of this
    // module's import takes locks, and a look-up the loader's.
    shared->Resume = reinterpret_cast<TResume>(VantorLogState().SystemResumeThread.load());
    shared->Armed.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    shared->Done.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    shared->Resumed.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // On any failure shared_ stays null and Made reports false.
    if (!shared->Resume || !shared->Armed || !shared->Done || !shared->Resumed)
        return;
    auto reference = std::make_unique<std::shared_ptr<TShared>>(shared);
    const TKernelHandle thread(
        SystemCreateThread()(nullptr, 0, Watch, reference.get(), 0, nullptr));
    if (!thread)
        return;
    reference.release(); // the thread's now
    shared_ = std::move(shared);
}

TStallGuard::~TStallGuard() {
    if (!shared_)
        return;
    // ResumeAll claims Taken before Done ends the watcher, so the watcher cannot resume the
    // threads once the guard is gone.
    ResumeAll();
    SetEvent(shared_->Done.Get());
}

void TStallGuard::Add(HANDLE thread) {
    const size_t count = shared_->Count;
    if (count < shared_->Threads.size()) {
        shared_->Threads[count] = thread;
        // Count is raised only after the slot is written; past capacity the handle is ignored.
        shared_->Count = count + 1;
    }
}

void TStallGuard::Arm() {
    SetEvent(shared_->Armed.Get());
}

bool TStallGuard::ResumeAll() {
    if (!shared_ || done_)
        return byGuard_;
    done_ = true;
    if (!shared_->Taken.exchange(true)) {
        shared_->ResumeThreads();
        // False: this call resumed the threads, not the guard.
        return false;
    }
    // The guard took them: its resumes are done before the handles may go.
    WaitForSingleObject(shared_->Resumed.Get(), INFINITE);
    byGuard_ = shared_->ByGuard;
    return byGuard_;
}
