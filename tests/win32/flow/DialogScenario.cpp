// A windowed program that links the reporting library and fails, for the
// dialog tests: they find its dialogs on the screen and answer them as a user
// would. argv: <scenario> <file>: what it has to say goes to the file, one line
// each, as a windowed program has no console.
#include "framework/Runtime.h"
#include "framework/SysUtils.h"
#include "report/content/ModuleList.h"
#include "report/intercept/ExceptionLog.h"
#include "framework/WinHandles.h"
#include "tests/win32/GdiProbe.h"
#include "tests/win32/flow/ScenarioProgram.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>
#include <map>
#include <string>

namespace {

int argumentCount = 0;
char** arguments = nullptr;

void Say(const std::string& line) {
    if (argumentCount < 3)
        return;
    AppendLine(arguments[2], line);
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

LARGE_INTEGER Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now;
}

std::atomic<LONGLONG> eventAt{0};
std::atomic<bool> closing{true};
std::vector<double> shownAfter; // milliseconds from the exception event to the dialog

// Answers each dialog with OK as soon as it is on the screen, noting how long
// it took to get there from the exception event.
DWORD WINAPI PressOk(void*) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    while (closing) {
        HWND dialog = nullptr;
        EnumWindows(FindOwnDialog, reinterpret_cast<LPARAM>(&dialog));
        if (!dialog) {
            Sleep(1);
            continue;
        }
        shownAfter.push_back(static_cast<double>(Now().QuadPart - eventAt) * 1000.0 /
                             static_cast<double>(frequency.QuadPart));
        Sleep(30); // painted and its list filled before it goes
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(2, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, 2)));
        while (closing && IsWindow(dialog))
            Sleep(1);
    }
    return 0;
}

BOOL CALLBACK CountOwnWindow(HWND window, LPARAM counter) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    *reinterpret_cast<int*>(counter) += process == GetCurrentProcessId();
    return TRUE;
}

// argv: many <file> <count>: count dialogs in the detailed form, each
// answered at once; the graphics objects and windows of the process before and
// after. timing <file> <count>: the same with the options as they are.
void ShowMany(int count) {
    auto windows = [] {
        int n = 0;
        EnumWindows(CountOwnWindow, reinterpret_cast<LPARAM>(&n));
        return n;
    };
    HANDLE presser = CreateThread(nullptr, 0, PressOk, nullptr, 0, nullptr);
    // The first dialogs make what the system keeps for the process (classes,
    // cached device contexts of the list's windows).
    const int warmUp = std::min(count, 3);
    for (int i = 0; i < warmUp; ++i)
        Guarded(Level1);
    const int objects = CountLiveGdiObjects(), windowsBefore = windows();
    const long held = GdiObjectsHeld();
    for (int i = warmUp; i < count; ++i) {
        Guarded(Level1);
    }
    Say("objects " + std::to_string(objects) + " " + std::to_string(CountLiveGdiObjects()));
    Say("windows " + std::to_string(windowsBefore) + " " + std::to_string(windows()));
    Say("held " + std::to_string(held) + " " + std::to_string(GdiObjectsHeld()));
    closing = false;
    WaitForSingleObject(presser, INFINITE);
    CloseHandle(presser);
    std::sort(shownAfter.begin(), shownAfter.end());
    if (!shownAfter.empty())
        Say("shown after " + std::to_string(shownAfter[shownAfter.size() / 2]) + " ms (median of " +
            std::to_string(shownAfter.size()) + ")");
}

DWORD WINAPI FailAtTopLevel(void*) {
    ThrowConvertError();
    return 0;
}

LRESULT CALLBACK PlainWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    return DefWindowProcA(window, message, w, l);
}

// The main window minimised, and the main thread waiting, without a message
// loop, for a thread that fails: nothing of the report may wait for it.
void MinimisedMainThreadWaits() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = PlainWindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "DialogScenarioMain";
    RegisterClassA(&windowClass);
    const TWindowHandle window(CreateWindowExA(0, "DialogScenarioMain", "Dialog scenario",
                                               WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 300, 200,
                                               nullptr, nullptr, windowClass.hInstance, nullptr));
    ShowWindow(window.Get(), SW_MINIMIZE);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&message);
    Say(IsIconic(window.Get()) ? "minimised" : "not minimised");
    const TKernelHandle worker(CreateThread(nullptr, 0, FailAtTopLevel, nullptr, 0, nullptr));
    WaitForSingleObject(worker.Get(), INFINITE);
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
    } else if (scenario == "restart" && argumentCount > 3) {
        // The program started again finds the mark of the first run.
        if (GetFileAttributesA(arguments[3]) != INVALID_FILE_ATTRIBUTES) {
            Say("restarted");
            DeleteFileA(arguments[3]);
            return 0;
        }
        if (FILE* mark = std::fopen(arguments[3], "wb"))
            std::fclose(mark);
        options.SetCloseButtonVisible(true);
        options.SetCloseButtonAfter(0);
        options.SetCloseAction(TCloseAction::Restart);
    } else if (scenario == "ownlook") {
        options.SetDialogFlags(options.DialogFlags() | dfOwnLook);
    } else if (scenario == "many") {
        // The detailed form on the call stack: its list, pictures and pages too.
        options.SetDialogFlags(options.DialogFlags() | dfDetailsOpen);
        options.SetStartTab(1);
    } else if (scenario == "detailed") {
        options.SetDialogFlags(options.DialogFlags() | dfDetailsOpen);
        options.SetStartTab(1);
    } else if (scenario == "countdown") {
        options.SetDialogCloseSeconds(2);
    } else if (scenario == "steps" && argumentCount > 3) {
        options.SetLogFlags(options.LogFlags() | lfAskForSteps);
        options.SetSaveLog(true);
        options.SetLogFolder(arguments[3]);
    }
    TVantorLogEvents events;
    events.OnExceptionNotify = [](TVantorExceptionRecord&, bool&) { eventAt = Now().QuadPart; };
    events.OnCustomDataRequest = [scenario](TVantorExceptionRecord&, std::string& text) {
        if (scenario == "dialog")
            text = "Order 42 was open";
    };
    events.OnExceptionAction = [](TVantorExceptionRecord&, int action, bool&) {
        if (action != atShowingError && action != atShownError)
            Say("action " + std::to_string(action));
    };
    // A second thread, so that the call stack has two groups to fold.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiter = CreateThread(nullptr, 0, Waiting, stop, 0, nullptr);
    Sleep(50);
    Say("failing");
    if ((scenario == "many" || scenario == "timing") && argumentCount > 3)
        ShowMany(std::atoi(arguments[3]));
    else if (scenario == "minimised-wait")
        MinimisedMainThreadWaits();
    else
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
    return RunWithLibrary(Program);
}
