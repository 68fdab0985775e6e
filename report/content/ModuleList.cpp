#include "report/content/ModuleList.h"

#include "framework/ResourceStream.h"
#include "framework/SysUtils.h"
#include "framework/WinHandles.h"
#include "report/content/MemoryAccess.h"
#include "report/content/ModuleFacts.h"
#include "report/content/PeImage.h"
#include "report/intercept/InternalErrorLog.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstring>
#include <vector>

namespace {

std::string LoadedFileName(HMODULE module) {
    char path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
    return n == 0 ? std::string() : WithoutDevicePrefix(std::string(path, n));
}

double LastWriteTime(const std::string& fileName) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(fileName.c_str(), GetFileExInfoStandard, &data))
        return 0;
    ULARGE_INTEGER t;
    t.LowPart = data.ftLastWriteTime.dwLowDateTime;
    t.HighPart = data.ftLastWriteTime.dwHighDateTime;
    // 100 ns units since 1601-01-01; 1899-12-30 is 109205 days later.
    return static_cast<double>(t.QuadPart) / 864000000000.0 - 109205.0;
}

uint32_t FileSizeOf(const std::string& fileName) {
    WIN32_FIND_DATAA data;
    TFindHandle search(FindFirstFileA(fileName.c_str(), &data));
    return search ? data.nFileSizeLow : 0;
}

