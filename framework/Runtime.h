// The runtime layer's program start and exit: an ordered table of units, each with
// an initialisation and a finalisation. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

struct TUnitEntry {
    const char* Name;
    void (*Initialization)(); // may be null
    void (*Finalization)();   // may be null
};

// What the runtime does with an exception that nothing handled: the program's
// last chance to say what happened. The default prints to standard error.
using TLastChanceProc = void (*)(const char* where, std::exception_ptr e);
void SetLastChanceProc(TLastChanceProc proc);

// Initialises the units in table order, runs the program body, then finalises the
// initialised units in reverse order. An exception escaping an initialisation or
// the body goes to the last-chance procedure and makes the exit code 1; the units
// already initialised are still finalised.
int RunProgram(TUnitEntry* units, size_t count, int (*body)());

// The unit being initialised or finalised, or null.
const char* CurrentUnitName();

// The table RunProgram is running, or null before it starts. Its entries may be
// replaced while it runs (an exception-reporting library wraps the last ones to
// learn when the program's units are done); RunProgram reads each entry when it
// calls it.
TUnitEntry* RunningUnitTable(size_t& count);

// The procedure installed now.
TLastChanceProc LastChanceProc();

// Routines whose catch is a handler of last resort: whatever it catches was not
// handled by the program (the program's own frame, a thread's top level, the
// message loop of the windowing framework). A reporting library that meets such
// a frame first while an exception is raised reports it then, with the raising
// stack still intact. Recognised by the routine's first instruction.
enum class TGuardKind : uint8_t { None = 0, Program = 1, Thread = 2, Application = 3, Web = 4 };
void RegisterGuardRoutine(const void* routineStart, TGuardKind kind);
TGuardKind GuardRoutineKind(uintptr_t routineStart);
