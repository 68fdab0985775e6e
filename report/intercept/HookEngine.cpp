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

#include <algorithm>
#include <cstring>
#include <functional>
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
// Nothing may allocate or free memory while the threads are held (one of them may
// hold the heap): what the holding needs is made before the first thread stops
// and released after the last one goes on. A thread started after the threads
// were listed is not held; it cannot be inside the bytes yet.
class TOtherThreadsHeld {
public:
    TOtherThreadsHeld() {
        resume_ = SystemResumeThread();
        const auto getNext = NextThreadRoutine();
        listed_ = getNext ? ThreadsOfThisProcess(getNext) : ThreadsFromSnapshot();
        // The newest first: a thread that another one is still creating can only
        // stop once its creator has gone on, so the creator must not be held yet.
        std::vector<std::pair<uint64_t, size_t>> order;
        order.reserve(listed_.size());
        for (size_t i = 0; i < listed_.size(); ++i)
            order.emplace_back(CreationTime(listed_[i].Get()), i);
        std::sort(order.begin(), order.end(), std::greater<>());
        held_.reserve(listed_.size());
        order_ = std::move(order);
        for (const auto& [created, i] : order_)
            if (Hold(listed_[i].Get()))
                listed_[i].Release();
    }
    ~TOtherThreadsHeld() {
        for (THeld& held : held_)
            resume_(held.Thread.Get());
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
    TLibraryHold hold_; // first made, last gone: the freeze watchdog ignores the time
    static constexpr DWORD kAccess =
        THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION;
    using TGetNextThread = LONG(WINAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, HANDLE*);
    using TResumeThread = DWORD(WINAPI*)(HANDLE);

    // The system's own: this module's import of ResumeThread may lead to the
    // thread hook, which takes a lock or allocates, as a held thread may. The
    // hook leaves the system's routine in the state before it patches the
    // import (the loader is not asked here: HooksLock may be held).
    static TResumeThread SystemResumeThread() {
        void* const system = VantorLogState().SystemResumeThread;
        return system ? reinterpret_cast<TResumeThread>(system) : &ResumeThread;
    }

    // The system's own walk over this process's threads, where it has one.
    static TGetNextThread NextThreadRoutine() {
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll ? reinterpret_cast<TGetNextThread>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "NtGetNextThread")))
                     : nullptr;
    }

    static std::vector<TKernelHandle> ThreadsOfThisProcess(TGetNextThread getNext) {
        std::vector<TKernelHandle> all;
        HANDLE next = nullptr;
        while (getNext(GetCurrentProcess(), all.empty() ? nullptr : all.back().Get(), kAccess, 0, 0,
                       &next) >= 0)
            all.emplace_back(next);
        std::erase_if(all, [](const TKernelHandle& thread) {
            return GetThreadId(thread.Get()) == GetCurrentThreadId();
        });
        return all;
    }

    // Otherwise a snapshot of every thread of the system (milliseconds under Wine).
    static std::vector<TKernelHandle> ThreadsFromSnapshot() {
        std::vector<TKernelHandle> threads;
        TFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        const DWORD process = GetCurrentProcessId(), self = GetCurrentThreadId();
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

    static uint64_t CreationTime(HANDLE thread) {
        FILETIME created{}, exited{}, kernel{}, user{};
        if (!GetThreadTimes(thread, &created, &exited, &kernel, &user))
            return 0;
        return static_cast<uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
    }

    // Suspends the thread and takes over its handle; false (the handle stays the
    // caller's) for a thread that has ended. Uses reserved room only.
    bool Hold(HANDLE thread) {
        if (SuspendThread(thread) == static_cast<DWORD>(-1))
            return false;
        THeld& held = held_.emplace_back();
        held.Thread.Reset(thread);
        held.Context.ContextFlags = CONTEXT_CONTROL;
        // Reading the context also waits until the thread has really stopped.
        held.HasContext = GetThreadContext(thread, &held.Context) != FALSE;
        return true;
    }

    struct THeld {
        TKernelHandle Thread;
        CONTEXT Context{};
        bool HasContext = false;
    };
    TResumeThread resume_ = nullptr;
    // Declared first, destroyed last: freed only after every thread goes on.
    std::vector<TKernelHandle> listed_;
    std::vector<std::pair<uint64_t, size_t>> order_;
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

// The module whose image holds an address, from the memory's allocation: unlike
// the loader's lookup it takes no loader lock, so it may run under the engine's.
HMODULE ImageOf(const void* address) {
    MEMORY_BASIC_INFORMATION info{};
    if (!VirtualQuery(address, &info, sizeof info) || info.State != MEM_COMMIT ||
        info.Type != MEM_IMAGE)
        return nullptr;
    return static_cast<HMODULE>(info.AllocationBase);
}

// Whether the patch is still ours to undo: the same module (or none) holds the
// target and the jump written there is still in place. A module that was
// unloaded and whose range now holds something else is left alone.
bool StillPatched(const TCodePatch& patch) {
    return ImageOf(patch.Target) == patch.Module && IsReadable(patch.Target, sizeof patch.Jump) &&
           std::memcmp(patch.Target, patch.Jump, sizeof patch.Jump) == 0;
}

// Puts a patched routine's first bytes back, with every other thread held.
bool RestoreCode(const TCodePatch& patch) {
    if (!StillPatched(patch))
        return false;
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

// Under the engine's lock: room for a trampoline, carved from an executable
// block that is never released.
uint8_t* NewTrampoline(TVantorLogState& state, size_t size) {
    constexpr size_t kBlock = 64 * 1024, kAlign = 16;
    size = (size + kAlign - 1) / kAlign * kAlign;
    if (!state.TrampolineBlock || state.TrampolineBlockFree < size) {
        void* block =
            VirtualAlloc(nullptr, kBlock, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
        if (!block)
            throw EHookError("no executable memory");
        state.TrampolineBlock = static_cast<uint8_t*>(block);
        state.TrampolineBlockFree = kBlock;
    }
    uint8_t* trampoline = state.TrampolineBlock;
    state.TrampolineBlock += size;
    state.TrampolineBlockFree -= size;
    return trampoline;
}

void* PatchCode(uint8_t* target, void* replacement) {
    TVantorLogState& state = VantorLogState();
    TLockGuard locked(state.HooksLock);
    if (!state.HooksStarted)
        throw EHookError("the engine has not started");
    if (TCodePatch* existing = CodePatchOf(state, target))
        return existing->Trampoline;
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
    bool whole = false;
    const size_t covered = CoveredLength(head, readable, &whole);
    if (covered < 5 || !whole)
        throw EHookError("the first bytes are no whole instructions");

    TCodePatch patch;
    patch.Target = target;
    patch.Module = ImageOf(target);
    patch.TrampolineSize = TrampolineSize(head, covered);
    patch.Saved.assign(head, head + covered);
    EncodeJump(patch.Jump, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target)),
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(replacement)));
    state.CodePatches.reserve(state.CodePatches.size() + 1);
    uint8_t* const trampoline = NewTrampoline(state, patch.TrampolineSize);
    patch.Trampoline = trampoline;
    const std::vector<uint8_t> bytes =
        BuildTrampoline(head, covered, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target)),
                        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(trampoline)));
    std::memcpy(trampoline, bytes.data(), bytes.size());
    FlushInstructionCache(GetCurrentProcess(), trampoline, bytes.size());
    bool written;
    {
        TOtherThreadsHeld others;
        written = WriteProtected(target, patch.Jump, sizeof patch.Jump);
        if (written)
            others.MoveInstructionPointers(target, covered, trampoline);
    }
    if (!written)
        throw EHookError("cannot write the jump");
    state.CodePatches.push_back(std::move(patch));
    return trampoline;
}

