// A windowed program whose main thread stops answering, for the freeze tests
// and the freeze benchmark. argv: <scenario> <file> [argument]: what it has to
// say goes to the file, one line each; the report texts to <file>.<n>.
//   short          the main thread blocks for 1.5 s
//   long           it blocks for 6 s: two time-outs of 2 s and their reports, with room
//                  for a slow machine, and none for a third
//   switch         FreezeCheck off, then on with Enabled off, then Enabled on,
//                  blocking 2.5 s after each
//   seconds <n>    FreezeSeconds n at run time; 1.5 s answering, then 1.6 s blocked
//   paused         another thread's report pauses the main thread while its
//                  dialog is open
//   copy           the main window's note is on the clipboard and the main
//                  thread blocks for 8 s: how soon it runs again once the
//                  report's dialog is answered
//   allocating     the main thread hangs in a loop that allocates for 3 s
//   timing <n>     n blocks of 2.3 s without the dialog: from the freeze
//                  time-out to the exception event
//   handler        the main thread blocks for 5 s holding the program's lock,
//                  which the report's event handler takes too
//   dll            the main thread loads a library whose start-up blocks for
//                  6 s (the loader's lock held); how many threads the process
//                  gained meanwhile
//   stdout         the same while the main thread holds the standard output's
//                  lock for 6 s
//   window         the main thread asks the window manager about its window
//                  for 4 s without answering messages
//   profile        the main thread reads a profile file over and over for
//                  3 s (the profile lock, which the dialog takes too)
//   gdi            it makes and deletes brushes for 3 s (the graphics lock,
//                  which painting takes)
//   throwing       it throws and catches for 3 s (the unwinder's lock)
//   paused copy    the note is on the clipboard and another thread's report
//                  pauses the main thread; the copy box is ticked: how soon
//                  that thread ends once the dialog is answered
//   busy           another thread reports an exception every 250 ms while
//                  the main thread blocks for 4.5 s; no dialogs
//   stop           the freeze report's event handler switches FreezeCheck
//                  off; the main thread blocks for 6 s
#include "framework/Runtime.h"
#include "framework/SysUtils.h"
#include "report/config/VantorLogOptionsEx.h"
#include "report/content/ModuleList.h"
#include "report/intercept/ExceptionLog.h"
#include "report/intercept/FreezeWatchdog.h"
#include "tests/win32/flow/ScenarioProgram.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

int argumentCount = 0;
char** arguments = nullptr;
std::mutex sayLock;

void Say(const std::string& line) {
    if (argumentCount < 3)
        return;
    std::lock_guard<std::mutex> held(sayLock);
    AppendLine(arguments[2], line);
}

void Keep(const std::string& text, int number) {
    const std::string name = std::string(arguments[2]) + "." + std::to_string(number);
    if (FILE* out = std::fopen(name.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
}

double NowMs() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

constexpr UINT kBlock = WM_APP + 1;
HWND mainWindow = nullptr;
HWND editWindow = nullptr;
HANDLE blockDone = nullptr;
std::atomic<double> blockStarted{0};
std::atomic<double> lastAnswered{0}, answeredBeforeBlock{0}; // the watchdog's questions

std::atomic<int> reports{0};
std::atomic<ULONGLONG> heartbeat{0}; // the blocked main thread still runs
// The watchdog thread's, read after the loop: from FreezeSeconds after the
// block's start, and from the watchdog's own time-out (its first unanswered
// question comes 5 x 50 ms after the last answer; the time-out 2 s later).
std::vector<double> latencies, afterTimeout;

// Where the tests expect the freeze reports to point.
[[gnu::noinline]] void BlockMainThread(DWORD milliseconds) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    volatile uint32_t spin = 0;
    while ((heartbeat = GetTickCount64()) < end)
        for (int i = 0; i < 100000; ++i)
            spin = spin + 1;
}

// A hang that allocates all the time: the report must not stop it inside the
// heap it needs itself.
[[gnu::noinline]] void AllocateForAWhile(DWORD milliseconds) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    std::vector<std::string> kept;
    while (GetTickCount64() < end) {
        kept.emplace_back(200 + kept.size() % 300, 'x');
        if (kept.size() > 1000)
            kept.clear();
    }
}

CRITICAL_SECTION programLock;

