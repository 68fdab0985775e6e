// The library's process-wide state, in one place. The library runs in many
// threads at once (the failing one, the report worker, the watchdog, the send
// thread, every program thread passing through its hooks), so each member is
// either set once at start-up and read-only afterwards, atomic, or guarded by the
// lock named beside it.
//
// Lock order: a thread that holds one of these locks may take only locks listed
// after it, never one before it.
//   0. MainLock         reports, one after another (re-entrant)
//      EventsLock       the event subscribers, held while they are called
//      EventPostLock    one thread at a time hands an event to the failing thread
//      EventCallLock    the one pending event between worker and failing thread
//      ExcludedLock     the threads the library leaves alone
//   1. ThreadsLock      the master thread list (a read-write lock)
//   2. ModulesLock      the module list
//   3. HooksLock        the hooking engine's patch lists
//   4. PublicationLock  this module's published options block
//   5. MessagesLock     the last warning, the class last reported, the dialog font
//   6. WebLock          a web application's last page and its open requests
// None of them but MainLock and EventsLock is held while the library calls code
// outside itself (a module's password request, an event handler, a mailer).
#pragma once

#include "framework/WinHandles.h"
#include "report/intercept/CatchingFrames.h"
#include "report/intercept/ExceptionObject.h"
#include "report/intercept/HoldClock.h"
#include "report/intercept/SectionRunner.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct TVantorModuleInfo;
class TVantorThreadsList;
class TVantorModuleOptions;

// Records are shared: whoever resolved an address through a record keeps it
// alive after the list has dropped or replaced it.
using TVantorModuleRecord = std::shared_ptr<TVantorModuleInfo>;
using TVantorModulesList = std::vector<TVantorModuleRecord>;

// A routine whose first bytes jump to a replacement; the trampoline runs the
// saved bytes and jumps back behind them.
struct TCodePatch {
    uint8_t* Target = nullptr;
    HMODULE Module = nullptr; // that holds the target, when a module does
    uint8_t* Trampoline = nullptr;
    size_t TrampolineSize = 0;
    std::vector<uint8_t> Saved;
    uint8_t Jump[5] = {}; // what was written at the target
};

// An import address table entry that now holds Replacement instead of Replaced.
struct TImportPatch {
    HMODULE Module = nullptr;
    std::string LibraryName;
    void* Replaced = nullptr;
    void* Replacement = nullptr;
};

// A virtual method table slot and the method it held.
struct TMethodPatch {
    void** VTable = nullptr;
    void* Previous = nullptr;
    size_t Slot = 0;
    void* Replacement = nullptr; // what was written into the slot
};

// Where an exception was caught.
enum class THandlerKind : uint8_t {
    hkGeneric = 0,     // a thread's top level, the runtime's last chance
    hkApplication = 1, // the application object's handler or shower
    hkWeb = 2,         // a web application's handler
};

// The handling flow's entry, as the hooks below it reach it (see ExceptionLog).
using TExceptionManagerProc = bool (*)(const TExceptionObject* exceptionObject,
                                       void* exceptionAddress, THandlerKind handlerKind,
                                       HMODULE module);

// How the internal error file is mailed through the user's e-mail client.
using TBugReportMailer = bool (*)(const std::string& to, const std::string& subject,
                                  const std::string& body, const std::string& attachment);

class TVantorModuleOptionsEx;
struct TDispatchRequest;
struct TFlowState;
struct TPendingEvent;
struct TVantorExceptionRecord;
class TFreezeThread;
using TDispatchProc = bool (*)(const TDispatchRequest& request);

