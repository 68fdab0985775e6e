#include "report/intercept/ExceptionLog.h"

#include "framework/SysUtils.h"
#include "framework/Threads.h"
#include "report/config/VantorLogOptionsEx.h"
#include "report/content/CallStack.h"
#include "report/content/LogFile.h"
#include "report/content/DebugInfo.h"
#include "report/content/MemoryAccess.h"
#include "report/content/ModuleList.h"
#include "report/content/PeImage.h"
#include "report/delivery/MailClient.h"
#include "report/delivery/SmtpClient.h"
#include "report/intercept/ApplicationWindow.h"
#include "report/intercept/ExceptionHooks.h"
#include "report/intercept/FreezeWatchdog.h"
#include "report/intercept/LockProbe.h"
#include "report/intercept/PausedThreads.h"
#include "report/intercept/HookEngine.h"
#include "report/intercept/InternalErrorLog.h"
#include "report/intercept/ReportBuilder.h"
#include "report/intercept/SendProcedure.h"
#include "report/intercept/ReportTextWin.h"
#include "report/dialogs/ExceptionDialog.h"
#include "report/dialogs/ReproduceDialog.h"
#include "report/dialogs/ScreenCapture.h"
#include "report/intercept/ThreadList.h"
#include "report/intercept/ThreadTracking.h"
#include "report/intercept/WebOutput.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

// What only the report in progress uses. The dispatching thread holds
// MainLock for its worker, so worker and dispatcher take turns on it; the
// subscribers are guarded by EventsLock, the pending event by EventCallLock.
struct TFlowState {
    std::unique_ptr<TVantorModuleOptionsEx> Options; // the options in force
    TVantorExceptionRecord Record;
    std::unique_ptr<TVantorStackList> CallStack;
    TVantorModulesList Modules;
    // The thread that dispatches and runs the events, while a report runs; else 0.
    std::atomic<uint32_t> FailingThreadId{0};
    bool HandleFlag = true;
    bool ExecuteFlag = true;
    bool Duplicate = false;
    bool TerminateRequested = false;
    TCloseAction EndAction = TCloseAction::Terminate;
    std::string CustomData;
    std::string LastExceptionMessage;
    std::deque<double> CrashTimes; // oldest first
    uint32_t HandledCount = 0;
    std::string StartDirectory;
    SYSTEMTIME LibraryStart{}; // local time of the library's start-up
    SYSTEMTIME ReportStart{};  // of the report in progress
    TBuiltReport Report;       // its text, general and processor parts, identity
    std::string SendText;      // what delivery sends: the report, or the whole log
    std::string LastHtmlPage;  // the web application's last page, for this report
    TWebRequest WebRequest;    // the ISAPI request the failing thread serves
    // From the duplicate check until the report is saved, every event may
    // change what decides it (the options, the log): it is asked again.
    bool RecheckDuplicates = false;
    // What the user chose in the exception dialog.
    bool SendRequested = false;
    bool ScreenshotRequested = false;
    bool CopyRequested = false;
    bool TerminateConfirmed = false;
    bool DialogShown = true; // a dialog that could not be seen asks nothing more
    TScreenCapture Screen;   // the screen at the report's start, until it is saved
    // The failing thread is another one, which cannot answer (suspended where
    // it froze, or waiting): nothing may send to its windows.
    bool FailingThreadHeld = false;
    // Subscribers (EventsLock) and the global procedures.
    std::vector<TVantorLogEvents*> Subscribers;
    TVantorLogGlobalEvents Globals;
    // The unit-table entries the start-up wrapped.
    void (*WrappedInitialization)() = nullptr;
    void (*WrappedFinalization)() = nullptr;
};

// An event the worker hands to the failing thread.
struct TPendingEvent {
    std::function<void()> Call;
    bool Taken = false; // EventCallLock: the failing thread runs it
    bool Done = false;  // EventCallLock
};

// The unwinder's lookup of the unwind data that covers an address.
extern "C" {
struct TDwarfEhBases {
    void* TextBase;
    void* DataBase;
    void* Function;
};
const void* _Unwind_Find_FDE(void* pc, TDwarfEhBases* bases);
}

namespace {

bool ValidObject(const TExceptionObject* object);

// The first instruction of the function that holds address, or 0.
uintptr_t FunctionStartOf(uintptr_t address) {
    TDwarfEhBases bases{};
    if (!address || !_Unwind_Find_FDE(reinterpret_cast<void*>(address), &bases))
        return 0;
    return reinterpret_cast<uintptr_t>(bases.Function);
}

TFlowState& Flow() {
    // Made by the start-up before any road is open, never released: a hook
    // running while the process ends still finds it.
    return *VantorLogState().Flow;
}

// Now, in days since 1899-12-30 (local time), as dates are kept.
double NowAsDays() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    FILETIME file;
    SystemTimeToFileTime(&now, &file);
    const uint64_t ticks = (uint64_t{file.dwHighDateTime} << 32) | file.dwLowDateTime;
    // 1601-01-01 to 1899-12-30 is 109205 days.
    return static_cast<double>(ticks) / 864000000000.0 - 109205.0;
}

// Runs an event procedure in the failing thread: at once when this is that
// thread (or no report is running), else handed over and waited for (from the
// worker's first step on, also a module's password request). One thread hands
// over at a time; an event the failing thread did not take before its report
// ended runs here.
void CallEvent(const std::function<void()>& call) {
    TVantorLogState& state = VantorLogState();
    TFlowState& flow = Flow();
    auto runHere = [&] {
        try {
            call();
        } catch (...) {
            // The program's handler failed: its exception goes no further.
        }
    };
    const uint32_t failing = flow.FailingThreadId;
    if (failing == 0 || GetCurrentThreadId() == failing) {
        runHere();
        return;
    }
    TLockGuard oneAtATime(state.EventPostLock);
    TPendingEvent pending{call};
    {
        TLockGuard guard(state.EventCallLock);
        state.PendingEvent = &pending;
    }
    SetEvent(state.EventPosted.Get());
    for (;;) {
        {
            TLockGuard guard(state.EventCallLock);
            if (pending.Done)
                return;
            if (!pending.Taken && flow.FailingThreadId == 0) {
                state.PendingEvent = nullptr; // not taken: the report is over
                break;
            }
        }
        // Woken when an event is done; the time-out notices a report's end.
        WaitForSingleObject(state.EventDone.Get(), 10);
    }
    runHere();
}

// The failing thread's part: runs an event handed over. Taken from the slot
// before it runs, so that its poster waits for it and never runs it too.
void RunPendingEvent() {
    TVantorLogState& state = VantorLogState();
    TPendingEvent* pending;
    {
        TLockGuard guard(state.EventCallLock);
        pending = state.PendingEvent;
        if (pending) {
            pending->Taken = true;
            state.PendingEvent = nullptr;
        }
    }
    if (!pending)
        return;
    try {
        pending->Call();
    } catch (...) {
    }
    TLockGuard guard(state.EventCallLock);
    pending->Done = true; // its poster may go (and free it) from here on
    SetEvent(state.EventDone.Get());
}

