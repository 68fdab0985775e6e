// A program that links the reporting library and carries its own debug block,
// run by the flow tests with a scenario on its command line. What the library
// does is read back as a user would: lines on standard output (an exception
// event subscriber writes the record it sees; lines start with "@"), the exit
// code, and files.
#include "framework/Forms.h"
#include "framework/Runtime.h"
#include "framework/SysUtils.h"
#include "framework/Threads.h"
#include "report/content/LogFile.h"
#include "report/content/ModuleList.h"
#include "report/intercept/ExceptionLog.h"
#include "report/intercept/InternalErrorLog.h"
#include "report/intercept/ReportTextWin.h"
#include "report/intercept/ThreadList.h"
#include "tests/win32/flow/ScenarioProgram.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

int argumentCount = 0;
char** arguments = nullptr;
std::atomic<int> eventsRunning{0};
std::atomic<int> eventsSeen{0};
std::atomic<bool> overlapped{false};

void Say(const std::string& line) {
    std::string text = "@" + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string Hex(uintptr_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(value));
    return buffer;
}

// What the exception event sees, written for the test to read.
void DescribeRecord(TVantorExceptionRecord& record) {
    std::string line = "event class=" + record.ExceptionObject.ClassName() +
                       " address=" + Hex(record.ExceptionAddress) +
                       " thread=" + std::to_string(record.ThreadID) +
                       " current=" + std::to_string(GetCurrentThreadId());
    const CONTEXT& context = ThisThreadState().SavedContext;
    if (context.ContextFlags != 0)
        line += " eip=" + Hex(context.Eip) + " esp=" + Hex(context.Esp);
    Say(line);
    std::string running = "stack";
    std::string creation = "creation";
    std::set<uint32_t> threads;
    if (record.CallStack) {
        // The failing thread's walk, then where its creator started it (a
        // creation stack is listed under the creator's ID, right after).
        bool afterFailing = false, inCreation = false;
        for (size_t i = 0; i < record.CallStack->Count(); ++i) {
            const TVantorDebugInfo& entry = *(*record.CallStack)[i];
            threads.insert(entry.ThreadID);
            const bool failing = entry.Running && entry.ThreadID == record.ThreadID;
            inCreation = !entry.Running && (afterFailing || inCreation);
            afterFailing = failing;
            if (entry.ProcedureName.empty())
                continue;
            if (failing)
                running += " " + entry.ProcedureName;
            else if (inCreation)
                creation += " " + entry.ProcedureName;
        }
    }
    Say(running);
    Say(creation);
    // The first walk of the list: the thread where the exception was raised.
    if (record.CallStack && record.CallStack->Count() > 0) {
        const uint32_t first = (*record.CallStack)[0]->ThreadID;
        std::string walk = "first-walk thread=" + std::to_string(first);
        for (size_t i = 0; i < record.CallStack->Count(); ++i) {
            const TVantorDebugInfo& entry = *(*record.CallStack)[i];
            if (entry.ThreadID == first && entry.Running && !entry.ProcedureName.empty())
                walk += " " + entry.ProcedureName;
        }
        Say(walk);
    }
    Say("threads " + std::to_string(threads.size()));
    TVantorThreadsList* threadList = OpenThreadList();
    for (const TVantorThreadEntry& entry :
         threadList ? threadList->Snapshot() : std::vector<TVantorThreadEntry>())
        if (entry.ThreadID == record.ThreadID)
            Say("creator " + std::to_string(entry.CreatorThreadID));
}

// Where the report must place the throw.
constexpr int kThrowLine = __LINE__ + 2;
[[gnu::noinline]] void ThrowConvertError() {
    throw EConvertError("Not a number");
}

[[gnu::noinline]] void Level2() {
    ThrowConvertError();
}

[[gnu::noinline]] void Level1() {
    Level2();
}

// Faults in the program's own code; volatile keeps the compiler from seeing them.
[[gnu::noinline]] int ReadNull() {
    volatile int* volatile pointer = nullptr;
    return *pointer;
}

[[gnu::noinline]] int DivideByZero() {
    volatile int zero = 0;
    return 7 / zero;
}

volatile bool deeper = true;

[[gnu::noinline]] int Recurse(int depth) {
    volatile char room[512];
    room[0] = static_cast<char>(depth);
    return deeper ? Recurse(depth + 1) + room[0] : 0;
}