struct TVantorLogState {
    // Set by the library's start-up (and by tests), read by every thread.
    std::atomic<bool> DesignTimeMode{false};
    std::atomic<bool> Activated{false};
    std::atomic<TVantorModuleOptions* (*)()> OwnModuleOptions{nullptr};
    std::atomic<void (*)(bool)> FreezeWatchdogSwitch{nullptr};
    std::atomic<TInternalErrorProc> InternalErrorProc{nullptr};
    std::atomic<uintptr_t (*)()> ExceptionAddressProvider{nullptr};
    std::atomic<TBugReportMailer> BugReportMailer{nullptr};
    std::atomic<std::string (*)()> PasswordProvider{nullptr};
    std::atomic<bool> SendDialogOpen{false};
    std::atomic<bool> SocketServiceStarted{false};
    // Send threads started and not yet ended; shut-down waits for them.
    std::atomic<int> PendingSends{0};
    // The handling flow while the library is initialised; null before and after,
    // when every hook passes straight through.
    std::atomic<TExceptionManagerProc> ExceptionManager{nullptr};
    std::atomic<TDispatchProc> Dispatcher{nullptr};
    // This module is a library whose program carries the library too: the
    // program's copy reports.
    std::atomic<bool> SecondaryCarrier{false};
    // The handling switch: off, or the thread excluded, and nothing is handled.
    std::atomic<bool> HandlingOn{true};
    // The address of the exception dispatched last: the last-chance procedure
    // leaves an exception with this address alone.
    std::atomic<uintptr_t> LastHandledAddress{0};
    // True from the library's start-up until the program's last unit has been
    // initialised; and from when its last unit starts finalising.
    std::atomic<bool> UnitsInitialising{false}, UnitsFinalising{false};
    // The library module's image, whose exception tables every throw reads.
    std::atomic<uintptr_t> ImageStart{0}, ImageEnd{0};
    // Runtime routines whose catching frame means more than "caught".
    std::atomic<uintptr_t> SafecallWrapper{0}, CapturePoint{0}, ReraisePoint{0};
    // What the hooks replaced, for the undo and for passing on.
    std::atomic<void*> SavedLastChance{nullptr}, SavedTerminate{nullptr}, SavedFilter{nullptr};
    std::atomic<void*> CxaThrow{nullptr}, CxaRethrow{nullptr};
    std::atomic<void*> HandleExceptionTrampoline{nullptr}, ShowExceptionTrampoline{nullptr};
    // The freeze watchdog while it runs, else null.
    std::atomic<TFreezeThread*> FreezeThread{nullptr};
    // How long the library kept the main thread from answering (it waited
    // inside the library, or the library suspended it): no freeze.
    THoldClock MainThreadHeld;
    // The section the report worker is at, for the internal error log.
    std::atomic<uint32_t> StepNumber{0};
    // The thread that runs the report (the worker), 0 between reports.
    std::atomic<uint32_t> ReportThreadId{0};
    // What the lock probe and the stall guard call, looked up at start-up:
    // looking up takes the loader's lock, which a frozen thread may hold.
    std::atomic<void*> LockLoaderLock{nullptr}, UnlockLoaderLock{nullptr};
    // Lock probe threads that have not ended (one given up on may wait long).
    std::atomic<int> ProbesAlive{0};

    // The flow: held for a whole report, so reports come one after another.
    TCriticalSection MainLock;
    TCriticalSection EventsLock;
    TCriticalSection EventPostLock; // one thread hands an event over at a time
    TCriticalSection EventCallLock;
    // The flow's own data (see ExceptionLog), made at start-up, never released.
    std::atomic<TFlowState*> Flow{nullptr};
    // The record of the report in progress, else null.
    std::atomic<TVantorExceptionRecord*> CurrentRecord{nullptr};
    // An event a worker asks the failing thread to run; null when none.
    TPendingEvent* PendingEvent = nullptr;
    // Wake the failing thread when an event is handed over, and its poster
    // when it is done (auto-reset; made at start-up, kept to the end).
    TKernelHandle EventPosted, EventDone;
    TCriticalSection ExcludedLock;
    std::vector<uint32_t> ExcludedThreads;
    std::atomic<size_t> ExcludedCount{0}; // the list's size, asked without the lock
    // The fault-to-exception handler while installed, and the code it serves.
    std::atomic<void*> FaultHandler{nullptr};
    std::atomic<uintptr_t> FaultCodeStart{0}, FaultCodeEnd{0};

    TCriticalSection ModulesLock;
    TVantorModulesList Modules;

    TCriticalSection HooksLock;
    bool HooksStarted = false;
    std::vector<TCodePatch> CodePatches;
    std::vector<TImportPatch> ImportPatches;
    std::vector<TMethodPatch> MethodPatches;
    // Trampolines are carved from executable blocks that are never released: a
    // thread inside a replacement may call its trampoline after the unhook, or
    // while the process shuts down.
    uint8_t* TrampolineBlock = nullptr;
    size_t TrampolineBlockFree = 0;

    TCriticalSection PublicationLock;
    TKernelHandle Publication;

    // Thread tracking: the master thread list and its lock (taken after the
    // flow's locks, before ModulesLock).
    // The list is made by the first StartThreadList and never freed: a thread
    // hook that runs after StopThreadList finds it closed. ThreadsLock guards
    // its entries; the pointer and the main thread's ID are atomics.
    TReadWriteLock ThreadsLock;
    std::atomic<TVantorThreadsList*> Threads{nullptr};
    std::atomic<uint32_t> MainThreadID{0};
    // The system's CreateThread, ResumeThread and ExitThread, once looked up.
    std::atomic<void*> SystemCreateThread{nullptr};
    std::atomic<void*> SystemResumeThread{nullptr};
    std::atomic<void*> SystemExitThread{nullptr};
    // The system's raising routines, kept as their imports were patched.
    std::atomic<void*> SystemRaiseException{nullptr}, SystemRtlUnwind{nullptr};

    TCriticalSection MessagesLock;
    TVantorLogErrorCode LastWarningCode = TVantorLogErrorCode::eeNone;
    std::string LastWarningMessage;
    std::string LastReportedClass;
    std::string DialogFontName = "Courier New";
    int DialogFontSize = 8;