// Is the report in progress stored already? Only reports saved before it
// count: once it is saved the answer stands.
void CheckDuplicate() {
    TFlowState& flow = Flow();
    if (!(flow.Options->LogFlags() & lfSkipRepeatedErrors)) {
        flow.Duplicate = false;
        return;
    }
    try {
        TLogFile log(flow.Options->LogFileName(""), true);
        flow.Duplicate = log.FindDuplicate(kIdentityKeys, flow.Report.Identity);
    } catch (...) {
        // A log that cannot be read now: the last answer stands.
    }
}

// Every subscriber's handler, newest first, then the global procedure, for
// the given report's record.
template <class TMember, class TGlobal, class... TArgs>
void RaiseEventFor(TVantorExceptionRecord& record, TMember member, TGlobal global, TArgs&... args) {
    CallEvent([&] {
        TVantorLogState& state = VantorLogState();
        TFlowState& flow = Flow();
        // Held while the handlers run, so that no subscriber is destroyed by
        // another thread meanwhile; each runs from a copy, so that one that
        // destroys its own subscriber does not destroy itself.
        TLockGuard guard(state.EventsLock);
        for (size_t i = flow.Subscribers.size(); i-- > 0;) {
            if (i >= flow.Subscribers.size())
                continue; // a handler unsubscribed others
            const auto handler = flow.Subscribers[i]->*member;
            if (handler) {
                try {
                    handler(record, args...);
                } catch (...) {
                }
            }
        }
        if (auto procedure = flow.Globals.*global) {
            try {
                procedure(record, args...);
            } catch (...) {
            }
        }
    });
}

template <class TMember, class TGlobal, class... TArgs>
void RaiseEvent(TMember member, TGlobal global, TArgs&... args) {
    RaiseEventFor(Flow().Record, member, global, args...);
    // Only the report's own thread asks again: the password event may come
    // from any thread.
    if (Flow().RecheckDuplicates && ThisThreadState().InReport)
        CheckDuplicate();
}

void RaiseAction(int action, bool& execute) {
    RaiseEvent(&TVantorLogEvents::OnExceptionAction, &TVantorLogGlobalEvents::ExceptionAction,
               action, execute);
}

// The password of a module's debug data, asked of the program through the
// password event (in the failing thread while a report runs).
std::string RequestPasswordThroughEvents() {
    std::string password;
    RaiseEvent(&TVantorLogEvents::OnPasswordRequest, &TVantorLogGlobalEvents::PasswordRequest,
               password);
    return password;
}

bool IsConsoleProgram() {
    TPeImage image;
    return OpenLoadedHeaders(GetModuleHandleA(nullptr), image) &&
           image.Headers().Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

// Neither a web application nor a console program: one that shows windows.
bool IsWindowedApplication() {
    return !IsConsoleProgram() && !IsWebApplication();
}

bool LibraryIsDll() {
    TPeImage image;
    return OpenLoadedHeaders(LibraryModule(), image) &&
           (image.Headers().Characteristics & IMAGE_FILE_DLL) != 0;
}

// Brings the application's main window to the front before the user is asked
// anything.
void BringApplicationToFront() {
    HWND window = FindApplicationMainWindow();
    if (!window)
        return;
    if (IsIconic(window)) {
        // The window's thread may itself wait for this report: never wait long.
        DWORD_PTR ignored = 0;
        SendMessageTimeoutA(window, WM_SYSCOMMAND, SC_RESTORE, 0, SMTO_ABORTIFHUNG, 1000, &ignored);
        ShowWindowAsync(window, SW_SHOW);
        return;
    }
    HWND popup = GetLastActivePopup(window);
    if (popup && popup != GetForegroundWindow())
        SetForegroundWindow(popup);
}

struct TFocusedWindow {
    std::string ClassName;
    std::string Text;
    HWND Handle = nullptr;    // framed in the screenshot
    HCURSOR Cursor = nullptr; // drawn into it
};

// The focus of this thread, or of a held thread (threadId not 0), whose text
// is read without a message to it: it would never answer.
TFocusedWindow FocusedWindow(uint32_t threadId) {
    TFocusedWindow focused;
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    HWND window = GetFocus();
    if (threadId)
        window = GetGUIThreadInfo(threadId, &gui) ? gui.hwndFocus : nullptr;
    focused.Handle = window;
    focused.Cursor = GetCursor();
    if (!window)
        return focused;
    char buffer[257] = {};
    GetClassNameA(window, buffer, 256);
    focused.ClassName = buffer;
    buffer[0] = 0;
    if (!threadId) {
        GetWindowTextA(window, buffer, 256);
    } else {
        wchar_t wide[257] = {};
        const int length = InternalGetWindowText(window, wide, 257);
        if (length > 0)
            WideCharToMultiByte(CP_ACP, 0, wide, length, buffer, 256, nullptr, nullptr);
    }
    focused.Text = buffer;
    std::string upper = focused.ClassName;
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (upper.find("EDIT") != std::string::npos &&
        (GetWindowLongA(window, GWL_STYLE) & ES_PASSWORD) != 0)
        std::fill(focused.Text.begin(), focused.Text.end(), '*');
    return focused;
}

// Dispatches messages while the failing main thread waits, so that its windows
// paint and answer; input is refused with a beep.
bool PumpMessages(bool& quit, WPARAM& quitCode) {
    MSG message;
    for (int i = 0; i < 11 && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE); ++i) {
        const UINT m = message.message;
        if ((m >= 0x201 && m <= 0x209) || (m >= 0xA1 && m <= 0xA9) || (m >= 0x100 && m <= 0x102) ||
            (m >= 0x104 && m <= 0x106)) {
            MessageBeep(0);
            continue;
        }
        if (m == WM_QUIT) {
            quit = true; // posted again once the report is done
            quitCode = message.wParam;
            continue;
        }
        try {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        } catch (...) {
            return false;
        }
    }
    return true;
}

// A thread of the report: suspended, its context read, and its stack copied
// while it stands, so that nothing is allocated while it holds a lock.
struct TThreadStack {
    uint32_t ThreadID = 0;
    uint32_t Eip = 0;
    uint32_t Esp = 0;
    std::vector<uint8_t> Stack; // from Esp up
};

bool CaptureThread(HANDLE thread, uint32_t stackTop, std::vector<uint8_t>& buffer,
                   TThreadStack& captured) {
    if (SuspendThread(thread) == static_cast<DWORD>(-1))
        return false;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
    const bool read = GetThreadContext(thread, &context) && context.Eip != 0;
    const size_t copied =
        read ? CopyStackBytes(context.Esp, stackTop, buffer.data(), buffer.size()) : 0;
    ResumeThread(thread);
    if (!read)
        return false;
    captured.Eip = context.Eip;
    captured.Esp = context.Esp;
    captured.Stack.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(copied));
    return true;
}

void AppendCreationStack(TVantorStackList& list, const TVantorThreadEntry& entry) {
    if (entry.CreationStack && !entry.CreationStack->empty()) {
        // Where its creator stood: the group names the creator.
        const auto begin = reinterpret_cast<uintptr_t>(entry.CreationStack->data());
        BuildCallStack(list, 0, begin, begin + entry.CreationStack->size() - 4, false,
                       entry.CreatorThreadID);
    }
}

bool ShownKind(const TVantorThreadEntry& entry, uint8_t stackFlags) {
    return IsRuntimeThread(entry) ? (stackFlags & kfRuntimeThreads) != 0
                                  : (stackFlags & kfSystemThreads) != 0;
}