// A hang inside the window manager's calls, never answering a message.
[[gnu::noinline]] void AskAboutTheWindow(DWORD milliseconds) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    while (GetTickCount64() < end)
        for (int i = 0; i < 100; ++i)
            GetWindowLongA(editWindow, GWL_STYLE);
}

// Hangs that take and release a lock of the system or the runtime all the time.
[[gnu::noinline]] void ReadAProfile(DWORD milliseconds) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    char value[64];
    while (GetTickCount64() < end)
        GetPrivateProfileStringA("Section", "Key", "x", value, sizeof value, "FreezeScenario.ini");
}

[[gnu::noinline]] void MakeBrushes(DWORD milliseconds) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    while (GetTickCount64() < end)
        DeleteObject(CreateSolidBrush(RGB(1, 2, 3)));
}

[[gnu::noinline]] void ThrowAndCatch(DWORD milliseconds) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    while (GetTickCount64() < end) {
        try {
            throw EConvertError("again");
        } catch (const EConvertError&) {
        }
    }
}

enum TBlockKind : LPARAM {
    bkSpin,
    bkAllocate,
    bkHoldLock,
    bkLoadLibrary,
    bkWindowCalls,
    bkProfile,
    bkBrushes,
    bkThrow,
    bkHoldStdout
};

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == kBlock) {
        Say("blocking " + std::to_string(w));
        blockStarted = NowMs();
        answeredBeforeBlock = lastAnswered.load();
        const DWORD milliseconds = static_cast<DWORD>(w);
        if (l == bkAllocate) {
            AllocateForAWhile(milliseconds);
        } else if (l == bkHoldLock) {
            EnterCriticalSection(&programLock);
            BlockMainThread(milliseconds);
            LeaveCriticalSection(&programLock);
        } else if (l == bkLoadLibrary) {
            SetEnvironmentVariableA("SLOW_START_MS", std::to_string(milliseconds).c_str());
            if (HMODULE slow = LoadLibraryA("SlowStart.dll"))
                FreeLibrary(slow);
            else
                Say("SlowStart.dll not loaded");
        } else if (l == bkWindowCalls) {
            AskAboutTheWindow(milliseconds);
        } else if (l == bkProfile) {
            ReadAProfile(milliseconds);
        } else if (l == bkBrushes) {
            MakeBrushes(milliseconds);
        } else if (l == bkThrow) {
            ThrowAndCatch(milliseconds);
        } else if (l == bkHoldStdout) {
            _lock_file(stdout); // as a write to a full pipe would
            BlockMainThread(milliseconds);
            _unlock_file(stdout);
        } else {
            BlockMainThread(milliseconds);
        }
        Say("unblocked (" + std::to_string(static_cast<int>(NowMs() - blockStarted)) + " ms)");
        SetEvent(blockDone);
        return 0;
    }
    if (message == WM_NULL)
        lastAnswered = NowMs();
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, w, l);
}

void Block(DWORD milliseconds, TBlockKind kind = bkSpin) {
    PostMessageA(mainWindow, kBlock, milliseconds, kind);
    WaitForSingleObject(blockDone, INFINITE);
}

TVantorModuleOptions& ProgramOptions() {
    return *FindModule(GetModuleHandleA(nullptr))->Options;
}

[[gnu::noinline]] void ThrowConvertError() {
    throw EConvertError("Not a number");
}

[[gnu::noinline]] void Guarded(void (*call)()) {
    try {
        call();
    } catch (...) {
    }
}

DWORD WINAPI FailInAnotherThread(void*) {
    Guarded(ThrowConvertError);
    return 0;
}

std::atomic<bool> keepFailing{true};

DWORD WINAPI FailAgainAndAgain(void*) {
    while (keepFailing) {
        Guarded(ThrowConvertError);
        Sleep(250);
    }
    return 0;
}

DWORD WINAPI BlockLong(void*) {
    Block(8000);
    return 0;
}

// The user copied the note: the program's own window owns the clipboard.
void CopyTheNote() {
    SendMessageA(editWindow, EM_SETSEL, 0, -1);
    SendMessageA(editWindow, WM_COPY, 0, 0);
}

