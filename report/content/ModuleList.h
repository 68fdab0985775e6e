// The module list: one record per module of the process that a report has
// needed, with its file facts, exports, kind, debug data and options.
#pragma once

#include "framework/Classes.h"
#include "report/config/VantorLogOptionsEx.h"
#include "report/content/DebugInfo.h"
#include "report/intercept/LibraryState.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

// An exported routine: its name, address and estimated length.
struct TVantorFunctionInfo {
    std::string Name;
    uint32_t Address = 0;
    uint32_t Size = 0;
};
using TVantorFunctionsList = TObjectList<TVantorFunctionInfo>;

enum TVantorModuleKind : uint8_t {
    kModuleKindUnknown = 0, // not determined (made while the list was completed)
    kModuleKindProgram = 1,
    kModuleKindRuntimePackage = 2,
    kModuleKindLibrary = 3,
};

// Once in the list a record does not change, but for its options, which only the
// report in progress touches. DebugVersion, CompilationDate, the debug stream,
// ModulePassword and NamesReadable come from the module's debug data.
struct TVantorModuleInfo : TModuleDebugInfo {
    HMODULE Handle = nullptr;
    std::string FileName;
    std::string Description;
    std::string Version;
    uint32_t Size = 0;
    TVantorFunctionsList Exports; // sorted by address
    uint8_t Kind = kModuleKindUnknown;
    std::unique_ptr<TVantorModuleOptionsEx> Options;
    double FileTime = 0;         // last write, days since 1899-12-30 (UTC)
    bool MadeInFull = false;     // not while the list was completed
    bool HasLibraryData = false; // the module carries a debug block
};

// A copy of the process's list, in its order.
TVantorModulesList VantorModules();
// Forgets every record (records in use elsewhere live on with their users).
void ClearModuleList();

// The record of a module, made the first time it is asked for (a record made
// while the list was completed is made again, in full). Null for a handle that is
// no loaded module.
TVantorModuleRecord FindModule(HMODULE module);
// The record of the module that holds an address, or null.
TVantorModuleRecord FindModuleByAddress(uintptr_t address);
// Drops records of unloaded modules, adds one for every loaded module (without
// exports or line data), and sorts the list by handle.
void CompleteModuleList();
// Drops every record whose file was written since the record was made.
void DropChangedModules();
// The folder of the module's file, without its trailing "\".
std::string ModuleFolder(const TVantorModuleInfo& module);