// A program's exception class whose message cannot be read.
class EBrokenMessage : public std::exception {
public:
    const char* what() const noexcept override { return nullptr; }
};

// A program's exception class whose message takes its time (asked by the
// report worker): the worker is held while the failing thread waits.
class ESlowMessage : public Exception {
public:
    ESlowMessage() : Exception("slow") {}
    const char* what() const noexcept override {
        Sleep(1500);
        return "Slow to describe";
    }
};

// A program's exception class that asks for a password while the report
// worker describes it, as the library asks when it opens a module's names.
class EAsksForPassword : public Exception {
public:
    EAsksForPassword() : Exception("asks") {}
    const char* what() const noexcept override {
        using TRequest = void (*)(char*, int);
        auto request = reinterpret_cast<TRequest>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleA(nullptr), "VantorLog_PasswordRequestEvent")));
        char counted[256] = {};
        if (request)
            request(counted, 255);
        Say("password got=" + std::string(counted + 1, static_cast<uint8_t>(counted[0])) +
            " worker=" + std::to_string(GetCurrentThreadId()));
        return "Asks for a password";
    }
};

class TFailingThread : public TThread {
public:
    TFailingThread() : TThread(true) {}

protected:
    void Execute() override { Level1(); }
};

DWORD WINAPI PlainFailingThread(void*) {
    Level1();
    return 0;
}

DWORD WINAPI FailAfterStart(void* start) {
    WaitForSingleObject(static_cast<HANDLE>(start), INFINITE);
    Level1();
    return 0;
}

BOOL CALLBACK FindOwnMessageBox(HWND window, LPARAM found) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char name[16] = {};
    GetClassNameA(window, name, sizeof name);
    if (process != GetCurrentProcessId() || !IsWindowVisible(window) ||
        std::strcmp(name, "#32770") != 0)
        return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