// The module whose options apply: the one the exception arose in, else the
// given module, else the program.
TVantorModuleRecord ChooseModule(uintptr_t address, HMODULE module) {
    TVantorLogState& state = VantorLogState();
    TVantorModuleRecord main = FindModule(GetModuleHandleA(nullptr));
    if (main && main->HasLibraryData && main->Options &&
        (main->Options->BehaviourFlags() & bfUseMainModuleOptions))
        return main;
    state.StepNumber = 101;
    TVantorModuleRecord chosen = address ? FindModuleByAddress(address) : nullptr;
    if (!chosen || !chosen->HasLibraryData) {
        state.StepNumber = 102;
        if (module == LibraryModule() && !LibraryIsDll())
            module = GetModuleHandleA(nullptr);
        if (module)
            chosen = FindModule(module);
    }
    if ((!chosen || !chosen->HasLibraryData) && main) {
        state.StepNumber = 103;
        chosen = main;
    }
    return chosen;
}

void RestartProgram() {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::string commandLine = GetCommandLineA();
    const std::string& directory = Flow().StartDirectory;
    if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                       CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS, nullptr,
                       directory.empty() ? nullptr : directory.c_str(), &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

// The automatic end after repeated failures: the crash times span no more
// than the options' minutes.
bool RepeatedFailuresDue(const TVantorModuleOptions& options, const std::deque<double>& times) {
    return (options.BehaviourFlags() & bfRepeatWatch) && options.RepeatLimit() > 0 &&
           times.size() == static_cast<size_t>(options.RepeatLimit()) &&
           times.back() - times.front() <= options.RepeatMinutes() / 1440.0;
}

// One report's delivery with what it needs of its report, owned by itself:
// in a send thread it outlives the report, and another report may run
// before the thread starts.
struct TReportDelivery {
    TSendJob Job;
    TVantorExceptionRecord Record; // what the events receive
    std::unique_ptr<TVantorStackList> CallStack;
    TVantorModulesList Modules;
    bool TerminateRequested = false;
    bool TerminateConfirmed = false;
    TCloseAction EndAction = TCloseAction::Terminate;
    std::deque<double> CrashTimes; // as they were at this report

    TReportDelivery() = default;
    TReportDelivery(const TReportDelivery&) = delete;
    TReportDelivery& operator=(const TReportDelivery&) = delete;
    // Whatever way the report ends, its working files go.
    ~TReportDelivery() {
        try {
            RemoveWorkingFolder(Job.Files);
        } catch (...) {
        }
    }
};

void AskToEnd(TVantorExceptionRecord& record, bool confirmed, TCloseAction end) {
    bool terminate = true;
    int action = atTerminate;
    if (!confirmed) // the dialog's button asked already
        RaiseEventFor(record, &TVantorLogEvents::OnExceptionAction,
                      &TVantorLogGlobalEvents::ExceptionAction, action, terminate);
    if (terminate) {
        if (end == TCloseAction::Restart)
            RestartProgram();
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 1);
    }
}

std::unique_ptr<TReportDelivery> MakeDelivery(const TVantorModuleOptions& options) {
    TFlowState& flow = Flow();
    auto delivery = std::make_unique<TReportDelivery>();
    TSendJob& job = delivery->Job;
    job.Options = std::make_unique<TVantorModuleOptions>(options.ModuleFileName(), false);
    job.Options->Assign(&options);
    TWorkingFilesContext& files = job.Files;
    files.TempFolder = MakeWorkingFolder(flow.HandledCount);
    files.LogFileName = options.LogFileName("");
    files.Options = job.Options.get();
    files.ScreenshotRequested = flow.ScreenshotRequested;
    files.HasLastHtmlPage = !flow.LastHtmlPage.empty();
    job.LastHtmlPage = flow.LastHtmlPage;
    const SYSTEMTIME& start = flow.ReportStart;
    files.StartTime = {start.wYear, start.wMonth,  start.wDay,
                       start.wHour, start.wMinute, start.wSecond};
    job.Windowed = IsWindowedApplication();
    TReportDelivery* self = delivery.get();
    auto action = [self](int code, bool& flag) {
        RaiseEventFor(self->Record, &TVantorLogEvents::OnExceptionAction,
                      &TVantorLogGlobalEvents::ExceptionAction, code, flag);
    };
    job.Events.Mail.Before = [action](bool& execute) { action(atSendingEmail, execute); };
    job.Events.Mail.After = [action](bool& sent) { action(atSentEmail, sent); };
    job.Events.Mail.Failed = [self](bool& retry) {
        int code = atSentEmail; // e-mail sending failed
        RaiseEventFor(self->Record, &TVantorLogEvents::OnExceptionActionError,
                      &TVantorLogGlobalEvents::ExceptionActionError, code, retry);
    };
    job.Events.Web.Before = [action](bool& execute) { action(atSendingWebMessage, execute); };
    job.Events.Web.After = [action](bool& sent) { action(atSentWebMessage, sent); };
    job.Events.Web.Failed = [self](bool& retry) {
        int code = atSentWebMessage; // sending to the web failed
        RaiseEventFor(self->Record, &TVantorLogEvents::OnExceptionActionError,
                      &TVantorLogGlobalEvents::ExceptionActionError, code, retry);
    };
    job.Events.Web.Fields = [self](TStringList& names, TStringList& values) {
        RaiseEventFor(self->Record, &TVantorLogEvents::OnWebFieldsRequest,
                      &TVantorLogGlobalEvents::WebFieldsRequest, names, values);
    };
    job.Events.AttachedFiles = [self](TStringList& list) {
        RaiseEventFor(self->Record, &TVantorLogEvents::OnAttachedFilesRequest,
                      &TVantorLogGlobalEvents::AttachedFilesRequest, list);
    };
    return delivery;
}

// Takes over the report's record, call stacks and end operation.
void CompleteDelivery(TReportDelivery& delivery, const TVantorModuleOptions& options) {
    TFlowState& flow = Flow();
    // The handlers of the save may have changed the options.
    delivery.Job.Options->Assign(&options);
    delivery.Job.ReportText = flow.Record.LogText;
    delivery.Job.SendText = flow.SendText;
    delivery.Job.FailingThreadHeld = flow.FailingThreadHeld;
    delivery.CallStack = std::move(flow.CallStack);
    delivery.Modules = flow.Modules;
    delivery.Record = flow.Record;
    delivery.Record.CallStack = delivery.CallStack.get();
    delivery.Record.ModulesList = &delivery.Modules;
    delivery.Record.ModuleOptions = delivery.Job.Options.get();
    flow.Record.CallStack = nullptr;
    delivery.TerminateRequested = flow.TerminateRequested;
    delivery.TerminateConfirmed = flow.TerminateConfirmed;
    delivery.EndAction = flow.EndAction;
    delivery.CrashTimes = flow.CrashTimes;
}

