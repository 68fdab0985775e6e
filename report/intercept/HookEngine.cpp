#include "report/intercept/HookEngine.h"

#include "framework/Classes.h"
#include "report/content/DebugInfo.h"
#include "report/content/MemoryAccess.h"
#include "report/content/PeImage.h"
#include "report/intercept/InternalErrorLog.h"
#include "report/intercept/LibraryState.h"
#include "framework/ResourceStream.h"
#include "report/intercept/SectionRunner.h"
#include "report/intercept/Trampoline.h"
#include "framework/WinHandles.h"

#include <tlhelp32.h>

#include <cstring>
#include <memory>

namespace {

const char kUnitName[] = "HookEngine";

// Outside the NT family the upper half of the address space is shared by every
// process and is never patched.
bool InSharedArea(const void* address) {
    return !IsNtPlatform() && reinterpret_cast<uintptr_t>(address) >= 0x80000000u;
}

std::string ModuleFileNameOf(const void* address) {
    char path[MAX_PATH] = {};
    HMODULE module = ModuleOfAddress(address);
    if (module)
        GetModuleFileNameA(module, path, MAX_PATH);
    return path;
}

// Every other thread of the process, suspended for as long as this lives: code
// that threads may be running changes only while none of them runs, and a thread
// stopped inside bytes that are replaced is moved to where those bytes went.
// Nothing may allocate while the threads are held (one of them may hold the heap).
class TOtherThreadsHeld {
public:
    TOtherThreadsHeld() {
        std::vector<TKernelHandle> threads = OtherThreads();
        held_.reserve(threads.size());
        for (TKernelHandle& thread : threads) {
            if (SuspendThread(thread.Get()) == static_cast<DWORD>(-1))
                continue; // it has ended meanwhile
            THeld& held = held_.emplace_back();
            held.Thread = std::move(thread);
            held.Context.ContextFlags = CONTEXT_CONTROL;
            // Reading the context also waits until the thread has really stopped.
            held.HasContext = GetThreadContext(held.Thread.Get(), &held.Context) != FALSE;
        }
    }
    ~TOtherThreadsHeld() {
        for (THeld& held : held_)
            ResumeThread(held.Thread.Get());
    }
    TOtherThreadsHeld(const TOtherThreadsHeld&) = delete;
    TOtherThreadsHeld& operator=(const TOtherThreadsHeld&) = delete;

    // A thread stopped inside (from, from + length) goes on at the same offset
    // from to.
    void MoveInstructionPointers(const uint8_t* from, size_t length, const uint8_t* to) {
        const auto first = reinterpret_cast<uintptr_t>(from);
        for (THeld& held : held_) {
            if (!held.HasContext || held.Context.Eip <= first || held.Context.Eip >= first + length)
                continue;
            held.Context.Eip = reinterpret_cast<uintptr_t>(to) + (held.Context.Eip - first);
            SetThreadContext(held.Thread.Get(), &held.Context);
        }
    }

private:
    static constexpr DWORD kAccess =
        THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION;

    // Handles of the process's other threads. The system's own walk over this
    // process's threads where it has one; otherwise a snapshot of every thread of
    // the system (some milliseconds under Wine).
    static std::vector<TKernelHandle> OtherThreads() {
        std::vector<TKernelHandle> threads;
        using TGetNextThread = LONG(WINAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, HANDLE*);
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        auto getNext = ntdll ? reinterpret_cast<TGetNextThread>(reinterpret_cast<void*>(
                                   GetProcAddress(ntdll, "NtGetNextThread")))
                             : nullptr;
        const DWORD self = GetCurrentThreadId();
        if (getNext) {
            std::vector<TKernelHandle> all;
            HANDLE next = nullptr;
            while (getNext(GetCurrentProcess(), all.empty() ? nullptr : all.back().Get(), kAccess,
                           0, 0, &next) >= 0)
                all.emplace_back(next);
            for (TKernelHandle& thread : all)
                if (GetThreadId(thread.Get()) != self)
                    threads.push_back(std::move(thread));
            return threads;
        }
        TFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        const DWORD process = GetCurrentProcessId();
        for (BOOL more = snapshot && Thread32First(snapshot.Get(), &entry); more;
             more = Thread32Next(snapshot.Get(), &entry)) {
            if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self)
                continue;
            TKernelHandle thread(OpenThread(kAccess, FALSE, entry.th32ThreadID));
            if (thread)
                threads.push_back(std::move(thread));
        }
        return threads;
    }

