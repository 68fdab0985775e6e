// A windowed program that links the reporting library and fails, for the
// dialog tests: they find its dialogs on the screen and answer them as a user
// would. argv: <scenario> <file>: what it has to say goes to the file, one line
// each, as a windowed program has no console.
#include "framework/Runtime.h"
#include "framework/SysUtils.h"
#include "report/content/ModuleList.h"
#include "report/intercept/ExceptionLog.h"

#include <windows.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

int argumentCount = 0;
char** arguments = nullptr;

void Say(const std::string& line) {
    if (argumentCount < 3)
        return;
    if (FILE* out = std::fopen(arguments[2], "ab")) {
        std::fprintf(out, "%s\n", line.c_str());
        std::fclose(out);
    }
}

[[gnu::noinline]] void ThrowConvertError() {
    throw EConvertError("Not a number");
}

[[gnu::noinline]] void Level1() {
    ThrowConvertError();
}

// A handler of last resort of the program's own: what it catches is reported.
[[gnu::noinline]] void Guarded(void (*call)()) {
    try {
        call();
    } catch (...) {
        Say("guard caught");
    }
}

TVantorModuleOptions& ProgramOptions() {
    return *FindModule(GetModuleHandleA(nullptr))->Options;
}

DWORD WINAPI Waiting(void* stop) {
    return WaitForSingleObject(static_cast<HANDLE>(stop), INFINITE);
}

int Program() {
    RegisterGuardRoutine(reinterpret_cast<const void*>(&Guarded), TGuardKind::Application);
    const std::string scenario = argumentCount > 1 ? arguments[1] : "";
    TVantorModuleOptions& options = ProgramOptions();
    if (scenario == "terminate") {
        options.SetCloseButtonVisible(true);
        options.SetCloseButtonAfter(0);
        options.SetCloseAction(TCloseAction::Terminate);
    } else if (scenario == "countdown") {
        options.SetDialogCloseSeconds(2);
    } else if (scenario == "steps" && argumentCount > 3) {
        options.SetLogFlags(options.LogFlags() | lfAskForSteps);
        options.SetSaveLog(true);
        options.SetLogFolder(arguments[3]);
    }
    TVantorLogEvents events;
    events.OnExceptionAction = [](TVantorExceptionRecord&, int action, bool&) {
        Say("action " + std::to_string(action));
    };
    // A second thread, so that the call stack has two groups to fold.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiter = CreateThread(nullptr, 0, Waiting, stop, 0, nullptr);
    Sleep(50);
    Say("failing");
    Guarded(Level1);
    Say("went on");
    SetEvent(stop);
    WaitForSingleObject(waiter, INFINITE);
    CloseHandle(waiter);
    CloseHandle(stop);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    argumentCount = argc;
    arguments = argv;
    std::vector<TUnitEntry> units = {{"System", nullptr, nullptr}};
    for (const TUnitEntry& unit : VantorLogUnits())
        units.push_back(unit);
    return RunProgram(units.data(), units.size(), Program);
}
