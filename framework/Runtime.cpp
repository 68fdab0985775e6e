/*
 * Runs a program as an ordered table of units and holds the program-wide state other code reads:
 * the last-chance procedure, the unit now running, the running table and a fixed list of guard
 * routines recognised by start address. RunProgram registers itself as the Program guard,
 * publishes the table, initialises units, runs the body and finalises in reverse. The state is
 * atomic so that any thread may read it.
 */
#include "framework/Runtime.h"

#include "framework/SysUtils.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

void PrintLastChance(const char* where, std::exception_ptr e) {
    std::string text = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        text = "Exception " + ExceptionClassName(ex) + ": " + ex.what();
    } catch (...) {
    }
    std::fprintf(stderr, "%s %s\n", text.c_str(), where);
}

// Program-wide: set by the main thread at start-up and read by any thread.
std::atomic<TLastChanceProc> lastChance{PrintLastChance};
std::atomic<const char*> currentUnit{nullptr};
std::atomic<TUnitEntry*> runningUnits{nullptr};
std::atomic<size_t> runningUnitCount{0};

struct TGuard {
    std::atomic<uintptr_t> Start{0};
    std::atomic<TGuardKind> Kind{TGuardKind::None};
};
constexpr size_t kMaxGuards = 16;
TGuard guards[kMaxGuards];

} // namespace

void SetLastChanceProc(TLastChanceProc proc) {
    // Passing null restores the printing default.
    lastChance = proc ? proc : PrintLastChance;
}

TLastChanceProc LastChanceProc() {
    return lastChance;
}

TUnitEntry* RunningUnitTable(size_t& count) {
    count = runningUnitCount;
    return runningUnits;
}

void RegisterGuardRoutine(const void* routineStart, TGuardKind kind) {
    const auto start = reinterpret_cast<uintptr_t>(routineStart);
    for (TGuard& guard : guards) {
        uintptr_t expected = 0;
        // Re-registering the same routine only updates its kind; otherwise the first free slot is
        // claimed atomically, and with all 16 slots taken the call does nothing.
        if (guard.Start == start || guard.Start.compare_exchange_strong(expected, start)) {
            guard.Kind = kind;
            return;
        }
    }
}

TGuardKind GuardRoutineKind(uintptr_t routineStart) {
    for (const TGuard& guard : guards) {
        const uintptr_t start = guard.Start;
        // Slots are filled from the front, so the first empty slot ends the search.
        if (start == 0)
            break;
        if (start == routineStart)
            return guard.Kind;
    }
    return TGuardKind::None;
}

const char* CurrentUnitName() {
    return currentUnit;
}

int RunProgram(TUnitEntry* units, size_t count, int (*body)()) {
    int exitCode = 0;
    // Counts only units whose initialisation returned, so a failing unit is not finalised: if the
    // third throws, initialised is 2 and units 1 and 0 are finalised.
    size_t initialised = 0;
    std::string where;
    RegisterGuardRoutine(reinterpret_cast<const void*>(&RunProgram), TGuardKind::Program);
    runningUnitCount = count;
    runningUnits = units;
    try {
        for (; initialised < count; ++initialised) {
            // Each entry is read when it is called, so replacements made while running take
            // effect.
            currentUnit = units[initialised].Name;
            where = std::string("in the initialization of unit ") + units[initialised].Name;
            if (units[initialised].Initialization)
                units[initialised].Initialization();
        }
        currentUnit = nullptr;
        where = "in the program";
        exitCode = body();
    } catch (const EAbort&) {
        // EAbort ends the program silently, without the last-chance procedure.
        exitCode = 1;
    } catch (...) {
        lastChance.load()(where.c_str(), std::current_exception());
        exitCode = 1;
    }
    while (initialised > 0) {
        // Reverse order, each finalisation guarded on its own so that one failure does not skip
        // the rest.
        TUnitEntry& unit = units[--initialised];
        currentUnit = unit.Name;
        try {
            if (unit.Finalization)
                unit.Finalization();
        } catch (...) {
            where = std::string("in the finalization of unit ") + unit.Name;
            lastChance.load()(where.c_str(), std::current_exception());
            exitCode = 1;
        }
    }
    currentUnit = nullptr;
    runningUnits = nullptr;
    return exitCode;
}
