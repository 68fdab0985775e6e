/*
 * Gathers the facts of one report into the numbered values and row tables that LayoutReport turns
 * into text: the program, the exception, the active controls, the machine, the call stack,
 * threads, modules and a processor dump. Helpers read foreign memory only after readability checks
 * or through ReadProcessMemory, and read window texts without messaging, because other threads may
 * have freed objects, be hung or be waiting on the report. BuildReportText keeps the rows and
 * identity fields beside the laid-out text for its callers.
 */
#include "report/intercept/ReportBuilder.h"

#include "framework/SysUtils.h"
#include "report/content/MemoryAccess.h"
#include "report/content/ModuleFacts.h"
#include "report/content/ModuleList.h"
#include "report/content/SystemInfo.h"
#include "report/intercept/ReportTextWin.h"

#include <cstdlib>
#include <cstring>

const std::vector<std::string> kIdentityKeys = {"2.2", "2.3", "2.4", "2.5"};

namespace {

// A date kept in days since 1899-12-30, universal time, as local file time.
bool UtcDaysToLocal(double days, SYSTEMTIME& local) {
    // The negated test also rejects NaN; zero, negative and too-late dates give false and leave
    // local unset.
    if (!(days > 0 && days < 2958466)) // up to the year 9999: a file's odd date is none
        return false;
    // The day count becomes a 64-bit FILETIME tick count, rounded to nearest by the 0.5, then
    // split into its low and high 32-bit halves.
    const auto ticks = static_cast<uint64_t>((days + 109205.0) * 864000000000.0 + 0.5);
    FILETIME universal{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    FILETIME localTime;
    return FileTimeToLocalFileTime(&universal, &localTime) &&
           FileTimeToSystemTime(&localTime, &local);
}

// Control characters of a window text as spaces.
std::string Printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 32)
            c = ' ';
    return text;
}

// A window's text without a message to its thread, which may be the one
// waiting for this report (or hung).
std::string WindowTextOf(HWND window) {
    wchar_t wide[257] = {};
    // At most 256 characters plus the terminator; a length of zero or less means no text.
    const int length = InternalGetWindowText(window, wide, 257);
    if (length <= 0)
        return {};
    char text[1024] = {};
    // Converted into a 1024-byte buffer so that 256 wide characters fit even as multi-byte text; a
    // failed conversion returns 0 and gives an empty string.
    const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, std::min(length, 256), text,
                                          sizeof text - 1, nullptr, nullptr);
    return std::string(text, static_cast<size_t>(std::max(bytes, 0)));
}

std::string ClassNameOf(HWND window) {
    char name[257] = {};
    GetClassNameA(window, name, 256);
    return name;
}

// The class of a thread object that may have been freed meanwhile: only
// followed through readable memory, the way the runtime keeps a type.
std::string ThreadClassName(const TThread* object) {
    if (!object || !IsReadable(object, sizeof(void*)))
        return {};
    // The object's first word is its virtual table, and the type's pointer sits in the word before
    // that table, so the eight bytes from vtable - 4 must be readable.
    const auto vtable = *reinterpret_cast<const uintptr_t*>(object);
    if (vtable < sizeof(void*) || !IsReadable(reinterpret_cast<const void*>(vtable - 4), 8))
        return {};
    const auto* type = *reinterpret_cast<const std::type_info* const*>(vtable - 4);
    if (!IsReadable(type, sizeof(std::type_info)))
        return {};
    // The name ends within the readable pages that hold its start, or it is none.
    const char* name = type->name();
    uintptr_t begin = 0, end = 0;
    if (!ReadableRegion(name, begin, end))
        return {};
    // The terminator is searched for within at most 1024 bytes and never past the readable region.
    const size_t room = std::min<size_t>(end - reinterpret_cast<uintptr_t>(name), 1024);
    if (!std::memchr(name, 0, room))
        return {};
    return DemangledName(*type);
}

