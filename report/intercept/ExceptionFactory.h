// Processor faults in the program's own code become exceptions of the runtime
// layer (EAccessViolation, EDivByZero, ...) thrown as if from the faulting
// instruction, so that a catch around it sees them. The code is built with
// -fnon-call-exceptions, which gives every instruction that may fault its place
// in the exception tables. Faults anywhere else (system DLLs, Wine's own probing
// reads, generated code) pass on untouched, and so does a stack overflow, which
// leaves no room to raise in. The fault's context is kept as the thread's saved
// context, for the report.
#pragma once

#include "framework/SysUtils.h"

#include <windows.h>

#include <functional>

// Installs the vectored handler for the code of the module that holds the
// library; a second call changes nothing. False when it cannot be installed.
bool InstallExceptionFactory();
void RemoveExceptionFactory();

// Calls use with the exception object of the runtime layer that stands for an
// operating-system exception (EAccessViolation for an access violation, ...).
void WithExternalException(const EXCEPTION_RECORD* record,
                           const std::function<void(const EExternal&)>& use);