// Sends in a thread of its own, under the main lock, then does what the
// report left to it: its files go, the automatic end is decided, and the end
// operation applied. Frees itself.
class TSendThread {
public:
    static bool Start(std::unique_ptr<TReportDelivery>& delivery) {
        DWORD id = 0;
        TVantorLogState& state = VantorLogState();
        ++state.PendingSends;
        TKernelHandle thread(
            SystemCreateThread()(nullptr, 0, &Run, delivery.get(), CREATE_SUSPENDED, &id));
        if (!thread) {
            --state.PendingSends;
            return false;
        }
        delivery.release(); // the thread owns it now
        SetThreadPriority(thread.Get(), THREAD_PRIORITY_HIGHEST);
        ResumeThread(thread.Get());
        return true;
    }

private:
    static DWORD WINAPI Run(LPVOID parameter) {
        std::unique_ptr<TReportDelivery> delivery(static_cast<TReportDelivery*>(parameter));
        try {
            TLockGuard lock(VantorLogState().MainLock);
            RunSendProcedure(delivery->Job);
            RemoveWorkingFolder(delivery->Job.Files);
            if (RepeatedFailuresDue(*delivery->Job.Options, delivery->CrashTimes)) {
                delivery->TerminateRequested = true;
                delivery->TerminateConfirmed = false;
                delivery->EndAction = delivery->Job.Options->RepeatAction();
            }
            delivery->CallStack.reset();
            delivery->Record.CallStack = nullptr;
            if (delivery->TerminateRequested)
                AskToEnd(delivery->Record, delivery->TerminateConfirmed, delivery->EndAction);
        } catch (...) {
        }
        delivery.reset();
        --VantorLogState().PendingSends;
        return 0;
    }
};

// The log file after a report: a log of an older program version goes, then
// the report is added (unless stored already) and the file written. A failed
// save is offered again while the program's handler asks; each attempt starts
// from the file as it is then, so that none writes the report twice.
void SaveReport() {
    TFlowState& flow = Flow();
    const TVantorModuleOptions& options = *flow.Options;
    const std::string fileName = options.LogFileName("");
    if (options.LogFlags() & lfClearLogOnNewVersion) {
        try {
            TLogFile log(fileName, false);
            const std::string stored =
                log.Count() > 0 ? log.ItemValue("1.3", log.Count() - 1) : std::string();
            if (!stored.empty() && stored != flow.Report.ProgramVersion)
                DeleteFileA(log.FileName().c_str());
        } catch (...) {
            // No log to clear.
        }
    }
    if (!options.SaveLog())
        return;
    flow.ExecuteFlag = true;
    RaiseAction(atSavingLogFile, flow.ExecuteFlag);
    bool execute = flow.ExecuteFlag;
    for (;;) {
        ClearWarning();
        try {
            TLogFile log(fileName, false);
            if (!flow.Duplicate) {
                log.Add(flow.Record.LogText, options.LogCapacity());
                if (options.SendFlags() & sfWholeLog)
                    flow.SendText = log.Text();
                if (execute)
                    log.Save();
            }
            flow.ExecuteFlag = execute;
            break;
        } catch (...) {
            WarningFromException(TVantorLogErrorCode::eeLogError, "Log");
            flow.ExecuteFlag = false;
            bool retry = false;
            int action = atSavedLogFile;
            RaiseEvent(&TVantorLogEvents::OnExceptionActionError,
                       &TVantorLogGlobalEvents::ExceptionActionError, action, retry);
            if (!retry)
                break;
            execute = true; // asked again: this attempt writes
        }
    }
    flow.RecheckDuplicates = false; // what is stored now is this report
    RaiseAction(atSavedLogFile, flow.ExecuteFlag);
}

// The exception dialog, on this thread; false when it failed. The user's
// choices go to the flow.
bool ShowDialog(const TVantorModuleOptions& options) {
    TFlowState& flow = Flow();
    const TBuiltReport& report = flow.Report;
    TExceptionDialogInput input;
    input.Options = &options;
    input.Message = flow.LastExceptionMessage;
    input.GeneralText = report.General;
    input.CpuText = report.Cpu;
    input.CustomData = flow.CustomData;
    input.StackRows = report.StackRows;
    input.Threads = report.Threads;
    input.MainThreadID = report.MainThreadID;
    input.FailingThreadID = report.FailingThreadID;
    input.Modules = report.ModuleRows;
    input.HandledCount = flow.HandledCount;
    input.Duplicate = flow.Duplicate;
    input.ConfirmTerminate = [] {
        bool terminate = true;
        RaiseAction(atTerminate, terminate);
        return terminate;
    };
    const TExceptionDialogResult chosen = ShowExceptionDialog(input);
    flow.DialogShown = chosen.Shown;
    if (!chosen.Shown)
        return false; // no one chose anything: sending stays as the options say
    flow.SendRequested = flow.SendRequested && chosen.Send;
    flow.ScreenshotRequested = flow.ScreenshotRequested && chosen.Screenshot;
    flow.CopyRequested = chosen.Copy;
    if (chosen.CloseRequested) {
        flow.TerminateRequested = true;
        flow.TerminateConfirmed = true;
        flow.EndAction = options.CloseAction();
    }
    return true;
}

struct TWorkerArgs {
    TDispatchRequest Request;
    CONTEXT Context{};
    bool HasContext = false;
    uint32_t StackPointer = 0;
    uint32_t StackTop = 0;
    uint32_t ThreadID = 0;
    TFocusedWindow Focused;
};

