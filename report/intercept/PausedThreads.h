// The threads a report pauses until it is over. Each is paused only where it
// holds no lock that the report needs (the report allocates and asks the
// loader and the window manager): a thread stopped inside one is let go on
// and stopped again a moment later, and one never found outside stays
// running rather than stall the report.
#pragma once

#include "report/intercept/LibraryState.h"

#include <windows.h>

#include <memory>
#include <vector>

class TPausedThreads {
public:
    TPausedThreads() = default;
    ~TPausedThreads() { ResumeAll(); }
    TPausedThreads(const TPausedThreads&) = delete;
    TPausedThreads& operator=(const TPausedThreads&) = delete;

    // main is the main thread's handle when it is among the threads: the
    // freeze watchdog does not count the time it stands.
    void Pause(const std::vector<HANDLE>& threads, HANDLE main);
    void ResumeAll();
    size_t Count() const { return paused_.size(); }

private:
    std::vector<HANDLE> paused_;
    std::unique_ptr<TLibraryHold> hold_;
};
