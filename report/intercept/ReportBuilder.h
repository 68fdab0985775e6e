// The report text of the exception being handled: gathers what the layout
// needs from the process (the program, the exception, the windows, the
// machine, the threads, the modules and the processor state) and lays it out.
// Win32.
#pragma once

#include "report/content/CallStack.h"
#include "report/content/ReportLayout.h"
#include "report/intercept/ExceptionObject.h"
#include "report/intercept/ThreadList.h"

#include <windows.h>

#include <string>
#include <vector>

struct TReportFacts {
    const TVantorModuleOptions* Options = nullptr;
    TExceptionObject ExceptionObject;
    bool ValidObject = false; // a readable object of a known type
    uintptr_t ExceptionAddress = 0;
    uint32_t ThreadID = 0;            // the failing thread
    const CONTEXT* Context = nullptr; // the failing thread's registers, or none
    uint32_t StackPointer = 0;
    const TVantorStackList* CallStack = nullptr;
    const TVantorModulesList* Modules = nullptr;
    const std::vector<TVantorThreadEntry>* Threads = nullptr; // the report's copy
    SYSTEMTIME LibraryStart{};                                // local time
    SYSTEMTIME ReportStart{};                                 // local time
    std::string FocusedClass, FocusedText;
    bool Windowed = true; // neither a console nor a web program
};

struct TBuiltReport : TReportText {
    // What the report shows, for the dialog's pages.
    std::vector<TReportStackRow> StackRows;
    std::vector<TReportThread> Threads;
    std::vector<TReportModuleRow> ModuleRows;
    uint32_t MainThreadID = 0;
    uint32_t FailingThreadID = 0;
    // Exception address, module, type and message: what makes two reports one.
    std::vector<std::string> Identity;
    std::string ProgramVersion; // the Version Number item
};

TBuiltReport BuildReportText(const TReportFacts& facts);

// The message a report gives an exception: its own, or "Unknown error
// message." for an object that carries none; always ending with ".".
std::string ReportMessage(const TExceptionObject& object, bool valid);

// The items that identify an exception, by their keys in a stored report.
extern const std::vector<std::string> kIdentityKeys; // "2.2" ... "2.5"