// The report itself, step by step; the step number names the section an
// internal error is reported for.
bool ReportException(TWorkerArgs& args) {
    TVantorLogState& state = VantorLogState();
    TFlowState& flow = Flow();
    TDispatchRequest& request = args.Request;
    TVantorThreadState& self = ThisThreadState();
    bool result = false;
    // Which thread's windows show that the report waits for the user.
    struct TReportThread {
        std::atomic<uint32_t>& Id;
        ~TReportThread() { Id = 0; }
    } reportThread{state.ReportThreadId};
    reportThread.Id = GetCurrentThreadId();
    TPausedThreads paused;
    bool sendThreadStarted = false;
    const TVantorModuleOptions* options = flow.Options.get();
    try {
        state.StepNumber = 1;
        GetLocalTime(&flow.ReportStart);
        flow.RecheckDuplicates = false;
        flow.CopyRequested = false;
        flow.TerminateConfirmed = false;
        flow.DialogShown = true;
        self.InReport = true;
        SetLastReportedExceptionClass(request.ExceptionObject.ClassName());
        TVantorThreadsList* master = OpenThreadList();
        const std::vector<TVantorThreadEntry> threads =
            master ? master->Snapshot() : std::vector<TVantorThreadEntry>();
        uintptr_t address = request.ExceptionAddress;
        if (address) {
            state.LastHandledAddress = address;
            if (request.AddressIsReturn)
                address -= 5;
        }
        DropChangedModules();
        // The options of the module the exception arose in.
        TVantorModuleRecord module = ChooseModule(address, request.Module);
        state.StepNumber = 104;
        if (module && module->Options) {
            flow.Options->Assign(module->Options.get());
            flow.Options->SetModuleFileName(module->FileName);
        }
        if (DesignTimeMode())
            flow.Options->SetDialogFlags(flow.Options->DialogFlags() & ~dfOwnLook);
        // What the dialog may still take back.
        flow.SendRequested =
            options->MailMethod() != TMailMethod::None || options->WebMethod() != TWebMethod::None;
        flow.ScreenshotRequested = (options->SendFlags() & sfAttachScreenshot) != 0;
        // The handled-exception filter.
        state.StepNumber = 2;
        if (request.RaiseKind != TRaiseKind::Synchronized && options->FiltersActive()) {
            const TStringList& classes = options->FilterClasses();
            for (int i = 0; i < classes.Count(); ++i) {
                if (!request.ExceptionObject.InheritsFrom(Trim(classes[i])))
                    continue;
                state.StepNumber = 201;
                const TStringList& texts = options->FilterTexts();
                const std::string text = i < texts.Count() ? texts[i] : std::string();
                if (!text.empty())
                    MessageBoxA(nullptr, text.c_str(), options->Text(0).c_str(),
                                MB_ICONINFORMATION | MB_TASKMODAL | MB_TOPMOST |
                                    MB_SERVICE_NOTIFICATION);
                self.InReport = false;
                return false;
            }
        }
        // The call stacks: the failing thread's, then the other threads' shown.
        state.StepNumber = 4;
        const uintptr_t reraise = state.ReraisePoint;
        const bool carriedBack = reraise != 0 && FunctionStartOf(address) == reraise;
        if (!carriedBack) {
            auto stack = std::make_unique<TVantorStackList>();
            const uint32_t pc = args.HasContext ? args.Context.Eip : static_cast<uint32_t>(address);
            BuildCallStack(*stack, pc, args.StackPointer, args.StackTop, true, args.ThreadID);
            std::vector<uint8_t> buffer(kMaxStackScan);
            for (const TVantorThreadEntry& entry : threads) {
                if (entry.ThreadID == args.ThreadID) {
                    AppendCreationStack(*stack, entry);
                    break;
                }
            }
            for (const TVantorThreadEntry& entry : threads) {
                if (entry.ThreadID == args.ThreadID || entry.ThreadID == GetCurrentThreadId() ||
                    !ShownKind(entry, options->StackFlags()) || !entry.ThreadHandle())
                    continue;
                TThreadStack captured;
                if (!CaptureThread(entry.ThreadHandle(), entry.StackTop, buffer, captured))
                    continue;
                const auto begin = reinterpret_cast<uintptr_t>(captured.Stack.data());
                BuildCallStack(*stack, captured.Eip, begin,
                               captured.Stack.empty() ? begin : begin + captured.Stack.size() - 4,
                               true, entry.ThreadID);
                AppendCreationStack(*stack, entry);
            }
            flow.CallStack = std::move(stack);
        }
        // A synchronised call's exception is reported when it is raised again
        // in the calling thread, with this call stack.
        state.StepNumber = 5;
        if (request.RaiseKind == TRaiseKind::Synchronized) {
            self.InReport = false;
            return false;
        }
        const uint8_t behaviour = options->BehaviourFlags();
        if ((options->DialogFlags() & dfShowException) && IsWindowedApplication())
            PrepareExceptionDialog(); // before any thread is paused
        std::vector<HANDLE> toPause;
        HANDLE mainThread = nullptr;
        for (const TVantorThreadEntry& entry : threads) {
            if (entry.ThreadID == GetCurrentThreadId() || entry.ThreadID == args.ThreadID ||
                !entry.ThreadHandle())
                continue;
            const bool pause = IsRuntimeThread(entry) ? (behaviour & bfPauseRuntimeThreads) &&
                                                            !(IsMainThread(entry) &&
                                                              (behaviour & bfKeepMainThreadRunning))
                                                      : (behaviour & bfPauseSystemThreads) != 0;
            if (pause)
                toPause.push_back(entry.ThreadHandle());
            if (pause && IsMainThread(entry))
                mainThread = entry.ThreadHandle();
        }
        paused.Pause(toPause, mainThread);
        state.StepNumber = 6;
        flow.HandleFlag = true;
        if (options->LogFlags() & lfModulesSection)
            CompleteModuleList();
        state.StepNumber = 7;
        state.StepNumber = 701;
        TVantorExceptionRecord& record = flow.Record;
        record = {};
        record.CallStack = flow.CallStack.get();
        record.ModuleOptions = flow.Options.get();
        record.ExceptionAddress = address;
        record.ExceptionObject = request.ExceptionObject;
        record.ThreadID = args.ThreadID;
        flow.Modules = VantorModules();
        state.StepNumber = 702;
        TReportFacts facts;
        facts.Options = options;
        facts.ExceptionObject = request.ExceptionObject;
        facts.ValidObject = ValidObject(&request.ExceptionObject);
        facts.ExceptionAddress = address;
        facts.ThreadID = args.ThreadID;
        facts.Context = args.HasContext ? &args.Context : nullptr;
        facts.StackPointer = args.StackPointer;
        facts.CallStack = flow.CallStack.get();
        facts.Modules = &flow.Modules;
        facts.Threads = &threads;
        facts.LibraryStart = flow.LibraryStart;
        facts.ReportStart = flow.ReportStart;
        facts.FocusedClass = args.Focused.ClassName;
        facts.FocusedText = args.Focused.Text;
        facts.Windowed = IsWindowedApplication();
        flow.Report = BuildReportText(facts);
        record.LogText = flow.Report.Text;
        flow.SendText = flow.Report.Text;
        state.StepNumber = 703;
        record.ModulesList = &flow.Modules;
        state.StepNumber = 704;
        state.CurrentRecord = &record;
        flow.Duplicate = false;
        CheckDuplicate();
        flow.RecheckDuplicates = true;
        state.StepNumber = 705;
        ClearWarning();
        // The screen as it was, kept for sending: only when a send is possible.
        state.StepNumber = 706;
        flow.Screen.Release();
        if (flow.SendRequested)
            flow.Screen.Capture(*options, args.Focused.Handle, args.Focused.Cursor);
        // A web application's last page, as it was before the error page.
        flow.LastHtmlPage = LastHtmlPageForReport(*options);
        // The exception event: the program may take the exception over.
        RaiseEvent(&TVantorLogEvents::OnExceptionNotify, &TVantorLogGlobalEvents::ExceptionNotify,
                   flow.HandleFlag);
        state.StepNumber = 8;
        if (!flow.HandleFlag) {
            result = true;
        } else {
            if (behaviour & bfRepeatWatch) {
                flow.CrashTimes.push_back(NowAsDays());
                while (flow.CrashTimes.size() >
                       static_cast<size_t>(std::max(0, options->RepeatLimit())))
                    flow.CrashTimes.pop_front();
            }
            flow.CustomData.clear();
            RaiseEvent(&TVantorLogEvents::OnCustomDataRequest,
                       &TVantorLogGlobalEvents::CustomDataRequest, flow.CustomData);
            state.StepNumber = 9;
            ++flow.HandledCount;
            state.StepNumber = 10;
            std::string message = ReportMessage(request.ExceptionObject, facts.ValidObject);
            for (char& c : message)
                if (static_cast<unsigned char>(c) < 32 && c != '\r' && c != '\n')
                    c = ' ';
            flow.LastExceptionMessage = message;
            state.StepNumber = 11;
            if (options->DialogFlags() & dfShowException) {
                state.StepNumber = 12;
                flow.ExecuteFlag = true;
                ClearWarning();
                RaiseAction(atShowingError, flow.ExecuteFlag);
                if (flow.ExecuteFlag) {
                    state.StepNumber = 13;
                    const bool console = IsConsoleProgram();
                    const TOutputKind output =
                        request.HandlerKind == THandlerKind::hkWeb ||
                                (request.HandlerKind == THandlerKind::hkGeneric &&
                                 IsWebApplication())
                            ? TOutputKind::okWeb
                        : console ? TOutputKind::okConsole
                                  : TOutputKind::okDialog;
                    if (output == TOutputKind::okConsole && !record.LogText.empty()) {
                        // As it is: the runtime's text mode would double each CR.
                        const std::string text = record.LogText + "\r\n";
                        std::fflush(stdout);
                        DWORD written = 0;
                        if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(),
                                       static_cast<DWORD>(text.size()), &written, nullptr) ||
                            written != text.size()) {
                            flow.ExecuteFlag = false;
                            Warning(TVantorLogErrorCode::eeShowError, "Console");
                        }
                    } else if (output == TOutputKind::okDialog) {
                        if (!ShowDialog(*options)) {
                            flow.ExecuteFlag = false;
                            Warning(TVantorLogErrorCode::eeShowError, "GUI");
                        }
                    } else if (output == TOutputKind::okWeb) {
                        flow.ExecuteFlag = ShowWebError(record.LogText, *options, flow.WebRequest);
                    }
                    state.StepNumber = 14;
                    RaiseAction(atShownError, flow.ExecuteFlag);
                }
            } else if (IsWebApplication()) {
                flow.ExecuteFlag =
                    ShowWebError(flow.LastExceptionMessage, *options, flow.WebRequest);
            }
            // The program's own text goes into the report as a section of its own.
            // The record's text is the report's: a handler may have changed it.
            flow.Report.Text = record.LogText;
            if (!flow.CustomData.empty()) {
                AddCustomSection(flow.Report, *options, flow.CustomData);
                record.LogText = flow.Report.Text;
            }
            flow.SendText = record.LogText;
            // The steps that led to the error, when the user is to be asked.
            if (flow.DialogShown &&
                StepsWanted(*options, IsWindowedApplication(), flow.Duplicate)) {
                const std::string steps = AskForSteps(*options);
                AddStepsSection(record.LogText, flow.Report.General, *options, steps);
                flow.Report.Text = record.LogText;
                flow.SendText = record.LogText;
            }
            // A report that is sent takes the screen along, in its own
            // working folder; otherwise the capture is only let go.
            state.StepNumber = 1401;
            std::unique_ptr<TReportDelivery> delivery;
            const bool sendWanted = flow.SendRequested && !flow.Duplicate &&
                                    (options->MailMethod() != TMailMethod::None ||
                                     options->WebMethod() != TWebMethod::None);
            if (sendWanted) {
                delivery = MakeDelivery(*options);
                const std::string shot =
                    WorkingFileName(TWorkingFile::Screenshot, delivery->Job.Files);
                if (flow.ScreenshotRequested && !shot.empty() &&
                    !delivery->Job.Files.TempFolder.empty())
                    flow.Screen.SaveAsPng(shot);
            }
            flow.Screen.Release();
            state.StepNumber = 15;
            SaveReport();
            // A held or paused thread's window may own the clipboard, and
            // the copy tells the owner first.
            if (flow.CopyRequested && (flow.FailingThreadHeld || paused.Count() > 0))
                CopyToClipboardUnwaited(record.LogText);
            else if (flow.CopyRequested)
                CopyToClipboard(record.LogText);
            // Sending: in a thread of its own when asked, else here.
            state.StepNumber = 1501;
            if (delivery) {
                CompleteDelivery(*delivery, *options);
                if (options->SendFlags() & sfSendInBackground) {
                    // The thrown object ends with the program's catch, before
                    // the thread's events run: they get the record without it.
                    delivery->Record.ExceptionObject = TExceptionObject();
                    sendThreadStarted = TSendThread::Start(delivery);
                }
                if (!sendThreadStarted) {
                    RunSendProcedure(delivery->Job);
                    RemoveWorkingFolder(delivery->Job.Files);
                    // The call stacks go back for the steps that free them.
                    flow.CallStack = std::move(delivery->CallStack);
                    flow.Record.CallStack = flow.CallStack.get();
                    delivery.reset();
                }
            }
            // The automatic end after repeated failures; a send thread
            // decides it once it has sent.
            state.StepNumber = 16;
            if (!sendThreadStarted && RepeatedFailuresDue(*options, flow.CrashTimes)) {
                flow.TerminateRequested = true;
                flow.EndAction = options->RepeatAction();
            }
        }
        flow.RecheckDuplicates = false;
        paused.ResumeAll();
        state.StepNumber = 17;
        if (!sendThreadStarted) {
            flow.Record.CallStack = nullptr;
            flow.CallStack.reset();
        }
        state.StepNumber = 18;
        if (flow.TerminateRequested && !sendThreadStarted)
            AskToEnd(flow.Record, flow.TerminateConfirmed, flow.EndAction);
        flow.TerminateRequested = false;
    } catch (...) {
        // The library's own failure: an internal error of the step reached.
        flow.RecheckDuplicates = false;
        flow.Screen.Release();
        paused.ResumeAll();
        try {
            if (TInternalErrorProc report = state.InternalErrorProc)
                report("ExceptionLog step " + std::to_string(state.StepNumber.load()));
        } catch (...) {
        }
    }
    self.InReport = false;
    return result;
}