// A visible dialog box of this process, or null.
HWND OwnMessageBox() {
    HWND found = nullptr;
    EnumWindows(FindOwnMessageBox, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Answers the message boxes shown until the event is set, and says what each
// showed.
DWORD WINAPI CloseMessageBoxes(void* stop) {
    while (WaitForSingleObject(static_cast<HANDLE>(stop), 20) == WAIT_TIMEOUT) {
        HWND box = OwnMessageBox();
        if (!box)
            continue;
        char caption[256] = {};
        GetWindowTextA(box, caption, sizeof caption);
        std::string text;
        for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            char buffer[256] = {};
            GetWindowTextA(child, buffer, sizeof buffer);
            if (std::strstr(buffer, "number"))
                text = buffer;
        }
        Say(std::string("box caption=") + caption + " text=" + text);
        PostMessageA(box, WM_COMMAND, IDOK, 0);
        for (int i = 0; i < 500 && IsWindow(box); ++i)
            Sleep(10);
    }
    return 0;
}

// Runs call while a thread answers the message boxes it shows.
void AnsweringBoxes(void (*call)()) {
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE closer = CreateThread(nullptr, 0, CloseMessageBoxes, stop, 0, nullptr);
    call();
    Sleep(100);
    SetEvent(stop);
    WaitForSingleObject(closer, INFINITE);
    CloseHandle(closer);
    CloseHandle(stop);
}

// A handler of last resort of the program's own, as a message loop has one:
// what it catches is reported while it is raised.
[[gnu::noinline]] void Guarded(void (*call)()) {
    try {
        call();
    } catch (const std::exception& e) {
        Say(std::string("guard caught ") + e.what());
    } catch (...) {
        Say("guard caught");
    }
}

// Changes the options the library loads for every report: the program's own.
TVantorModuleOptions& ProgramOptions() {
    return *FindModule(GetModuleHandleA(nullptr))->Options;
}

// The program's options watch for repeated reports: limit of them within a
// minute ask for the end operation.
void WatchRepeats(int limit, TCloseAction action) {
    TVantorModuleOptions& options = ProgramOptions();
    options.SetBehaviourFlags(bfRepeatWatch);
    options.SetRepeatLimit(limit);
    options.SetRepeatMinutes(1);
    options.SetRepeatAction(action);
}

void ScenarioCaughtTyped() {
    try {
        Level1();
    } catch (const EConvertError& e) {
        Say(std::string("caught ") + e.what());
    }
}

void ScenarioCaughtAll() {
    try {
        Level1();
    } catch (...) {
        Say("caught");
    }
}

void ScenarioWrongCatch() {
    try {
        Level1();
    } catch (const EReadError&) {
        Say("wrongly caught");
    }
}

void ScenarioUncaught() {
    Level1();
}

template <class TFault> void FaultCaught(TFault fault) {
    try {
        fault();
        Say("no fault");
    } catch (const EAccessViolation& e) {
        Say(std::string("caught EAccessViolation ") + e.what());
    } catch (const EDivByZero& e) {
        Say(std::string("caught EDivByZero ") + e.what());
    }
    Say("went on");
}

void SayRoutine(const char* name, void* routine) {
    Say(std::string("routine ") + name + " " + Hex(reinterpret_cast<uintptr_t>(routine)));
}

void ScenarioThreadObject() {
    TFailingThread thread;
    thread.Start();
    thread.WaitFor();
    Say(std::string("fatal ") + (thread.FatalException() ? "kept" : "none"));
}

// Runs routine in a thread of its own and says how the thread ended.
void RunThreadToItsEnd(LPTHREAD_START_ROUTINE routine) {
    HANDLE thread = CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    Say("exit " + Hex(code));
}

void ScenarioPlainThread() {
    RunThreadToItsEnd(PlainFailingThread);
}

std::atomic<bool> keepThrowing{true};

// Throws and catches its own exception as fast as it can.
DWORD WINAPI ThrowingAndCatching(void*) {
    while (keepThrowing) {
        try {
            throw EReadError("caught at once");
        } catch (const EReadError&) {
        }
    }
    return 0;
}

// While one thread throws and catches in a loop, others let an exception of
// their own escape: each report is of the escaping exception.
void ScenarioSlotRace() {
    HANDLE busy = CreateThread(nullptr, 0, ThrowingAndCatching, nullptr, 0, nullptr);
    Sleep(20);
    for (int i = 0; i < 5; ++i)
        RunThreadToItsEnd(PlainFailingThread);
    keepThrowing = false;
    WaitForSingleObject(busy, INFINITE);
    CloseHandle(busy);
}

void ScenarioEightThreads() {
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> threads;
    for (int i = 0; i < 8; ++i)
        threads.push_back(CreateThread(nullptr, 0, FailAfterStart, start, 0, nullptr));
    Sleep(100);
    SetEvent(start);
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    for (HANDLE thread : threads)
        CloseHandle(thread);
    CloseHandle(start);
    Say("events " + std::to_string(eventsSeen.load()) +
        (overlapped ? " overlapping" : " one after another"));
}

DWORD WINAPI CountRun(void* counter) {
    ++*static_cast<std::atomic<int>*>(counter);
    return 0;
}

// Threads as programs often start them: the handle closed at once, no ID
// asked for; and one whose stack is only reserved, 256 MB of it.
void ScenarioDetachedThreads() {
    static std::atomic<int> ran{0};
    for (int i = 0; i < 64; ++i)
        CloseHandle(CreateThread(nullptr, 0, CountRun, &ran, 0, nullptr));
    HANDLE reserved = CreateThread(nullptr, 256u << 20, CountRun, &ran,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (reserved) {
        WaitForSingleObject(reserved, 10000);
        CloseHandle(reserved);
    }
    for (int waited = 0; ran < 65 && waited < 10000; waited += 10)
        Sleep(10);
    Say("threads ran " + std::to_string(ran.load()) + (reserved ? " reserved" : " no-reservation"));
}

void ScenarioFiltered() {
    TVantorModuleOptions& options = ProgramOptions();
    options.SetFiltersActive(true);
    options.FilterClasses().Add("Exception"); // an ancestor of EConvertError
    options.FilterTexts().Add("Please enter a number.");
    AnsweringBoxes([] {
        try {
            Level1();
        } catch (const EReadError&) {
        }
    });
}

// A window that counts what it answers while the failing main thread waits.
std::atomic<int> paints{0};
LRESULT CALLBACK CountingWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        BeginPaint(window, &paint);
        EndPaint(window, &paint);
        ++paints;
        return 0;
    }
    if (message == WM_USER + 1)
        return 42;
    return DefWindowProcA(window, message, wParam, lParam);
}