void ReadVersionInformation(TVantorModuleInfo& module) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(module.FileName.c_str(), &ignored);
    if (size == 0)
        return;
    std::vector<uint8_t> info(size);
    if (!GetFileVersionInfoA(module.FileName.c_str(), 0, size, info.data()))
        return;
    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
        const auto* translation = static_cast<const WORD*>(value);
        char key[64];
        std::snprintf(key, sizeof key, "\\StringFileInfo\\%04X%04X\\FileDescription",
                      translation[0], translation[1]);
        if (VerQueryValueA(info.data(), key, &value, &length) && length > 1)
            module.Description.assign(static_cast<const char*>(value),
                                      strnlen(static_cast<const char*>(value), length));
    }
    if (VerQueryValueA(info.data(), "\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
        module.Version = FileVersionText(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    }
}

uint8_t KindOf(const TVantorModuleInfo& module) {
    // The header page says it; the rest of the image need not be readable.
    TPeImage image;
    if (!OpenLoadedHeaders(module.Handle, image))
        return kModuleKindUnknown;
    if ((image.Headers().Characteristics & kPeLibraryFlag) == 0)
        return kModuleKindProgram;
    TModuleHandle data(LoadLibraryExA(module.FileName.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    const bool package = data && FindResourceA(data.Get(), "PACKAGEINFO", RT_RCDATA) &&
                         FindResourceA(data.Get(), "PACKAGEOPTIONS", RT_RCDATA);
    return package ? kModuleKindRuntimePackage : kModuleKindLibrary;
}

// Export names are cut at this length.
constexpr size_t kMaxExportName = 256;

void ReadExports(TVantorModuleInfo& module) {
    TPeImage image;
    TPeExports exports;
    std::string error;
    if (!OpenLoadedImage(module.Handle, image) || !image.ReadExports(exports, error) ||
        exports.Characteristics != 0)
        return;
    const TPeHeaders& headers = image.Headers();
    const uintptr_t base = reinterpret_cast<uintptr_t>(module.Handle);
    const uintptr_t codeStart = base + headers.BaseOfCode;
    if (headers.SizeOfCode == 0 || !image.At(headers.BaseOfCode, headers.SizeOfCode))
        return;
    const uintptr_t codeEnd = codeStart + headers.SizeOfCode - 1;
    const size_t count = std::min<size_t>(exports.FunctionCount, exports.Named.size());
    const bool nt = IsNtPlatform();
    for (size_t k = 0; k < count; ++k) {
        const std::string name = exports.Named[k].Name.substr(0, kMaxExportName);
        if (name.empty())
            continue;
        auto* code = reinterpret_cast<const uint8_t*>(GetProcAddress(module.Handle, name.c_str()));
        if (!code)
            continue;
        uintptr_t address = reinterpret_cast<uintptr_t>(code);
        // Outside the NT family the loader hands out debug thunks: push the
        // routine's address, jump on.
        if (!nt && IsReadable(code, 6) && code[0] == 0x68 && code[5] == 0xE9)
            address = LoadU32(code + 1);
        uint32_t size = 1;
        if (!DesignTimeMode() && address >= codeStart && address <= codeEnd)
            size = EstimateRoutineSize(reinterpret_cast<const uint8_t*>(address),
                                       codeEnd - address + 1);
        auto entry = std::make_unique<TVantorFunctionInfo>();
        entry->Name = name;
        entry->Address = static_cast<uint32_t>(address);
        entry->Size = size;
        module.Exports.Add(std::move(entry));
    }
    module.Exports.SortBy([](const TVantorFunctionInfo& f) { return f.Address; });
}

// A record made while the list is completed has kind 0, no exports and no line data.
TVantorModuleRecord MakeRecord(HMODULE handle, bool completing) {
    std::string fileName = LoadedFileName(handle);
    if (fileName.empty())
        return nullptr;
    auto module = std::make_shared<TVantorModuleInfo>();
    module->Handle = handle;
    module->FileName = fileName;
    module->FileTime = LastWriteTime(fileName);
    ReadVersionInformation(*module);
    module->Size = FileSizeOf(fileName);
    if (!completing && handle != GetModuleHandleA(nullptr))
        ReadExports(*module);
    module->Kind = completing ? uint8_t{kModuleKindUnknown} : KindOf(*module);
    module->MadeInFull = !completing;
    module->Options = std::make_unique<TVantorModuleOptionsEx>(fileName, true);
    module->HasLibraryData = LoadModuleDebugInfo(handle, *module->Options, !completing, *module);
    if (handle != LibraryModule()) {
        try {
            LoadPublishedOptions(handle, *module->Options, module->DebugVersion);
        } catch (const EReadError& e) {
            // The record keeps the options of the module's own block.
            Warning(TVantorLogErrorCode::eeNone, "[ModuleList] The options published by \"" +
                                                     fileName + "\" do not load: " + e.what());
        }
    }
    return module;
}

// The list's record of the module: one of kind 0 counts only while completing.
// The record is made outside the lock (it reads files and calls the module's
// password request) and added unless another thread added one meanwhile.
TVantorModuleRecord FindOrMake(HMODULE module, bool completing) {
    TVantorLogState& state = VantorLogState();
    auto lookUp = [&]() -> TVantorModuleRecord {
        for (const TVantorModuleRecord& record : state.Modules)
            if (record->Handle == module && (record->MadeInFull || completing))
                return record;
        return nullptr;
    };
    {
        TLockGuard held(state.ModulesLock);
        if (TVantorModuleRecord found = lookUp())
            return found;
    }
    TVantorModuleRecord made;
    try {
        made = MakeRecord(module, completing);
    } catch (const std::exception& e) {
        Warning(TVantorLogErrorCode::eeNone, std::string("[ModuleList] ") + e.what());
        return nullptr;
    }
    if (!made)
        return nullptr;
    TVantorModuleRecord replaced; // goes after the lock is left
    TLockGuard held(state.ModulesLock);
    if (TVantorModuleRecord found = lookUp())
        return found;
    // A record of kind 0 is replaced by the full one.
    for (TVantorModuleRecord& record : state.Modules) {
        if (record->Handle == module) {
            replaced = std::move(record);
            record = made;
            return made;
        }
    }
    state.Modules.push_back(made);
    return made;
}

std::vector<HMODULE> LoadedModules() {
    std::vector<HMODULE> modules;
    if (IsNtPlatform()) {
        TModuleHandle psapi(LoadLibraryA("PSAPI.DLL"));
        using TEnumProcessModules = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, LPDWORD);
        auto enumerate = psapi ? reinterpret_cast<TEnumProcessModules>(reinterpret_cast<void*>(
                                     GetProcAddress(psapi.Get(), "EnumProcessModules")))
                               : nullptr;
        // The process's own pseudo handle: the system walks its loader list in
        // place, where a real handle reads it through the kernel as another
        // process's memory.
        const HANDLE process = GetCurrentProcess();
        DWORD needed = 0;
        if (!enumerate || !enumerate(process, nullptr, 0, &needed))
            return modules;
        // More than a 32-bit address space can hold is no answer to size by.
        constexpr DWORD kMaxModules = 0x10000;
        if (needed / sizeof(HMODULE) > kMaxModules)
            return modules;
        modules.resize(needed / sizeof(HMODULE));
        if (!enumerate(process, modules.data(),
                       static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed))
            return {};
        modules.resize(std::min<size_t>(modules.size(), needed / sizeof(HMODULE)));
        return modules;
    }
    TFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId()));
    MODULEENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = snapshot && Module32First(snapshot.Get(), &entry); more;
         more = Module32Next(snapshot.Get(), &entry))
        modules.push_back(entry.hModule);
    return modules;
}

} // namespace