// Shut-down undoes imports, then slots, then code patches, each from the last
// made (a place patched twice gets its first value back). A patch that cannot be
// undone (its module is gone) is skipped and reported once the lock is left.
// Trampolines stay: a thread may still be inside a replacement.
void StopEngine() {
    TVantorLogState& state = VantorLogState();
    std::vector<std::string> failures;
    {
        TLockGuard locked(state.HooksLock);
        auto undo = [&](const char* what, auto step) {
            try {
                if (!step())
                    failures.push_back(std::string("[") + kUnitName + ".Done] " + what +
                                       " cannot be restored.");
            } catch (const std::exception& e) {
                failures.push_back(std::string("[") + kUnitName + ".Done] " + e.what());
            }
        };
        for (auto p = state.ImportPatches.rbegin(); p != state.ImportPatches.rend(); ++p)
            undo("An import entry", [&] {
                PatchImports(p->Module, p->LibraryName, p->Replacement, true, true, "",
                             p->Replaced);
                return true;
            });
        for (auto p = state.MethodPatches.rbegin(); p != state.MethodPatches.rend(); ++p)
            undo("A virtual method slot", [&] {
                void** slot = p->VTable + p->Slot;
                return IsReadable(slot, sizeof *slot) && *slot == p->Replacement &&
                       WriteProtected(slot, &p->Previous, sizeof *slot);
            });
        for (auto p = state.CodePatches.rbegin(); p != state.CodePatches.rend(); ++p)
            undo("A routine's first bytes", [&] { return RestoreCode(*p); });
        state.ImportPatches.clear();
        state.MethodPatches.clear();
        state.CodePatches.clear();
        state.HooksStarted = false;
    }
    for (const std::string& failure : failures)
        Warning(TVantorLogErrorCode::eeNone, failure);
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
    if (!target || !replacement)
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
    // The trampoline stays: a thread inside the replacement may still call it.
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
    // One writer at a time: two threads opening and closing the protection of one
    // page of a table would fault each other.
    TVantorLogState& state = VantorLogState();
    TLockGuard locked(state.HooksLock);
    if (!remove && !state.HooksStarted)
        throw EHookingError(displayName); // a patch that shut-down could not undo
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
            if (!remove)
                state.ImportPatches.push_back({module, libraryName, oldAddress, newAddress});
            result = oldAddress;
        }
    }
    if (!result && !silent)
        throw EHookingError(displayName);
    return result;
}