struct TProbe {
    HWND Window;
    int Answered = 0;
    int PaintsSeen = 0;
};

// Sends to the window and has it painted while the report is under way.
DWORD WINAPI ProbeWindow(void* parameter) {
    auto& probe = *static_cast<TProbe*>(parameter);
    Sleep(300);
    const int before = paints;
    for (int i = 0; i < 5; ++i) {
        DWORD_PTR answer = 0;
        if (SendMessageTimeoutA(probe.Window, WM_USER + 1, 0, 0, SMTO_NORMAL, 200, &answer) &&
            answer == 42)
            ++probe.Answered;
        InvalidateRect(probe.Window, nullptr, TRUE);
        Sleep(50);
    }
    probe.PaintsSeen = paints - before;
    return 0;
}

void ScenarioResponsive() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = CountingWindow;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "FlowScenarioWindow";
    RegisterClassA(&windowClass);
    HWND window =
        CreateWindowA("FlowScenarioWindow", "Flow scenario", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10,
                      10, 200, 100, nullptr, nullptr, windowClass.hInstance, nullptr);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&message);
    TProbe probe{window};
    HANDLE prober = CreateThread(nullptr, 0, ProbeWindow, &probe, 0, nullptr);
    Guarded([] { throw ESlowMessage(); });
    WaitForSingleObject(prober, INFINITE);
    CloseHandle(prober);
    Say("answered " + std::to_string(probe.Answered) + " painted " +
        std::to_string(probe.PaintsSeen));
    DestroyWindow(window);
}

void ScenarioTerminate() {
    WatchRepeats(1, TCloseAction::Terminate);
    ScenarioPlainThread();
    Say("still running");
}

void ScenarioRestart() {
    // argv: restart <marker file>
    const char* marker = argumentCount > 2 ? arguments[2] : "restart.txt";
    if (FILE* seen = std::fopen(marker, "rb")) {
        std::fclose(seen);
        FILE* again = std::fopen(marker, "ab");
        char directory[MAX_PATH] = {};
        GetCurrentDirectoryA(MAX_PATH, directory);
        std::fprintf(again, "restarted with %s in %s\n", GetCommandLineA(), directory);
        std::fclose(again);
        return;
    }
    FILE* first = std::fopen(marker, "wb");
    std::fprintf(first, "first run with %s\n", GetCommandLineA());
    std::fclose(first);
    WatchRepeats(1, TCloseAction::Restart);
    ScenarioPlainThread();
    Say("still running");
}

// The framework's application object handles what the program caught, twice
// from the same place: each is reported, and the framework's box still shows.
void ScenarioApplication() {
    AnsweringBoxes([] {
        TApplication application;
        for (int i = 0; i < 2; ++i) {
            try {
                Level1();
            } catch (...) {
                application.HandleException(nullptr);
            }
        }
    });
}

// An exception that leaves a function that promised not to throw.
[[gnu::noinline]] void Promised() noexcept {
    Level1();
}

DWORD WINAPI TerminatingThread(void*) {
    Promised();
    return 0;
}

DWORD WINAPI OverflowingThread(void*) {
    return static_cast<DWORD>(Recurse(0));
}

void ScenarioThreadOverflow() {
    RunThreadToItsEnd(OverflowingThread);
}

void SafecallBody(void*) {
    Level1();
}

// A call through the safecall wrapper: reported as it is raised, and not again
// when the caller raises its result.
void ScenarioSafecall() {
    Guarded([] { SafeCallCheck(SafeCall(SafecallBody, nullptr)); });
}

[[gnu::noinline]] void SynchronisedMethod() {
    Level1();
}

class TSynchronisingThread : public TThread {
public:
    TSynchronisingThread() : TThread(true) {}

protected:
    void Execute() override { Synchronize(SynchronisedMethod); }
};

// An exception of a synchronised call: reported where the calling thread
// raises it again, with the stack where it was first raised (the main thread).
void ScenarioSynchronize() {
    TSynchronisingThread thread;
    thread.Start();
    thread.WaitFor();
    Say("thread " + std::to_string(thread.ThreadID()));
}

// Taken over by the exception event: the library does no more.
void ScenarioHandleFalse() {
    Guarded(Level1);
}