// The report worker: a thread of the highest priority that produces the report
// while the failing thread waits.
class TExceptionThread {
public:
    explicit TExceptionThread(TWorkerArgs& args) : args_(args) {
        DWORD id = 0;
        thread_.Reset(
            SystemCreateThread()(nullptr, 0, &TExceptionThread::Run, this, CREATE_SUSPENDED, &id));
        if (thread_) {
            SetThreadPriority(thread_.Get(), THREAD_PRIORITY_HIGHEST);
            ResumeThread(thread_.Get());
        }
    }
    bool Started() const { return static_cast<bool>(thread_); }
    HANDLE Handle() const { return thread_.Get(); }
    // Waits a while for the worker's end (also when it ended abnormally).
    bool Ended(DWORD milliseconds) const {
        return WaitForSingleObject(thread_.Get(), milliseconds) != WAIT_TIMEOUT;
    }
    bool Result() const { return result_; }

private:
    static DWORD WINAPI Run(void* parameter) {
        auto* self = static_cast<TExceptionThread*>(parameter);
        ThisThreadState().LibraryThread = true;
        try {
            self->result_ = ReportException(self->args_);
        } catch (...) {
        }
        return 0;
    }

    TWorkerArgs& args_;
    TKernelHandle thread_;
    bool result_ = false;
};

bool ValidObject(const TExceptionObject* object) {
    return object && object->Assigned() && IsReadable(object->Object, 1) &&
           IsReadable(object->Type, sizeof(std::type_info)) && !object->As<EAbort>();
}

// The unit-table entries wrapped by the start-up: they tell when the program's
// units are initialised and when they start to finalise.
void LastInitialization() {
    TFlowState& flow = Flow();
    void (*wrapped)() = flow.WrappedInitialization;
    size_t count = 0;
    TUnitEntry* units = RunningUnitTable(count);
    for (size_t i = 0; units && i < count; ++i)
        if (units[i].Initialization == &LastInitialization)
            units[i].Initialization = wrapped;
    if (wrapped)
        wrapped();
    VantorLogState().UnitsInitialising = false;
}