    struct THeld {
        TKernelHandle Thread;
        CONTEXT Context{};
        bool HasContext = false;
    };
    std::vector<THeld> held_;
};

// Writes size bytes at address with the page opened for writing; a pointer-sized,
// aligned write is one atomic store, as a table entry that threads read must be.
// Allocates nothing and raises nothing.
bool WriteProtected(void* address, const void* source, size_t size) {
    DWORD previous = 0;
    if (!VirtualProtect(address, size, PAGE_EXECUTE_READWRITE, &previous))
        return false;
    if (size == sizeof(LONG) && reinterpret_cast<uintptr_t>(address) % sizeof(LONG) == 0) {
        LONG value;
        std::memcpy(&value, source, sizeof value);
        InterlockedExchange(static_cast<volatile LONG*>(address), value);
    } else {
        std::memcpy(address, source, size);
    }
    DWORD ignored = 0;
    VirtualProtect(address, size, previous, &ignored);
    FlushInstructionCache(GetCurrentProcess(), address, size);
    return true;
}

// Puts a patched routine's first bytes back, with every other thread held.
bool RestoreCode(const TCodePatch& patch) {
    TOtherThreadsHeld others;
    return WriteProtected(patch.Target, patch.Saved.data(), patch.Saved.size());
}

// Under the engine's lock: the code patch of the target, or null.
TCodePatch* CodePatchOf(TVantorLogState& state, const void* target) {
    for (TCodePatch& p : state.CodePatches)
        if (p.Target == target)
            return &p;
    return nullptr;
}

void* PatchCode(uint8_t* target, void* replacement) {
    TVantorLogState& state = VantorLogState();
    TLockGuard locked(state.HooksLock);
    if (!state.HooksStarted)
        throw EHookError("the engine has not started");
    if (TCodePatch* existing = CodePatchOf(state, target))
        return existing->Trampoline->Get();
    // Whole instructions covering the jump; at most 15 bytes each.
    uint8_t head[32];
    size_t readable = sizeof head;
    while (readable > 5 && !IsReadable(target, readable))
        --readable;
    if (!IsReadable(target, 5))
        throw EHookError("the target is not readable");
    std::memcpy(head, target, readable);
    if (EndsBeforeJump(head, readable))
        throw EHookError("the routine is shorter than the jump");
    const size_t covered = CoveredLength(head, readable);
    if (covered < 5)
        throw EHookError("too little code to patch");

    TCodePatch patch;
    patch.Target = target;
    patch.TrampolineSize = TrampolineSize(head, covered);
    patch.Trampoline =
        std::make_shared<TVirtualMemory>(patch.TrampolineSize, PAGE_EXECUTE_READWRITE);
    if (!*patch.Trampoline)
        throw EHookError("no executable memory");
    patch.Saved.assign(head, head + covered);
    uint8_t* const trampoline = patch.Trampoline->Get();
    const std::vector<uint8_t> bytes =
        BuildTrampoline(head, covered, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target)),
                        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(trampoline)));
    std::memcpy(trampoline, bytes.data(), bytes.size());
    FlushInstructionCache(GetCurrentProcess(), trampoline, bytes.size());
    uint8_t jump[5];
    EncodeJump(jump, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target)),
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(replacement)));
    state.CodePatches.push_back(std::move(patch));
    bool written;
    {
        TOtherThreadsHeld others;
        written = WriteProtected(target, jump, sizeof jump);
        if (written)
            others.MoveInstructionPointers(target, covered, trampoline);
    }
    if (!written) {
        state.CodePatches.pop_back(); // not in place: a second attempt must not find it
        throw EHookError("cannot write the jump");
    }
    return trampoline;
}