// Waits for the report's dialog to come and go while the thread that leads
// to it runs; when it went (0 when none came).
ULONGLONG WhenTheDialogIsAnswered(HANDLE thread) {
    HWND dialog = nullptr;
    while (!dialog && WaitForSingleObject(thread, 10) == WAIT_TIMEOUT)
        EnumWindows(FindOwnDialog, reinterpret_cast<LPARAM>(&dialog));
    while (dialog && IsWindow(dialog))
        Sleep(1);
    return GetTickCount64();
}

int ThreadsOfThisProcess() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return count;
}

void Running() {
    Say(std::string("watchdog ") + (FreezeWatchdogRunning() ? "running" : "stopped"));
}

// The scenario, from a thread of its own while the main thread runs its loop.
DWORD WINAPI Director(void*) {
    const std::string scenario = arguments[1];
    Sleep(500); // the watchdog finds the window
    if (scenario == "short") {
        Block(1500);
        Sleep(3000);
    } else if (scenario == "long") {
        CopyTheNote();
        Block(6000);
        Sleep(1000);
    } else if (scenario == "copy") {
        CopyTheNote();
        HANDLE blocking = CreateThread(nullptr, 0, BlockLong, nullptr, 0, nullptr);
        const ULONGLONG answered = WhenTheDialogIsAnswered(blocking);
        while (heartbeat <= answered + 10 && WaitForSingleObject(blocking, 10) == WAIT_TIMEOUT) {
        }
        Say("ran again " + std::to_string(heartbeat - answered) + " ms after the answer");
        WaitForSingleObject(blocking, INFINITE);
        CloseHandle(blocking);
    } else if (scenario == "allocating") {
        Block(3000, bkAllocate);
        Sleep(500);
    } else if (scenario == "switch") {
        Running();
        CurrentVantorLogOptions().SetFreezeCheck(false);
        Running();
        Block(2500);
        CurrentVantorLogOptions().SetEnabled(false);
        CurrentVantorLogOptions().SetFreezeCheck(true);
        Running();
        Block(2500);
        CurrentVantorLogOptions().SetEnabled(true);
        Running();
        Block(2500);
        Sleep(500);
    } else if (scenario == "seconds" && argumentCount > 3) {
        CurrentVantorLogOptions().SetFreezeSeconds(std::atoi(arguments[3]));
        Sleep(1500);
        Block(1600);
        Sleep(500);
    } else if (scenario == "paused") {
        HANDLE failing = CreateThread(nullptr, 0, FailInAnotherThread, nullptr, 0, nullptr);
        WaitForSingleObject(failing, INFINITE);
        CloseHandle(failing);
        Sleep(1000);
    } else if (scenario == "handler") {
        Block(5000, bkHoldLock);
        Sleep(500);
    } else if (scenario == "dll" || scenario == "stdout") {
        const int before = ThreadsOfThisProcess();
        int most = before;
        PostMessageA(mainWindow, kBlock, 6000, scenario == "dll" ? bkLoadLibrary : bkHoldStdout);
        while (WaitForSingleObject(blockDone, 250) == WAIT_TIMEOUT)
            most = std::max(most, ThreadsOfThisProcess());
        Say("threads gained " + std::to_string(most - before));
        Sleep(500);
    } else if (scenario == "profile" || scenario == "gdi" || scenario == "throwing") {
        Block(3000, scenario == "profile" ? bkProfile : scenario == "gdi" ? bkBrushes : bkThrow);
        Sleep(500);
    } else if (scenario == "paused-copy") {
        CopyTheNote();
        HANDLE failing = CreateThread(nullptr, 0, FailInAnotherThread, nullptr, 0, nullptr);
        const ULONGLONG answered = WhenTheDialogIsAnswered(failing);
        WaitForSingleObject(failing, INFINITE);
        CloseHandle(failing);
        Say("failing thread ended " + std::to_string(GetTickCount64() - answered) +
            " ms after the answer");
        Sleep(500);
    } else if (scenario == "window") {
        Block(4000, bkWindowCalls);
        Sleep(500);
    } else if (scenario == "busy") {
        HANDLE failing = CreateThread(nullptr, 0, FailAgainAndAgain, nullptr, 0, nullptr);
        Sleep(600);
        Block(4500);
        keepFailing = false;
        WaitForSingleObject(failing, INFINITE);
        CloseHandle(failing);
    } else if (scenario == "stop") {
        Block(6000);
        Running();
        Sleep(500);
    } else if (scenario == "timing" && argumentCount > 3) {
        for (int i = std::atoi(arguments[3]); i > 0; --i) {
            Block(2300);
            Sleep(300);
        }
    }
    PostMessageA(mainWindow, WM_CLOSE, 0, 0);
    return 0;
}