std::vector<TReportThread> ReportThreads(const std::vector<TVantorThreadEntry>* threads) {
    std::vector<TReportThread> report;
    if (!threads)
        return report;
    for (const TVantorThreadEntry& entry : *threads) {
        int priority = entry.Priority;
        if (priority == kPriorityNotRead && entry.ThreadHandle())
            priority = GetThreadPriority(entry.ThreadHandle());
        const bool known = priority != kPriorityNotRead && priority != THREAD_PRIORITY_ERROR_RETURN;
        report.push_back({entry.ThreadID, known ? std::to_string(priority) : std::string("??"),
                          ThreadClassName(entry.ThreadObject)});
    }
    return report;
}

std::string Parameters() {
    std::string text;
    // The arguments after the program's own name, each in double quotes and separated by one
    // space: a and b give "a" "b"; a null argument gives an empty pair of quotes.
    for (int i = 1; i < __argc && __argv; ++i)
        text += std::string(text.empty() ? "" : " ") + "\"" + (__argv[i] ? __argv[i] : "") + "\"";
    return text;
}

TReportCpu ProcessorState(const TReportFacts& facts) {
    TReportCpu cpu;
    const CONTEXT* context = facts.Context;
    if (context) {
        cpu.HasContext = true;
        cpu.Eax = context->Eax;
        cpu.Ebx = context->Ebx;
        cpu.Ecx = context->Ecx;
        cpu.Edx = context->Edx;
        cpu.Edi = context->Edi;
        cpu.Esi = context->Esi;
        cpu.Esp = context->Esp;
        cpu.Eip = context->Eip;
    }
    // Without a context the dump starts at the stack pointer kept in the facts.
    const uint32_t stack = context ? context->Esp : facts.StackPointer;
    const auto address = static_cast<uint32_t>(facts.ExceptionAddress);
    const void* stackBytes = reinterpret_cast<const void*>(uintptr_t{stack});
    const void* codeBytes = reinterpret_cast<const void*>(uintptr_t{address});
    // Read through the system: memory a running thread frees meanwhile fails
    // the read instead of the report.
    SIZE_T stackRead = 0, codeRead = 0;
    // Both reads must succeed and fill their whole buffers; otherwise, or when the stack pointer
    // or the address is zero, HasDump stays false.
    if (stack && address &&
        ReadProcessMemory(GetCurrentProcess(), stackBytes, cpu.Stack.data(), cpu.Stack.size(),
                          &stackRead) &&
        ReadProcessMemory(GetCurrentProcess(), codeBytes, cpu.Code.data(), cpu.Code.size(),
                          &codeRead) &&
        stackRead == cpu.Stack.size() && codeRead == cpu.Code.size()) {
        cpu.HasDump = true;
        cpu.StackPointer = stack;
        cpu.Address = address;
    }
    return cpu;
}

std::vector<TReportStackRow> StackRows(const TVantorStackList* list) {
    std::vector<TReportStackRow> rows;
    if (!list)
        return rows;
    rows.reserve(list->Count());
    for (size_t i = 0; i < list->Count(); ++i) {
        // Module fields are empty or zero for a frame that has no module.
        const TVantorDebugInfo& entry = *(*list)[i];
        rows.push_back({entry.Kind, entry.ThreadID, entry.Running, entry.Address,
                        entry.Module ? FileNameOfPath(entry.Module->FileName) : std::string(),
                        entry.UnitName, entry.ClassName, entry.ProcedureName, entry.Line,
                        entry.LineOffset, entry.Module ? entry.Module->Kind : uint8_t{0},
                        entry.Module ? entry.Module->CompilationDate : 0.0});
    }
    return rows;
}

std::vector<TReportModuleRow> ModuleRows(const TVantorModulesList* modules) {
    std::vector<TReportModuleRow> rows;
    if (!modules)
        return rows;
    for (const TVantorModuleRecord& module : *modules) {
        if (!module)
            continue;
        std::string modified;
        SYSTEMTIME local;
        // An out-of-range file date leaves the modified text empty.
        if (UtcDaysToLocal(module->FileTime, local))
            modified = ModuleDateText(local.wYear, local.wMonth, local.wDay, local.wHour,
                                      local.wMinute, local.wSecond);
        rows.push_back({static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module->Handle)),
                        FileNameOfPath(module->FileName), module->Description, module->Version,
                        module->Size, modified, ModuleFolder(*module)});
    }
    return rows;
}

} // namespace