// With a limit of 3 reports a minute, the third and the fourth ask for the end.
void ScenarioRepeat() {
    WatchRepeats(3, TCloseAction::Terminate);
    for (int i = 1; i <= 4; ++i) {
        Say("report " + std::to_string(i));
        Guarded(Level1);
    }
}

void ScenarioExcluded() {
    ExcludeThread(GetCurrentThreadId(), true);
    Guarded(Level1);
    ExcludeThread(GetCurrentThreadId(), false);
    SetExceptionHandling(false);
    Guarded(Level1);
    SetExceptionHandling(true);
    Guarded(Level1); // reported
}

// A unit whose initialisation fails, for the scenario that asks for it: only
// the runtime's own guard around the units catches it.
void ScenarioUnitInitialization() {
    if (argumentCount < 2 || std::string(arguments[1]) != "unit-init")
        return;
    TVantorLogGlobalEvents events;
    events.ExceptionNotify = [](TVantorExceptionRecord& record, bool&) {
        Say("global event class=" + record.ExceptionObject.ClassName());
    };
    SetGlobalEvents(events);
    Level1();
}

// argv: log-writer <log file> <tag> <count>: appends count reports, each saved
// by a store of its own, as one report after another would.
void ScenarioLogWriter() {
    if (argumentCount < 5)
        return;
    const std::string file = arguments[2], tag = arguments[3];
    const int count = std::atoi(arguments[4]);
    for (int i = 0; i < count; ++i) {
        std::string report = "Report " + tag + " " + std::to_string(i) + "\r\n";
        for (int line = 0; line < 40; ++line)
            report +=
                "  1." + std::to_string(line) + " Item : " + std::string(60, 'a' + i % 26) + "\r\n";
        TLogFile log(file, false);
        log.Add(report, 1000);
        log.Save();
    }
}

constexpr int kWaitLine = __LINE__ + 2;
[[gnu::noinline]] DWORD WINAPI WaitingThread(void* stop) {
    return WaitForSingleObject(static_cast<HANDLE>(stop), INFINITE) + 1;
}

// The reports go to a log file in the folder the command line names.
void LogInto(const char* folder, uint8_t logFlags) {
    TVantorModuleOptions& options = ProgramOptions();
    options.SetSaveLog(true);
    options.SetLogFolder(folder);
    options.SetLogFlags(logFlags);
}

// argv: report-log <folder>: an exception thrown in a known place, then a
// fault, each reported into the log while a second thread waits.
void ScenarioReportLog() {
    if (argumentCount < 3)
        return;
    LogInto(arguments[2], lfModulesSection | lfCpuSection);
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD waiterId = 0;
    HANDLE waiter = CreateThread(nullptr, 0, WaitingThread, stop, 0, &waiterId);
    Sleep(100);
    Say("waiter " + std::to_string(waiterId) + " throw-line=" + std::to_string(kThrowLine) +
        " wait-line=" + std::to_string(kWaitLine));
    Guarded(Level1);
    Guarded([] { ReadNull(); });
    SetEvent(stop);
    WaitForSingleObject(waiter, INFINITE);
    CloseHandle(waiter);
    CloseHandle(stop);
}

DWORD WINAPI Churn(void* stop) {
    // The heap and the C runtime's stream lock, taken all the time.
    FILE* sink = std::fopen("NUL", "w");
    for (unsigned i = 0; WaitForSingleObject(static_cast<HANDLE>(stop), 0) == WAIT_TIMEOUT; ++i) {
        std::vector<std::string> texts;
        for (int j = 0; j < 16; ++j)
            texts.push_back(std::string(64 + (i + j) % 512, 'x'));
        // Blocks too large for the heap's per-thread bins take its lock.
        texts.push_back(std::string(40000 + i % 4096, 'y'));
        if (sink)
            std::fprintf(sink, "%u %zu\n", i, texts.back().size());
    }
    if (sink)
        std::fclose(sink);
    return 0;
}