void FirstFinalization() {
    VantorLogState().UnitsFinalising = true;
    if (void (*wrapped)() = Flow().WrappedFinalization)
        wrapped();
}

void WrapUnitTable() {
    size_t count = 0;
    TUnitEntry* units = RunningUnitTable(count);
    if (!units) {
        VantorLogState().UnitsInitialising = false; // started outside a unit table
        return;
    }
    TFlowState& flow = Flow();
    for (size_t i = count; i-- > 0;) {
        if (units[i].Initialization) {
            flow.WrappedInitialization = units[i].Initialization;
            units[i].Initialization = &LastInitialization;
            break;
        }
    }
    for (size_t i = count; i-- > 0;) {
        if (units[i].Finalization) {
            flow.WrappedFinalization = units[i].Finalization;
            units[i].Finalization = &FirstFinalization;
            break;
        }
    }
}

void InitStep() {
    TVantorLogState& state = VantorLogState();
    if (state.Flow)
        return; // initialised before
    SetInternalErrorProc(InternalError);
    SetBugReportMailer(MailBugReport);
    PrepareLockProbe();
    state.Flow = new TFlowState();
    TFlowState& flow = Flow();
    const HMODULE own = LibraryModule();
    const HMODULE program = GetModuleHandleA(nullptr);
    GetLocalTime(&flow.LibraryStart);
    char directory[MAX_PATH] = {};
    if (GetCurrentDirectoryA(MAX_PATH, directory) < MAX_PATH)
        flow.StartDirectory = directory;
    state.UnitsInitialising = true;
    state.UnitsFinalising = false;
    const TRuntimeThreadRoutines& routines = RuntimeThreadRoutines();
    SetCatchRoutines({routines.SafecallWrapper, routines.CapturePoint});
    state.ReraisePoint = routines.ReraisePoint;
    if (!DesignTimeMode())
        WrapUnitTable();
    TVantorModuleRecord ownRecord = FindModule(own);
    if (!ownRecord || !ownRecord->HasLibraryData)
        return; // no library data: the library stays passive in this module
    if (own != program) {
        TVantorModuleRecord main = FindModule(program);
        state.SecondaryCarrier = main && main->HasLibraryData;
    }
    flow.Options = std::make_unique<TVantorModuleOptionsEx>(ownRecord->FileName, false);
    if (ownRecord->Options)
        flow.Options->Assign(ownRecord->Options.get());
    CreateEmptyPublication();
    StartThreadList(GetCurrentThreadId(), CurrentStackTop());
    // Room on the main thread's stack to raise a stack overflow in (where the
    // system keeps the guarantee).
    ULONG guarantee = 32 * 1024;
    SetThreadStackGuarantee(&guarantee);
    state.EventPosted.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    state.EventDone.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!state.EventPosted || !state.EventDone)
        throw Exception("The events of the report's hand-over cannot be made.");
    SetPasswordProvider(RequestPasswordThroughEvents);
    SetExceptionAddressProvider(
        []() -> uintptr_t { return ThisThreadState().LastExceptionAddress; });
    SetVantorLogActivation(true, []() -> TVantorModuleOptions* {
        TFlowState* flow = VantorLogState().Flow;
        return flow ? flow->Options.get() : nullptr;
    });
    SetFreezeWatchdogSwitch([](bool run) { run ? StartFreezeWatchdog() : StopFreezeWatchdog(); });
    state.ExceptionManager = &ExceptionManager;
    state.Dispatcher = &DispatchException;
    InstallExceptionHooks(DesignTimeMode());
    if (!DesignTimeMode()) {
        InstallThreadHooks();
        StartWebOutput();
    } else
        CompleteModuleList();
    // Last: a socket service that cannot start leaves the rest working.
    StartSocketService();
    if (!DesignTimeMode())
        StartFreezeWatchdog();
}

// How long shut-down waits for the reports being sent, in milliseconds.
constexpr int kSendsAtExitWait = 60000;

void DoneStep() {
    TVantorLogState& state = VantorLogState();
    if (!state.Dispatcher.exchange(nullptr))
        return;
    state.ExceptionManager = nullptr;
    // A report in progress ends first, and so do the sends started before:
    // a send thread may not have taken the main lock yet.
    for (int waited = 0; state.PendingSends > 0 && waited < kSendsAtExitWait; waited += 20)
        Sleep(20);
    { TLockGuard wait(state.MainLock); }
    SetFreezeWatchdogSwitch(nullptr);
    StopFreezeWatchdog();
    StopWebOutput();
    RemoveThreadHooks();
    RemoveExceptionHooks();
    SetPasswordProvider(nullptr);
    SetExceptionAddressProvider(nullptr);
    ReleasePublication();
    StopThreadList();
    SetVantorLogActivation(false, nullptr);
    StopSocketService();
}

void ExceptionLogInitialization() {
    RunLibrarySection(InitStep, "ExceptionLog.Init");
}

void ExceptionLogFinalization() {
    RunLibrarySection(DoneStep, "ExceptionLog.Done");
}

} // namespace

namespace {

constexpr char kSafecallPrefix[] = "[SafeCall Exception]: ";

// The dispatcher under the main lock.
bool DispatchLocked(const TDispatchRequest& request, TVantorThreadState& thread) {
    TVantorLogState& state = VantorLogState();
    TFlowState& flow = Flow();
    const bool stackOverflow = request.ExceptionObject.As<EStackOverflow>() != nullptr;
    Exception* exception = request.ExceptionObject.As<Exception>();
    if (exception && exception->Message().rfind(kSafecallPrefix, 0) == 0) {
        thread.SafecallPending = false;
        return thread.SafecallGoesOn; // reported when it was first raised
    }
    if (request.ExceptionObject.As<ESafecallException>() && thread.SafecallPending) {
        thread.SafecallPending = false; // carries an exception reported as it was raised
        return thread.SafecallGoesOn;
    }
    if (!flow.Options || !flow.Options->Enabled())
        return true;
    bool result = true;
    const bool windowed = IsWindowedApplication();
    const bool held = request.ThreadID != 0 && request.ThreadID != GetCurrentThreadId();
    flow.FailingThreadHeld = held;
    if (!held && (request.HandlerKind == THandlerKind::hkApplication ||
                  (request.HandlerKind == THandlerKind::hkGeneric && windowed)))
        BringApplicationToFront();
    TWorkerArgs args;
    args.Request = request;
    args.ThreadID = request.ThreadID ? request.ThreadID : GetCurrentThreadId();
    args.Focused = FocusedWindow(held ? request.ThreadID : 0);
    args.StackTop = request.StackTop ? request.StackTop : CurrentStackTop();
    args.StackPointer = request.StackPointer ? request.StackPointer : thread.SavedStackPointer;
    if (request.Context && IsReadable(request.Context, sizeof(CONTEXT))) {
        args.Context = *request.Context;
        args.HasContext = true;
    } else if (!request.Context && thread.SavedContext.ContextFlags != 0) {
        args.Context = thread.SavedContext;
        args.HasContext = true;
    }
    if (args.HasContext && args.StackPointer == 0)
        args.StackPointer = args.Context.Esp;
    flow.FailingThreadId = GetCurrentThreadId(); // the thread that runs the events
    flow.WebRequest = ThisThreadsWebRequest();   // the request its error page answers
    bool quit = false;
    WPARAM quitCode = 0;
    if (LibraryIsDll() && (state.UnitsInitialising || state.UnitsFinalising)) {
        // No thread can start while the loader initialises this library.
        result = ReportException(args);
    } else {
        TExceptionThread worker(args);
        if (!worker.Started()) {
            result = ReportException(args);
        } else {
            // Woken by the worker's end, an event handed over, or a message.
            bool pumping = GetCurrentThreadId() == state.MainThreadID && !stackOverflow;
            const HANDLE wakers[2] = {worker.Handle(), state.EventPosted.Get()};
            for (;;) {
                const DWORD woken =
                    pumping ? MsgWaitForMultipleObjectsEx(2, wakers, INFINITE, QS_ALLINPUT,
                                                          MWMO_INPUTAVAILABLE)
                            : WaitForMultipleObjects(2, wakers, FALSE, INFINITE);
                if (woken == WAIT_OBJECT_0)
                    break;
                if (woken == WAIT_OBJECT_0 + 1)
                    RunPendingEvent();
                else if (woken == WAIT_OBJECT_0 + 2)
                    pumping = PumpMessages(quit, quitCode);
                else if (worker.Ended(10))
                    break;
                else
                    RunPendingEvent();
            }
            result = worker.Result();
        }
    }
    state.CurrentRecord = nullptr;
    flow.FailingThreadId = 0;
    flow.WebRequest = {};
    RunPendingEvent(); // one handed over as the report ended
    thread.LastException = {};
    thread.SavedStackPointer = 0;
    thread.SavedContext.ContextFlags = 0;
    if (quit)
        PostQuitMessage(static_cast<int>(quitCode));
    if (request.RaiseKind == TRaiseKind::Safecall) {
        // Its re-raise past the safecall wrapper gets the same answer.
        thread.SafecallPending = true;
        thread.SafecallGoesOn = result;
        if (exception && exception->Message().find(kSafecallPrefix) == std::string::npos)
            exception->SetMessage(kSafecallPrefix + exception->Message());
    }
    return result;
}

} // namespace