// Shut-down undoes imports, then slots, then code patches from the last. A patch
// that cannot be undone (its module is gone) is skipped with a warning.
void StopEngine() {
    TVantorLogState& state = VantorLogState();
    TLockGuard locked(state.HooksLock);
    auto undo = [](const char* what, auto step) {
        try {
            step();
        } catch (...) {
            WarningFromException(TVantorLogErrorCode::eeNone, std::string(kUnitName) + what);
        }
    };
    for (const TImportPatch& p : state.ImportPatches)
        undo(".Done imports", [&] {
            PatchImports(p.Module, p.LibraryName, p.Replacement, true, true, "", p.Replaced);
        });
    for (const TMethodPatch& p : state.MethodPatches)
        undo(".Done slots", [&] {
            void** slot = p.VTable + p.Slot;
            if (!IsReadable(slot, sizeof *slot) || !WriteProtected(slot, &p.Previous, sizeof *slot))
                throw EHookError("a virtual method slot cannot be restored");
        });
    for (auto p = state.CodePatches.rbegin(); p != state.CodePatches.rend(); ++p)
        undo(".Done code", [&] {
            if (!RestoreCode(*p))
                throw EHookError("a routine's first bytes cannot be restored");
        });
    state.ImportPatches.clear();
    state.MethodPatches.clear();
    state.CodePatches.clear();
    state.RetiredTrampolines.clear();
    state.HooksStarted = false;
}

void StartEngine() {
    TVantorLogState& state = VantorLogState();
    TLockGuard locked(state.HooksLock);
    state.HooksStarted = true;
}

// Outside the NT family an imported routine may be reached through a stub that
// pushes its address and jumps on: such entries match by the pushed value.
bool IsForwardingStub(const void* address, uint32_t& pushed) {
    const auto* code = static_cast<const uint8_t*>(address);
    if (!address || !IsReadable(code, 6) || code[0] != 0x68 || code[5] != 0xE9)
        return false;
    pushed = LoadU32(code + 1);
    return true;
}

} // namespace

EProcNull::EProcNull(const std::string& name)
    : EHookError("Cannot hook a null procedure (\"" + name + "\").") {}
EHookingError::EHookingError(const std::string& name)
    : EHookError("Cannot hook the procedure \"" + name + "\".") {}
ESharedArea::ESharedArea(const std::string& moduleFileName)
    : EHookError("Cannot hook the module \"" + moduleFileName +
                 "\" located into the shared-area.") {}

void HookEngineInitialization() {
    RunLibrarySection(StartEngine, std::string(kUnitName) + ".Init");
}

void HookEngineFinalization() {
    RunLibrarySection(StopEngine, std::string(kUnitName) + ".Done");
}

void PatchMemory(void* address, const void* source, size_t size) {
    if (!WriteProtected(address, source, size))
        throw EHookError("cannot open the memory for writing");
}

void WriteJump(void* at, const void* destination) {
    uint8_t jump[5];
    EncodeJump(jump, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at)),
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(destination)));
    PatchMemory(at, jump, sizeof jump);
}

void* ResolveImportThunk(void* address) {
    const auto* code = static_cast<const uint8_t*>(address);
    if (!address || !IsReadable(code, 8) || !IsImportJumpStub(code))
        return address;
    void* const* slot = reinterpret_cast<void* const*>(static_cast<uintptr_t>(LoadU32(code + 2)));
    return IsReadable(slot, sizeof *slot) ? *slot : address;
}

void* HookProcedure(void* target, void* replacement, const std::string& name) {
    target = ResolveImportThunk(target);
    replacement = ResolveImportThunk(replacement);
    if (!target)
        throw EProcNull(name);
    if (InSharedArea(target))
        throw ESharedArea(ModuleFileNameOf(target));
    try {
        return PatchCode(static_cast<uint8_t*>(target), replacement);
    } catch (...) {
        throw EHookingError(name);
    }
}

bool UnhookProcedure(void* target) {
    target = ResolveImportThunk(target);
    TVantorLogState& state = VantorLogState();
    TLockGuard locked(state.HooksLock);
    TCodePatch* patch = CodePatchOf(state, target);
    if (!patch || !RestoreCode(*patch))
        return false;
    state.RetiredTrampolines.push_back(patch->Trampoline);
    std::erase_if(state.CodePatches, [&](const TCodePatch& p) { return p.Target == target; });
    return true;
}