    // A web application's output (see WebOutput): its kind, found at start-up.
    std::atomic<uint8_t> WebKind{0};
    std::atomic<void*> SystemWriteFile{nullptr};
    std::atomic<void*> HttpExtensionTrampoline{nullptr};
    std::atomic<uint32_t> PageCounter{0}; // makes each error page's ID new
    TCriticalSection WebLock;
    std::string WinCgiOutputFile; // set at start-up
    // The page of the request that wrote last: the request's own buffer,
    // shared, and copied only when a report reads it.
    std::shared_ptr<std::string> LastHtmlPage;
    std::string LastPageIdComment; // marks the library's last error page
    // An ISAPI request: its connection, the server's write-client routine
    // that the library's stands in for, its number, which tells its writes
    // from those of a later request on a reused connection, and its page.
    struct TOpenRequest {
        void* Connection = nullptr;
        void* WriteClient = nullptr;
        uint32_t Number = 0;
        std::shared_ptr<std::string> Page; // shared by the request's entries
    };
    std::vector<TOpenRequest> OpenRequests;    // inside the extension's entry point
    std::vector<TOpenRequest> PendingRequests; // returned pending, oldest first, bounded
    // The server's write-client routine seen last (a server gives every
    // request the same): a write for a connection no longer listed goes there.
    std::atomic<void*> ServerWriteClient{nullptr};
    uint32_t RequestCounter = 0;
    bool CgiPageWritten = false;        // CGI: LastHtmlPage is this process's own
    size_t LastPageFileSize = SIZE_MAX; // CGI: the page's bytes in its file, as left here
};

// The one instance. It is made on first use and never destroyed: a hook that
// runs in some thread while the process exits must still find it.
TVantorLogState& VantorLogState();

// While an engaged one lasts, the library keeps the main thread from
// answering: the freeze watchdog does not count that time.
class TLibraryHold {
public:
    explicit TLibraryHold(bool engaged = true) : engaged_(engaged) {
        if (engaged_)
            VantorLogState().MainThreadHeld.Begin(GetTickCount());
    }
    ~TLibraryHold() {
        if (engaged_)
            VantorLogState().MainThreadHeld.End(GetTickCount());
    }
    TLibraryHold(const TLibraryHold&) = delete;
    TLibraryHold& operator=(const TLibraryHold&) = delete;

private:
    bool engaged_;
};

// What the library keeps per thread: only the thread itself reads or writes it.
struct TVantorThreadState {
    bool InDispatch = false; // inside the dispatcher: a second exception is dropped
    bool InReport = false;   // producing a report (its own suspends and resumes)
    bool InRaiseHook = false;
    // The processor context at the last fault; ContextFlags 0 when none is kept.
    CONTEXT SavedContext{};
    uint32_t SavedStackPointer = 0;
    uint32_t RaiseStackPointer = 0;
    // The exception raised last (set at raise time, taken by the dispatcher),
    // its address and whether that address is a return address.
    TExceptionObject LastException;
    uintptr_t LastExceptionAddress = 0;
    bool LastExceptionNative = false;
    // The exception reported last in this thread, until the thread raises a new
    // one: a handler of last resort that meets it again leaves it alone.
    TExceptionObject LastReported;
    bool LastReportedGoesOn = false; // what the dispatcher answered for it
    // A safecall exception was reported: its re-raise gets the same answer.
    bool SafecallPending = false;
    bool SafecallGoesOn = false;
    // One of the library's own threads: nothing it raises is reported.
    bool LibraryThread = false;
    // The ISAPI request this thread serves (its extension control block) and
    // the server's write-client routine; null outside a request.
    void* RequestBlock = nullptr;
    void* RequestWriteClient = nullptr;
    // The library itself writes an error page: not the application's page.
    bool WritingPage = false;
};
TVantorThreadState& ThisThreadState();

// What every road hands the dispatcher.
struct TDispatchRequest {
    TExceptionObject ExceptionObject;
    uintptr_t ExceptionAddress = 0;
    bool AddressIsReturn = false; // the address follows the raising call
    TRaiseKind RaiseKind = TRaiseKind::Normal;
    HMODULE Module = nullptr;
    THandlerKind HandlerKind = THandlerKind::hkGeneric;
    const CONTEXT* Context = nullptr;
    uint32_t StackPointer = 0; // 0: the position saved at raise time
    uint32_t StackTop = 0;     // 0: the dispatching thread's stack
    // The failing thread when another thread dispatches for it; 0: this one.
    uint32_t ThreadID = 0;
};

// The handling switch is on and the calling thread is not excluded.
bool HandlingAllowedHere();

// Hands an exception to the dispatcher: true (go on with the default handling)
// while the library is not initialised.
bool CallDispatcher(const TDispatchRequest& request);

// Hands an exception to the handling flow: true (go on with the default
// handling) while the library is not initialised.
bool CallExceptionManager(const TExceptionObject& exceptionObject, void* exceptionAddress,
                          THandlerKind handlerKind, HMODULE module);
