// Whether threads the library has suspended hold a lock that the library
// itself needs next: a heap (every allocation), the loader's lock (a new
// thread, a module's name), the lock of Wine's window manager (every window
// call; Windows has none in the process), the C runtime's locks of the
// standard streams (the report on the console), the unwinder's (every throw)
// and the library's own, which its hooks take in every thread. The locks are
// asked for from a thread of its own, made while nothing is suspended (making
// a thread takes the first two), and never waited for long: a suspended
// holder keeps them until it goes on.
#pragma once

#include "framework/WinHandles.h"

#include <windows.h>

#include <memory>

// Looks up, while nothing stands, what the probe and the stall guard call.
void PrepareLockProbe();

class TLockProbe {
public:
    TLockProbe();
    ~TLockProbe();
    TLockProbe(const TLockProbe&) = delete;
    TLockProbe& operator=(const TLockProbe&) = delete;

    // False also while an earlier probe's thread still waits (to start, or
    // for a lock): no further thread is made meanwhile.
    bool Made() const { return shared_ != nullptr; }
    // True when every lock could be taken within milliseconds. After a false
    // answer the probe waits for the locks on its own; the next question
    // waits for that first, up to milliseconds, and is false while it lasts.
    bool LocksFree(DWORD milliseconds);

    struct TShared;

private:
    std::shared_ptr<TShared> shared_;
    TKernelHandle thread_;
};