void* PatchImports(HMODULE module, const std::string& libraryName, void* oldAddress, bool remove,
                   bool silent, const std::string& displayName, void* newAddress) {
    if (!oldAddress || !newAddress)
        throw EProcNull(displayName); // a null entry would crash the module's next call
    if (InSharedArea(module))
        throw ESharedArea(ModuleFileNameOf(module));
    uint32_t pushed = 0;
    const bool byStub = !IsNtPlatform() && IsForwardingStub(oldAddress, pushed);

    TPeImage image;
    std::vector<TPeImport> imports;
    std::string error;
    if (!OpenLoadedImage(module, image) || !image.ReadImports(imports, error) || imports.empty()) {
        if (!silent)
            throw EHookingError(displayName);
        return nullptr;
    }
    auto* const base = reinterpret_cast<uint8_t*>(module);
    void* result = nullptr;
    for (const TPeImport& import : imports) {
        if (lstrcmpiA(import.LibraryName.c_str(), libraryName.c_str()) != 0)
            continue;
        for (const TPeImportSlot& slot : import.Slots) {
            void* const value = reinterpret_cast<void*>(static_cast<uintptr_t>(slot.Value));
            uint32_t entryPushed = 0;
            const bool matches = byStub
                                     ? IsForwardingStub(value, entryPushed) && entryPushed == pushed
                                     : value == oldAddress;
            if (!matches)
                continue;
            PatchMemory(base + slot.Rva, &newAddress, sizeof newAddress);
            if (!remove) {
                TVantorLogState& state = VantorLogState();
                TLockGuard locked(state.HooksLock);
                if (state.HooksStarted)
                    state.ImportPatches.push_back({module, libraryName, oldAddress, newAddress});
            }
            result = oldAddress;
        }
    }
    if (!result && !silent)
        throw EHookingError(displayName);
    return result;
}

bool HookImport(const std::vector<std::string>& moduleNames, const std::string& libraryName,
                bool silent, void*& exported, void* replacement, const std::string& procName) {
    HMODULE library = GetModuleHandleA(libraryName.c_str());
    exported =
        library ? reinterpret_cast<void*>(GetProcAddress(library, procName.c_str())) : nullptr;
    bool patched = false;
    for (const std::string& name : moduleNames) {
        HMODULE module = GetModuleHandleA(name.c_str());
        if (module && PatchImports(module, libraryName, exported, false, silent,
                                   libraryName + "." + procName, replacement))
            patched = true;
    }
    return patched;
}

void* HookVirtualMethod(void** vtable, size_t slotIndex, void* newMethod) {
    TVantorLogState& state = VantorLogState();
    TLockGuard locked(state.HooksLock);
    void** slot = vtable + slotIndex;
    if (!state.HooksStarted || !IsReadable(slot, sizeof *slot))
        return nullptr;
    if (*slot == newMethod) {
        for (const TMethodPatch& p : state.MethodPatches)
            if (p.VTable == vtable && p.Slot == slotIndex)
                return p.Previous;
        return nullptr;
    }
    void* previous = *slot;
    if (!ModuleOfAddress(slot))
        return previous; // a slot outside every loaded module stays as it is
    PatchMemory(slot, &newMethod, sizeof newMethod);
    state.MethodPatches.push_back({vtable, previous, slotIndex});
    return previous;
}

bool RestoreVirtualMethod(void** vtable, size_t slotIndex) {
    TVantorLogState& state = VantorLogState();
    TLockGuard locked(state.HooksLock);
    for (auto p = state.MethodPatches.begin(); p != state.MethodPatches.end(); ++p) {
        if (p->VTable == vtable && p->Slot == slotIndex) {
            void** slot = vtable + slotIndex;
            if (!IsReadable(slot, sizeof *slot) ||
                !WriteProtected(slot, &p->Previous, sizeof *slot))
                return false;
            state.MethodPatches.erase(p);
            return true;
        }
    }
    return false;
}

void* HookSymbolByID(uint8_t id, void* replacement) {
    void* address = FindSymbolByID(id);
    return address ? HookProcedure(address, replacement, "SymbolID = " + std::to_string(id))
                   : nullptr;
}

void* HookSymbolByID(uint8_t id, const char* libraryName, const char* procedureName,
                     void* replacement) {
    void* address = FindSymbolByID(id, libraryName, procedureName);
    if (!address || !replacement)
        return address;
    return HookProcedure(address, replacement, "SymbolID = " + std::to_string(id));
}
