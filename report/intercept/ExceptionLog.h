// The library's main module: its start-up and shut-down, and the one road every
// unhandled exception takes, from a handler of last resort through the
// dispatcher to the report worker and the end operation.
#pragma once

#include "framework/Runtime.h"
#include "report/intercept/ExceptionObject.h"
#include "report/intercept/LibraryState.h"

#include <windows.h>

#include <cstdint>
#include <vector>

// The library's units, in their start-up order, for the program's unit table.
// They come right after the runtime's own unit and before the windowing
// framework's, so the library starts before any window exists and shuts down
// after the framework.
std::vector<TUnitEntry> VantorLogUnits();

// Handles an exception that reached a handler of last resort. True: the caller
// goes on with its own default handling; false: the library has dealt with it.
// Exported by name, so that a library module that carries this library too can
// hand its exceptions to the program's copy.
extern "C" __declspec(dllexport) bool ExceptionManager(const TExceptionObject* exceptionObject,
                                                       void* exceptionAddress,
                                                       THandlerKind handlerKind, HMODULE module);