bool PatchKernelImport(HMODULE module, const char* name, void* replacement,
                       std::atomic<void*>& system) {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    void* routine = kernel ? reinterpret_cast<void*>(GetProcAddress(kernel, name)) : nullptr;
    if (!routine)
        return false;
    system = routine;
    return PatchImports(module, "kernel32.dll", routine, false, true,
                        std::string("kernel32.dll.") + name, replacement) != nullptr;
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
    if (!state.HooksStarted || !newMethod || !IsReadable(slot, sizeof *slot))
        return nullptr;
    if (*slot == newMethod) {
        for (auto p = state.MethodPatches.rbegin(); p != state.MethodPatches.rend(); ++p)
            if (p->VTable == vtable && p->Slot == slotIndex)
                return p->Previous;
        return nullptr;
    }
    void* previous = *slot;
    if (!ImageOf(slot))
        return previous; // a slot outside every loaded module stays as it is
    PatchMemory(slot, &newMethod, sizeof newMethod);
    state.MethodPatches.push_back({vtable, previous, slotIndex, newMethod});
    return previous;
}

void* SavedVirtualMethod(void** vtable, size_t slotIndex) {
    TVantorLogState& state = VantorLogState();
    TLockGuard locked(state.HooksLock);
    for (auto p = state.MethodPatches.rbegin(); p != state.MethodPatches.rend(); ++p)
        if (p->VTable == vtable && p->Slot == slotIndex)
            return p->Previous;
    return nullptr;
}

size_t RestoreVirtualMethods(void* replacement) {
    std::vector<std::pair<void**, size_t>> slots;
    {
        TVantorLogState& state = VantorLogState();
        TLockGuard locked(state.HooksLock);
        for (const TMethodPatch& p : state.MethodPatches)
            if (p.Replacement == replacement)
                slots.emplace_back(p.VTable, p.Slot);
    }
    size_t restored = 0;
    for (const auto& [vtable, slot] : slots)
        restored += RestoreVirtualMethod(vtable, slot) ? 1 : 0;
    return restored;
}

bool RestoreVirtualMethod(void** vtable, size_t slotIndex) {
    TVantorLogState& state = VantorLogState();
    TLockGuard locked(state.HooksLock);
    // The latest patch of the slot first: it saved what the one before wrote.
    for (auto p = state.MethodPatches.rbegin(); p != state.MethodPatches.rend(); ++p) {
        if (p->VTable == vtable && p->Slot == slotIndex) {
            void** slot = vtable + slotIndex;
            if (!IsReadable(slot, sizeof *slot) ||
                !WriteProtected(slot, &p->Previous, sizeof *slot))
                return false;
            state.MethodPatches.erase(std::next(p).base());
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