std::string ReportMessage(const TExceptionObject& object, bool valid) {
    std::string message = "Unknown error message.";
    // Only objects deriving from std::exception give their message; a period is added when it is
    // missing, so Disk full becomes Disk full. and an empty message becomes a lone period.
    if (valid && object.As<std::exception>())
        message = object.Message();
    if (message.empty() || message.back() != '.')
        message += ".";
    return message;
}

TBuiltReport BuildReportText(const TReportFacts& facts) {
    TReportInput input;
    input.Options = facts.Options;
    std::array<std::string, kReportItemCount>& values = input.Values;

    // Application.
    values[0] = DateText(facts.LibraryStart);
    const TVantorModuleRecord program = FindModule(GetModuleHandleA(nullptr));
    char programFile[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, programFile, MAX_PATH);
    values[1] = program && !program->Description.empty() ? program->Description
                                                         : FileNameOfPath(programFile);
    if (program)
        values[2] = program->Version == "0.0.0.0" ? std::string() : program->Version;
    values[3] = Parameters();
    const TVantorModuleRecord library = FindModule(LibraryModule());
    SYSTEMTIME compiled;
    // The library's own compilation date; the value stays empty when that date is out of range.
    if (library && UtcDaysToLocal(library->CompilationDate, compiled))
        values[4] = DateText(compiled);

    // Exception.
    values[5] = DateText(facts.ReportStart);
    // Without an address, the address and module values stay empty.
    if (facts.ExceptionAddress) {
        values[6] = Hex8(facts.ExceptionAddress);
        if (const TVantorModuleRecord module = FindModuleByAddress(facts.ExceptionAddress))
            values[7] = FileNameOfPath(module->FileName);
    }
    values[8] = facts.ValidObject ? facts.ExceptionObject.ClassName()
                                  : std::string("Unknown exception type.");
    values[9] = ReportMessage(facts.ExceptionObject, facts.ValidObject);

    // Active controls: the foreground window and the focused control.
    input.ActiveControlsAllowed = facts.Windowed;
    // Only windowed programs report the foreground window and the focused control; the focused
    // values come from the facts.
    if (facts.Windowed) {
        if (HWND foreground = GetForegroundWindow()) {
            values[10] = ClassNameOf(foreground);
            values[11] = Printable(WindowTextOf(foreground));
        }
        values[12] = facts.FocusedClass;
        values[13] = Printable(facts.FocusedText);
    }

    // The machine, its system and its network.
    const TSystemInfo system = CollectSystemInfo();
    const std::string* machine[] = {
        &system.Name,        &system.User,      &system.TotalMemory,  &system.FreeMemory,
        &system.TotalDisk,   &system.FreeDisk,  &system.SystemUpTime, &system.Processor,
        &system.DisplayMode, &system.Type,      &system.Build,        &system.Update,
        &system.Language,    &system.IPAddress, &system.Submask,      &system.Gateway,
        &system.DNS1,        &system.DNS2,      &system.DHCP};
    // The nineteen machine values fill slots 14 to 32 in the order listed.
    for (size_t i = 0; i < std::size(machine); ++i)
        values[14 + i] = *machine[i];

    TBuiltReport built;
    built.StackRows = StackRows(facts.CallStack);
    // The layout reads the stack rows held in built, so they are stored there first; null means
    // the report has no call stack.
    input.CallStack = facts.CallStack ? &built.StackRows : nullptr;
    input.Threads = ReportThreads(facts.Threads);
    input.MainThreadID = VantorLogState().MainThreadID;
    input.FailingThreadID = facts.ThreadID;
    // The report text lists modules only when the options ask for the modules section.
    if (facts.Options->LogFlags() & lfModulesSection)
        input.Modules = ModuleRows(facts.Modules);
    input.Cpu = ProcessorState(facts);

    // Copies the laid-out text into built's base part; the remaining fields are set after it.
    static_cast<TReportText&>(built) = LayoutReport(input);
    built.Threads = input.Threads;
    built.ModuleRows = ModuleRows(facts.Modules); // the dialog lists them all
    built.MainThreadID = input.MainThreadID;
    built.FailingThreadID = input.FailingThreadID;
    // The exception's address, module, class and message, as they appear in the report.
    built.Identity = {values[6], values[7], values[8], values[9]};
    built.ProgramVersion = values[2];
    return built;
}