int Program() {
    RegisterGuardRoutine(reinterpret_cast<const void*>(&Guarded), TGuardKind::Application);
    const std::string scenario = argumentCount > 1 ? arguments[1] : "";
    if (scenario == "paused" || scenario == "paused-copy")
        ProgramOptions().SetBehaviourFlags(bfPauseRuntimeThreads);
    if (scenario == "timing" || scenario == "busy")
        ProgramOptions().SetDialogFlags(ProgramOptions().DialogFlags() & ~dfShowException);
    blockDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    InitializeCriticalSection(&programLock);
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "FreezeScenarioWindow";
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    RegisterClassA(&windowClass);
    mainWindow = CreateWindowExA(0, windowClass.lpszClassName, "Freeze scenario",
                                 WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 400, 200, nullptr,
                                 nullptr, windowClass.hInstance, nullptr);
    editWindow = CreateWindowExA(0, "EDIT", "Order 42", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 10,
                                 200, 24, mainWindow, nullptr, windowClass.hInstance, nullptr);
    SetFocus(editWindow);
    TVantorLogEvents events;
    const DWORD mainThread = GetCurrentThreadId();
    events.OnExceptionNotify = [mainThread, scenario](TVantorExceptionRecord& record, bool&) {
        const double at = NowMs();
        const int number = ++reports;
        latencies.push_back(at - blockStarted - 2000.0);
        afterTimeout.push_back(at - answeredBeforeBlock - 250.0 - 2000.0);
        // The main thread's entries, as the report lists them.
        std::string stack;
        int taken = 0;
        for (size_t i = 0; record.CallStack && i < record.CallStack->Count() && taken < 64; ++i) {
            const TVantorDebugInfo& entry = *(*record.CallStack)[i];
            if (entry.ThreadID == mainThread && entry.Running) {
                stack += " " + (entry.ProcedureName.empty() ? "?" : entry.ProcedureName);
                ++taken;
            }
        }
        Say("reported " + record.ExceptionObject.ClassName() + " thread " +
            (record.ThreadID == mainThread ? "main" : "other") + " stack" + stack + " (" +
            std::to_string(static_cast<int>(at - blockStarted)) + " ms into the block)");
        Keep(record.LogText, number);
        if (scenario == "handler" && record.ExceptionObject.As<EFrozenApplication>()) {
            EnterCriticalSection(&programLock); // held by the frozen main thread
            LeaveCriticalSection(&programLock);
            Say("the handler took the program's lock");
        }
        if (scenario == "stop" && record.ExceptionObject.As<EFrozenApplication>()) {
            CurrentVantorLogOptions().SetFreezeCheck(false);
            Running();
        }
    };
    events.OnExceptionAction = [](TVantorExceptionRecord&, int action, bool&) {
        Say("action " + std::to_string(action) + " (" +
            std::to_string(static_cast<int>(NowMs() - blockStarted)) + " ms into the block)");
    };
    HANDLE director = CreateThread(nullptr, 0, Director, nullptr, 0, nullptr);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    WaitForSingleObject(director, INFINITE);
    CloseHandle(director);
    auto figures = [](const char* what, std::vector<double> values) {
        std::sort(values.begin(), values.end());
        Say(std::string(what) + " to the exception event: median " +
            std::to_string(static_cast<int>(values[values.size() / 2])) + " ms, least " +
            std::to_string(static_cast<int>(values.front())) + " ms, most " +
            std::to_string(static_cast<int>(values.back())) + " ms (" +
            std::to_string(values.size()) + " reports)");
    };
    if (scenario == "timing" && !latencies.empty()) {
        figures("the watchdog's time-out", afterTimeout);
        figures("FreezeSeconds after the block's start", latencies);
    }
    Say("reports " + std::to_string(reports.load()));
    Say("went on");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    argumentCount = argc;
    arguments = argv;
    return RunWithLibrary(Program);
}
