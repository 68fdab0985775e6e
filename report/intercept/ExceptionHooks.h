// The roads by which exceptions reach the handling flow: the raise hooks on
// the C++ runtime's throw and rethrow with the first-chance analysis, the
// fault factory, the last-chance procedures (the runtime's, the terminate
// handler, the unhandled-exception filter), the application object's handler
// and shower, and the system's raising routines. Each road passes straight
// through while the library is not initialised.
#pragma once

#include "report/intercept/CatchingFrames.h"
#include "report/intercept/ExceptionObject.h"
#include "report/intercept/LibraryState.h"

#include <cstdint>

// The first-chance analysis of an exception being raised: remembered as the
// thread's last exception (unless forceHandled), then, unless some frame of
// the program will catch it, dispatched at once.
void CheckRaisedException(const TExceptionObject& exceptionObject, uintptr_t exceptionAddress,
                          bool addressIsReturn, bool forceHandled);

// Will a frame of the current thread catch the exception? A frame of a
// handler of last resort does not count: the exception is dispatched then,
// while the stack that raised it is still there. kind tells what the first
// catching frame is; handlerKind the last resort that would have caught it.
bool FindCatchingHandler(const TExceptionObject& exceptionObject, bool forceHandled,
                         TRaiseKind& raiseKind, THandlerKind& handlerKind);

// Where the runtime's safecall handler and the capture point of synchronised
// calls begin, for the analysis; set by the start-up.
void SetCatchRoutines(const TCatchRoutines& routines);

// Places the hooks of this module (designTime: only the application hooks).
void InstallExceptionHooks(bool designTime);
// Puts back what is not a code patch (the hooking engine's shut-down undoes those).
void RemoveExceptionHooks();