// argv: heap-load <folder> [pause]: four threads allocate, free and print
// while the main thread has ten exceptions reported into the log, each with
// every thread's stack; with "pause", every other thread is paused for the
// rest of each report.
void ScenarioHeapLoad() {
    if (argumentCount < 3)
        return;
    LogInto(arguments[2], 0);
    if (argumentCount > 3 && std::string(arguments[3]) == "pause")
        ProgramOptions().SetBehaviourFlags(bfPauseRuntimeThreads | bfPauseSystemThreads);
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> threads;
    for (int i = 0; i < 4; ++i)
        threads.push_back(CreateThread(nullptr, 0, Churn, stop, 0, nullptr));
    for (int i = 0; i < 10; ++i)
        Guarded(Level1);
    SetEvent(stop);
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    for (HANDLE thread : threads)
        CloseHandle(thread);
    CloseHandle(stop);
    Say("heap-load done");
}

[[gnu::noinline]] void ThrowLinesMessage() {
    throw Exception("first: line\n\n\n\nX: y\nlast");
}

// argv: duplicates <folder> [clear]: the same exception three times, a
// different one, and the first again; only what is new is stored. With
// "clear", a log of another program version is cleared first.
void ScenarioDuplicates() {
    if (argumentCount < 3)
        return;
    const bool clear = argumentCount > 3 && std::string(arguments[3]) == "clear";
    LogInto(arguments[2], lfSkipRepeatedErrors | (clear ? lfClearLogOnNewVersion : 0));
    for (int i = 0; i < 3; ++i)
        Guarded(ThrowLinesMessage);
    Guarded(Level1);
    Guarded(ThrowLinesMessage);
}

// argv: save-retry <folder>: the log's folder is not there yet, and no other
// place for it can be found (the profile folder is unknown), so the first save
// fails; the failure handler makes the folder and asks again.
void ScenarioSaveRetry() {
    if (argumentCount < 3)
        return;
    const std::string later = std::string(arguments[2]) + "\\later";
    DeleteFileA((later + "\\FlowScenario.elf").c_str());
    RemoveDirectoryA(later.c_str());
    SetEnvironmentVariableA("UserProfile", "Q:\\nowhere");
    LogInto(later.c_str(), 0);
    TVantorLogEvents events;
    events.OnExceptionActionError = [later](TVantorExceptionRecord&, int action, bool& retry) {
        Say("save failed action=" + std::to_string(action));
        CreateDirectoryA(later.c_str(), nullptr);
        retry = true;
    };
    events.OnExceptionAction = [](TVantorExceptionRecord&, int action, bool& execute) {
        if (action == atSavedLogFile)
            Say(std::string("saved execute=") + (execute ? "true" : "false"));
    };
    Guarded(Level1);
}

// argv: export-xml <log> <xml>: the stored reports as an XML document.
void ScenarioExportXml() {
    if (argumentCount < 4)
        return;
    TLogFile log(arguments[2], true);
    log.ExportXML(arguments[3], AnsiCodePoint);
    Say("exported " + std::to_string(log.Count()));
}

[[gnu::noinline]] void ThrowWhileEnding() {
    throw EConvertError("thrown while the process ends");
}

DWORD WINAPI ThrowAndCatch(void*) {
    try {
        ThrowWhileEnding();
    } catch (const EConvertError&) {
    }
    return 0;
}

// Throws, catches and starts threads that do the same, for as long as the
// process lasts.
DWORD WINAPI KeepThrowing(void*) {
    for (;;) {
        ThrowAndCatch(nullptr);
        if (HANDLE thread = CreateThread(nullptr, 0, ThrowAndCatch, nullptr, 0, nullptr))
            CloseHandle(thread);
        Sleep(1);
    }
}

// argv: exit-race: the program ends while a detached thread of its own keeps
// throwing and starting threads.
void ScenarioExitRace() {
    if (HANDLE thread = CreateThread(nullptr, 0, KeepThrowing, nullptr, 0, nullptr))
        CloseHandle(thread);
    Sleep(100);
    Say("exit-race ends");
}

void InternalErrorSeen(const std::string& section) {
    Say("internal error " + section);
}