TVantorModulesList VantorModules() {
    TVantorLogState& state = VantorLogState();
    TLockGuard held(state.ModulesLock);
    return state.Modules;
}

void ClearModuleList() {
    TVantorLogState& state = VantorLogState();
    TVantorModulesList dropped;
    {
        TLockGuard held(state.ModulesLock);
        dropped.swap(state.Modules);
    }
    // The records go here, outside the lock.
}

TVantorModuleRecord FindModule(HMODULE module) {
    return FindOrMake(module, false);
}

TVantorModuleRecord FindModuleByAddress(uintptr_t address) {
    HMODULE module = ModuleOfAddress(reinterpret_cast<const void*>(address));
    return module ? FindModule(module) : nullptr;
}

namespace {

// Drops the records for which dropped says so. The question is asked outside the
// lock, on a copy: it may ask the loader, whose lock a thread in a module's start
// may hold while it waits for ours. The records go once the copy does.
void DropRecords(bool (*dropped)(const TVantorModuleInfo&)) {
    TVantorLogState& state = VantorLogState();
    TVantorModulesList snapshot = VantorModules(), gone;
    for (const TVantorModuleRecord& record : snapshot)
        if (dropped(*record))
            gone.push_back(record);
    TLockGuard held(state.ModulesLock);
    std::erase_if(state.Modules, [&](const TVantorModuleRecord& record) {
        return std::find(gone.begin(), gone.end(), record) != gone.end();
    });
}

} // namespace

void CompleteModuleList() {
    DropRecords(
        [](const TVantorModuleInfo& record) { return LoadedFileName(record.Handle).empty(); });
    for (HMODULE module : LoadedModules())
        FindOrMake(module, true);
    TVantorLogState& state = VantorLogState();
    TLockGuard held(state.ModulesLock);
    std::stable_sort(state.Modules.begin(), state.Modules.end(),
                     [](const TVantorModuleRecord& a, const TVantorModuleRecord& b) {
                         return reinterpret_cast<uintptr_t>(a->Handle) <
                                reinterpret_cast<uintptr_t>(b->Handle);
                     });
}

void DropChangedModules() {
    DropRecords([](const TVantorModuleInfo& record) {
        // Not compared for equality: the x87 unit may hold one side with more
        // precision than the stored double. A rebuild moves the time by seconds.
        return std::fabs(LastWriteTime(record.FileName) - record.FileTime) > 1e-8;
    });
}

std::string ModuleFolder(const TVantorModuleInfo& module) {
    return FolderOfFile(module.FileName);
}
