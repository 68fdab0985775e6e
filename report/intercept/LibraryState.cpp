/*
 * Holds the one process-wide state and each thread's own state, and gives the hooks entry points
 * into the dispatcher and the handling flow; each entry answers true (go on with the default
 * handling) whenever nothing is installed.
 */
#include "report/intercept/LibraryState.h"

#include <new>

TVantorLogState& VantorLogState() {
    // Built in place in static storage and never destroyed; the first use is
    // thread-safe through the compiler's guard.
    alignas(TVantorLogState) static unsigned char storage[sizeof(TVantorLogState)];
    static TVantorLogState* state = new (storage) TVantorLogState();
    return *state;
}

TVantorThreadState& ThisThreadState() {
    thread_local TVantorThreadState state;
    return state;
}

bool CallExceptionManager(const TExceptionObject& exceptionObject, void* exceptionAddress,
                          THandlerKind handlerKind, HMODULE module) {
    // Read once into a local, so an uninstall in another thread between the null test and the call
    // cannot make it call null.
    const TExceptionManagerProc manager = VantorLogState().ExceptionManager;
    return manager ? manager(&exceptionObject, exceptionAddress, handlerKind, module) : true;
}

bool CallDispatcher(const TDispatchRequest& request) {
    const TDispatchProc dispatcher = VantorLogState().Dispatcher;
    return dispatcher ? dispatcher(request) : true;
}

bool HandlingAllowedHere() {
    TVantorLogState& state = VantorLogState();
    if (!state.HandlingOn)
        return false;
    // Fast path without the lock; a nonzero count means the list is scanned under ExcludedLock.
    if (state.ExcludedCount == 0)
        return true;
    const uint32_t id = GetCurrentThreadId();
    TLockGuard guard(state.ExcludedLock);
    for (uint32_t excluded : state.ExcludedThreads)
        if (excluded == id)
            return false;
    return true;
}