const std::map<std::string, void (*)()>& Scenarios() {
    static const std::map<std::string, void (*)()> scenarios = {
        {"caught-typed", ScenarioCaughtTyped},
        {"caught-all", ScenarioCaughtAll},
        {"wrong-catch", ScenarioWrongCatch},
        {"uncaught", ScenarioUncaught},
        {"av-caught", [] { FaultCaught(ReadNull); }},
        {"divzero-caught", [] { FaultCaught(DivideByZero); }},
        {"av-uncaught",
         [] {
             SayRoutine("ReadNull", reinterpret_cast<void*>(&ReadNull));
             ReadNull();
         }},
        {"divzero-uncaught",
         [] {
             SayRoutine("DivideByZero", reinterpret_cast<void*>(&DivideByZero));
             DivideByZero();
         }},
        {"thread-object", ScenarioThreadObject},
        {"plain-thread", ScenarioPlainThread},
        {"eight-threads", ScenarioEightThreads},
        {"detached-threads", ScenarioDetachedThreads},
        {"heap-load", ScenarioHeapLoad},
        {"event-raises", ScenarioUncaught},
        {"worker-fails", [] { throw EBrokenMessage(); }},
        {"filtered", ScenarioFiltered},
        {"abort", [] { throw EAbort(); }},
        {"responsive", ScenarioResponsive},
        {"terminate", ScenarioTerminate},
        {"restart", ScenarioRestart},
        {"stack-overflow", [] { Say("depth " + std::to_string(Recurse(0))); }},
        {"password", [] { Guarded([] { throw EAsksForPassword(); }); }},
        {"excluded", ScenarioExcluded},
        {"application", ScenarioApplication},
        {"safecall", ScenarioSafecall},
        {"synchronize", ScenarioSynchronize},
        {"handle-false", ScenarioHandleFalse},
        {"repeat", ScenarioRepeat},
        {"log-writer", ScenarioLogWriter},
        {"thread-overflow", ScenarioThreadOverflow},
        {"thread-terminate", [] { RunThreadToItsEnd(TerminatingThread); }},
        {"report-log", ScenarioReportLog},
        {"duplicates", ScenarioDuplicates},
        {"save-retry", ScenarioSaveRetry},
        {"export-xml", ScenarioExportXml},
        {"slot-race", ScenarioSlotRace},
        {"exit-race", ScenarioExitRace},
        {"manager",
         [] {
             // The program hands an exception of its own to the library, as a
             // library module of it would.
             EConvertError error("handed over");
             const TExceptionObject object{&typeid(EConvertError), &error};
             const bool goOn = ExceptionManager(&object, nullptr, THandlerKind::hkGeneric, nullptr);
             Say(std::string("manager ") + (goOn ? "true" : "false"));
         }},
    };
    return scenarios;
}

int Program() {
    RegisterGuardRoutine(reinterpret_cast<const void*>(&Guarded), TGuardKind::Application);
    const std::string scenario = argumentCount > 1 ? arguments[1] : "";
    auto found = Scenarios().find(scenario);
    if (found == Scenarios().end()) {
        Say("unknown scenario " + scenario);
        return 2;
    }
    // A placed raise hook starts the runtime's throw with a jump.
    const auto* code = reinterpret_cast<const uint8_t*>(&abi::__cxa_throw);
    Say("library main=" + std::to_string(GetCurrentThreadId()) +
        " hooks=" + (code[0] == 0xE9 ? "placed" : "none"));
    TVantorLogEvents events;
    events.OnExceptionNotify = [scenario](TVantorExceptionRecord& record, bool& handle) {
        if (eventsRunning++ > 0)
            overlapped = true;
        ++eventsSeen;
        DescribeRecord(record);
        Sleep(20);
        --eventsRunning;
        if (scenario == "event-raises")
            throw EConvertError("raised inside the event");
        if (scenario == "handle-false")
            handle = false;
    };
    events.OnPasswordRequest = [](TVantorExceptionRecord&, std::string& password) {
        Say("password asked in " + std::to_string(GetCurrentThreadId()));
        password = "s3cret";
    };
    events.OnCustomDataRequest = [](TVantorExceptionRecord&, std::string&) {
        Say("custom data asked");
    };
    events.OnExceptionAction = [scenario](TVantorExceptionRecord&, int action, bool& execute) {
        if (action == atTerminate && scenario == "repeat") {
            Say("terminate asked");
            execute = false;
        }
    };
    TVantorLogEvents later;
    later.OnExceptionNotify = [](TVantorExceptionRecord&, bool&) { Say("newer subscriber"); };
    if (scenario == "worker-fails")
        SetInternalErrorProc(InternalErrorSeen);
    found->second();
    Say("done");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    argumentCount = argc;
    arguments = argv;
    return RunWithLibrary(Program, {{"FlowScenario", ScenarioUnitInitialization, nullptr}});
}