std::vector<TUnitEntry> VantorLogUnits() {
    return {
        {"VantorLogTexts", nullptr, nullptr},
        {"VantorLogOptions", nullptr, nullptr},
        {"HookEngine", HookEngineInitialization, HookEngineFinalization},
        {"ExceptionLog", ExceptionLogInitialization, ExceptionLogFinalization},
    };
}

void LibraryInit() {
    ExceptionLogInitialization();
}

void LibraryDone() {
    ExceptionLogFinalization();
}

TVantorExceptionRecord* CurrentExceptionRecord() {
    return VantorLogState().CurrentRecord;
}

TVantorLogEvents::TVantorLogEvents() {
    TVantorLogState& state = VantorLogState();
    if (!state.Flow)
        return;
    TLockGuard guard(state.EventsLock);
    Flow().Subscribers.push_back(this);
}

TVantorLogEvents::~TVantorLogEvents() {
    TVantorLogState& state = VantorLogState();
    if (!state.Flow)
        return;
    TLockGuard guard(state.EventsLock);
    auto& subscribers = Flow().Subscribers;
    subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), this), subscribers.end());
}

void SetGlobalEvents(const TVantorLogGlobalEvents& events) {
    TVantorLogState& state = VantorLogState();
    if (!state.Flow)
        return;
    TLockGuard guard(state.EventsLock);
    Flow().Globals = events;
}

void SetExceptionHandling(bool on) {
    VantorLogState().HandlingOn = on;
}

void ExcludeThread(uint32_t threadId, bool excluded) {
    TVantorLogState& state = VantorLogState();
    TLockGuard guard(state.ExcludedLock);
    auto& threads = state.ExcludedThreads;
    threads.erase(std::remove(threads.begin(), threads.end(), threadId), threads.end());
    if (excluded)
        threads.push_back(threadId);
    state.ExcludedCount = threads.size();
}

bool ExceptionManager(const TExceptionObject* exceptionObject, void* exceptionAddress,
                      THandlerKind handlerKind, HMODULE module) {
    TVantorLogState& state = VantorLogState();
    // The library's own threads never wait for the main lock that the
    // thread they work for holds.
    if (!state.Dispatcher || ThisThreadState().LibraryThread)
        return true;
    try {
        TLibraryHold hold(GetCurrentThreadId() == state.MainThreadID);
        TLockGuard locked(state.MainLock);
        if (state.SecondaryCarrier) {
            using TManager = bool (*)(const TExceptionObject*, void*, THandlerKind, HMODULE);
            auto manager = reinterpret_cast<TManager>(reinterpret_cast<void*>(
                GetProcAddress(GetModuleHandleA(nullptr), "ExceptionManager")));
            if (manager && manager != &ExceptionManager)
                return manager(exceptionObject, exceptionAddress, handlerKind, LibraryModule());
        }
        TVantorThreadState& thread = ThisThreadState();
        const bool given = ValidObject(exceptionObject);
        // Met again by a handler of last resort after it was reported as it
        // was raised: the same answer, no second report.
        if (given && *exceptionObject == thread.LastReported)
            return thread.LastReportedGoesOn;
        // The slot of the last raise speaks for the given exception only when
        // it is that exception: it may hold one the program caught long ago,
        // freed since, so without a valid object nothing is reported.
        if (!given || !HandlingAllowedHere())
            return true;
        const bool fromSlot = *exceptionObject == thread.LastException;
        TDispatchRequest request;
        if (fromSlot) {
            request.ExceptionObject = thread.LastException;
            request.ExceptionAddress = thread.LastExceptionAddress;
            request.AddressIsReturn = thread.LastExceptionNative;
        } else {
            request.ExceptionObject = *exceptionObject;
            request.ExceptionAddress = reinterpret_cast<uintptr_t>(exceptionAddress);
            request.AddressIsReturn = !exceptionObject->As<EExternal>();
            thread.SavedContext.ContextFlags = 0;
            thread.SavedStackPointer =
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 8);
        }
        request.Module = module;
        request.HandlerKind = handlerKind;
        const bool goOn = DispatchException(request);
        thread.LastReported = request.ExceptionObject;
        thread.LastReportedGoesOn = goOn;
        return goOn;
    } catch (...) {
        return true; // the library's own failure: the program's handling goes on
    }
}

bool DispatchException(const TDispatchRequest& request) {
    TVantorLogState& state = VantorLogState();
    TVantorThreadState& thread = ThisThreadState();
    if (!state.Dispatcher || !state.Flow || thread.LibraryThread)
        return true;
    if (thread.InDispatch)
        return false; // raised while this thread dispatches: dropped
    bool result = true;
    try {
        TLibraryHold hold(GetCurrentThreadId() == state.MainThreadID);
        TLockGuard locked(state.MainLock);
        if (!state.Dispatcher)
            return true; // shut down while this thread waited
        struct TDispatching {
            TVantorThreadState& Thread;
            explicit TDispatching(TVantorThreadState& t) : Thread(t) { Thread.InDispatch = true; }
            ~TDispatching() { Thread.InDispatch = false; }
        } dispatching(thread);
        result = DispatchLocked(request, thread);
    } catch (...) {
        // The library's own failure: the program's handling goes on.
    }
    return result;
}
