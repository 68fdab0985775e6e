// The library's main module: its start-up and shut-down, and the one road every
// unhandled exception takes, from a handler of last resort through the
// dispatcher to the report worker and the end operation.
#pragma once

#include "framework/Classes.h"
#include "framework/Runtime.h"
#include "report/content/CallStack.h"
#include "report/intercept/ExceptionObject.h"
#include "report/intercept/LibraryState.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TVantorModuleOptions;

// The library's units, in their start-up order, for the program's unit table.
// They come right after the runtime's own unit and before the windowing
// framework's, so the library starts before any window exists and shuts down
// after the framework.
std::vector<TUnitEntry> VantorLogUnits();

// How an exception is shown.
enum class TOutputKind : uint8_t { okDialog = 0, okConsole = 1, okWeb = 2 };

// The exception being reported; every application event receives it.
struct TVantorExceptionRecord {
    TExceptionObject ExceptionObject;
    uintptr_t ExceptionAddress = 0; // of the failing instruction
    uint32_t ThreadID = 0;
    std::string LogText; // the report text
    const TVantorModulesList* ModulesList = nullptr;
    const TVantorStackList* CallStack = nullptr;   // all reported threads
    TVantorModuleOptions* ModuleOptions = nullptr; // in force for this exception
};

// The record while a report is produced, else null.
TVantorExceptionRecord* CurrentExceptionRecord();

// Action codes of ActionEvent and ActionErrorEvent.
enum : int {
    atShowingError = 0,
    atShownError = 1,
    atSavingLogFile = 2,
    atSavedLogFile = 3,
    atSendingEmail = 4,
    atSentEmail = 5,
    atSendingWebMessage = 6,
    atSentWebMessage = 7,
    atTerminate = 8,
};

// The application events. Each runs in the failing thread; an exception that
// escapes one is swallowed.
using TExceptionNotify = std::function<void(TVantorExceptionRecord& record, bool& handle)>;
using TExceptionAction =
    std::function<void(TVantorExceptionRecord& record, int action, bool& execute)>;
using TExceptionActionError =
    std::function<void(TVantorExceptionRecord& record, int action, bool& retry)>;
using TPasswordRequest = std::function<void(TVantorExceptionRecord& record, std::string& password)>;
using TCustomDataRequest = std::function<void(TVantorExceptionRecord& record, std::string& text)>;
using TAttachedFilesRequest =
    std::function<void(TVantorExceptionRecord& record, TStringList& files)>;
using TWebFieldsRequest =
    std::function<void(TVantorExceptionRecord& record, TStringList& fields, TStringList& values)>;

// A subscriber to the application events: while it exists, its handlers are
// called, the newest subscriber's first.
class TVantorLogEvents {
public:
    TVantorLogEvents();
    ~TVantorLogEvents();
    TVantorLogEvents(const TVantorLogEvents&) = delete;
    TVantorLogEvents& operator=(const TVantorLogEvents&) = delete;

    TExceptionNotify OnExceptionNotify;
    TExceptionAction OnExceptionAction;
    TExceptionActionError OnExceptionActionError;
    TPasswordRequest OnPasswordRequest;
    TCustomDataRequest OnCustomDataRequest;
    TAttachedFilesRequest OnAttachedFilesRequest;
    TWebFieldsRequest OnWebFieldsRequest;
};

// The one global procedure per event, called after the subscribers.
struct TVantorLogGlobalEvents {
    void (*ExceptionNotify)(TVantorExceptionRecord&, bool& handle) = nullptr;
    void (*ExceptionAction)(TVantorExceptionRecord&, int action, bool& execute) = nullptr;
    void (*ExceptionActionError)(TVantorExceptionRecord&, int action, bool& retry) = nullptr;
    void (*PasswordRequest)(TVantorExceptionRecord&, std::string& password) = nullptr;
    void (*CustomDataRequest)(TVantorExceptionRecord&, std::string& text) = nullptr;
    void (*AttachedFilesRequest)(TVantorExceptionRecord&, TStringList& files) = nullptr;
    void (*WebFieldsRequest)(TVantorExceptionRecord&, TStringList& fields,
                             TStringList& values) = nullptr;
};
void SetGlobalEvents(const TVantorLogGlobalEvents& events);

// The program's own switches (the library never turns them): handling on or off
// for the whole process, and threads whose exceptions it leaves alone.
void SetExceptionHandling(bool on);
void ExcludeThread(uint32_t threadId, bool excluded);

// Handles an exception that reached a handler of last resort. True: the caller
// goes on with its own default handling; false: the library has dealt with it.
// Exported by name, so that a library module that carries this library too can
// hand its exceptions to the program's copy.
extern "C" __declspec(dllexport) bool ExceptionManager(const TExceptionObject* exceptionObject,
                                                       void* exceptionAddress,
                                                       THandlerKind handlerKind, HMODULE module);

// The dispatcher every road ends in; the same answer as ExceptionManager.
bool DispatchException(const TDispatchRequest& request);

// The library's start-up and shut-down, each run as a section ("ExceptionLog.Init",
// "ExceptionLog.Done"); a second call of either changes nothing.
void LibraryInit();
void LibraryDone();
