#include "report/intercept/ExceptionLog.h"

#include "report/intercept/HookEngine.h"

std::vector<TUnitEntry> VantorLogUnits() {
    return {
        {"VantorLogTexts", nullptr, nullptr},
        {"VantorLogOptions", nullptr, nullptr},
        {"HookEngine", HookEngineInitialization, HookEngineFinalization},
    };
}

bool ExceptionManager(const TExceptionObject*, void*, THandlerKind, HMODULE) {
    return true;
}
