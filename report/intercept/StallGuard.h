// Lets threads that a report holds suspended go on when the report stops
// moving: it may wait for a lock one of them holds (a lock of a runtime, of
// the window manager, the program's own taken by its event handler). A
// report moves while its step changes or while a window of its thread
// answers (a dialog that waits for the user). The guard's thread is made
// before anything is suspended, and from then on it allocates nothing.
#pragma once

#include "framework/WinHandles.h"

#include <windows.h>

#include <cstddef>
#include <memory>

class TStallGuard {
public:
    explicit TStallGuard(size_t capacity);
    ~TStallGuard();
    TStallGuard(const TStallGuard&) = delete;
    TStallGuard& operator=(const TStallGuard&) = delete;

    bool Made() const { return shared_ != nullptr; }
    // A thread suspended now, up to the capacity; its handle stays open
    // until ResumeAll has returned.
    void Add(HANDLE thread);
    // From now the report is watched.
    void Arm();
    // Resumes the added threads, unless the guard did because the report had
    // stalled: then true, once the guard is done with them. Called again, it
    // only answers again.
    bool ResumeAll();

    struct TShared;

private:
    std::shared_ptr<TShared> shared_;
    bool done_ = false, byGuard_ = false;
};
