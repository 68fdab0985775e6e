// Processor faults in the program's own code become exceptions of the runtime
// layer (EAccessViolation, EDivByZero, ...) thrown as if from the faulting
// instruction, so that a catch around it sees them. The code is built with
// -fnon-call-exceptions, which gives every instruction that may fault its place
// in the exception tables. Faults anywhere else (system DLLs, Wine's own probing
// reads, generated code) pass on untouched, and so does a stack overflow, which
// leaves no room to raise in.
#pragma once

// Installs the vectored handler for the code of the module that holds the
// library; a second call changes nothing. False when it cannot be installed.
bool InstallExceptionFactory();
void RemoveExceptionFactory();
