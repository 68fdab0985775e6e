// The thread hooks: CreateThread, ResumeThread and ExitThread in the imports of
// the module that holds the library. They keep the master thread list (see
// ThreadList), start every new thread through a wrapper of the library's that
// reports an exception escaping the thread, and put the library's execution
// method into each runtime thread class's Execute slot. While the list is
// closed (the library is not initialised) every replacement passes straight
// through to the system. Win32.
#pragma once

#include "framework/Threads.h"

// The base of every thread class of the library: its threads are never tracked
// and its Execute is never replaced.
class TLibraryThread : public TThread {
public:
    explicit TLibraryThread(bool createSuspended = false);
};

using TCreateThread = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID,
                                      DWORD, LPDWORD);
// The system's CreateThread, past the hook: the library's own threads are not
// the program's.
TCreateThread SystemCreateThread();

// Patches the three imports (silently: a module that does not import one is
// left as it is) and registers the wrappers as handlers of last resort. True
// when at least one import was patched. Raises EHookError when the hooking
// engine has not started.
bool InstallThreadHooks();
// Puts the imports back and the Execute slots the library replaced.
void RemoveThreadHooks();
