#include "report/intercept/ThreadTracking.h"

#include "framework/Runtime.h"
#include "framework/SysUtils.h"
#include "report/config/VantorLogOptionsEx.h"
#include "report/content/CallStack.h"
#include "report/content/MemoryAccess.h"
#include "report/intercept/ExceptionObject.h"
#include "report/intercept/HookEngine.h"
#include "report/intercept/LibraryState.h"
#include "report/intercept/ThreadList.h"

#include <algorithm>
#include <new>
#include <typeinfo>

namespace {

using TResumeThread = DWORD(WINAPI*)(HANDLE);
using TExitThread = void(WINAPI*)(DWORD);
using TExecuteMethod = void(__attribute__((thiscall)) *)(TThread*);

// The debugger's thread-naming notification: not a failure.
constexpr uint32_t kThreadNamingCode = 0x406D1388;

// The system's routine: the import may lead back to the replacement, so it is
// looked up by name (once; kept in the state).
template <class T> T SystemRoutine(std::atomic<void*>& kept, const char* name) {
    void* routine = kept;
    if (!routine) {
        if (HMODULE kernel = GetModuleHandleA("kernel32.dll"))
            routine = reinterpret_cast<void*>(GetProcAddress(kernel, name));
        kept = routine;
    }
    return reinterpret_cast<T>(routine);
}

TResumeThread SystemResumeThread() {
    return SystemRoutine<TResumeThread>(VantorLogState().SystemResumeThread, "ResumeThread");
}
TExitThread SystemExitThread() {
    return SystemRoutine<TExitThread>(VantorLogState().SystemExitThread, "ExitThread");
}

// What the plain-thread wrapper runs: the routine travels with the thread, so a
// thread whose entry is gone (the list closed meanwhile) still runs it.
struct TPlainStart {
    LPTHREAD_START_ROUTINE Routine;
    void* Parameter;
};

// Inside a catch: hands the exception to the handling flow, which never throws
// back into the thread.
void ReportCurrentException() {
    try {
        const TExceptionObject object = CurrentExceptionObject();
        void* address = nullptr;
        if (const EExternal* external = object.As<EExternal>()) {
            if (external->ExceptionCode == kThreadNamingCode)
                return;
            address = reinterpret_cast<void*>(external->ExceptionAddress);
        }
        CallExceptionManager(object, address, THandlerKind::hkGeneric, LibraryModule());
    } catch (...) {
    }
}

// The calling thread's entry, with its stack top recorded now; false without one.
bool TakeOwnEntry(TVantorThreadEntry& copy) {
    try {
        TVantorThreadsList* list = OpenThreadList();
        if (!list)
            return false;
        TWriteGuard locked(list->Lock());
        const int index = list->IsOpen() ? list->IndexOfThreadID(GetCurrentThreadId()) : -1;
        if (index < 0)
            return false;
        TVantorThreadEntry& entry = list->Items(index);
        entry.StackTop = CurrentStackTop();
        copy = entry;
        return true;
    } catch (...) {
        return false;
    }
}

__attribute__((noinline, noclone)) DWORD WINAPI PlainThreadWrapper(void* parameter) {
    auto* start = static_cast<TPlainStart*>(parameter);
    const TPlainStart routine = *start;
    delete start;
    TVantorThreadEntry entry;
    TakeOwnEntry(entry);
    DWORD result = 0xFFFFFFFF;
    try {
        result = routine.Routine(routine.Parameter);
    } catch (...) {
        ReportCurrentException();
    }
    return result;
}

// Runs in place of a function given to BeginThread (other than the thread
// class's procedure); its parameter is a TThreadStartPair of the library's.
__attribute__((noinline, noclone)) int RuntimeStartedWrapper(void* parameter) {
    auto* start = static_cast<TThreadStartPair*>(parameter);
    const TThreadStartPair routine = *start;
    delete start;
    TVantorThreadEntry entry;
    TakeOwnEntry(entry);
    int result = -1;
    try {
        result = routine.Func(routine.Parameter);
    } catch (...) {
        ReportCurrentException();
    }
    return result;
}

// The method the object's class had in its Execute slot before the library's.
void* ReplacedMethodOf(TThread* self, const TVantorThreadEntry* entry) {
    void** vtable = *reinterpret_cast<void***>(self);
    const size_t slot = RuntimeThreadRoutines().ExecuteSlot;
    if (void* saved = SavedVirtualMethod(vtable, slot))
        return saved;
    if (entry && entry->ReplacedExecute)
        return entry->ReplacedExecute;
    // Put back after the virtual call reached us: the slot holds the method again.
    return vtable[slot];
}

// Replaces TThread::Execute in the tables of the program's thread classes.
__attribute__((noinline, noclone, thiscall)) void ExecuteReplacement(TThread* self) {
    TVantorThreadEntry entry;
    bool found = false;
    if (TVantorThreadsList* list = OpenThreadList()) {
        TWriteGuard locked(list->Lock());
        const int index = list->IsOpen() ? list->IndexOfObject(self) : -1;
        if (index >= 0) {
            TVantorThreadEntry& master = list->Items(index);
            // Execute called by another thread leaves the thread's stack top alone.
            if (master.ThreadID == GetCurrentThreadId())
                master.StackTop = CurrentStackTop();
            entry = master;
            found = true;
        }
    }
    void* method = ReplacedMethodOf(self, found ? &entry : nullptr);
    if (!method || method == reinterpret_cast<void*>(&ExecuteReplacement))
        return;
    try {
        reinterpret_cast<TExecuteMethod>(method)(self);
    } catch (...) {
        if (found && entry.ThreadID == GetCurrentThreadId())
            ReportCurrentException();
        throw; // kept as the thread's FatalException
    }
}

// Copies the caller's stack from from up to the stack's top, when readable.
std::shared_ptr<const std::vector<uint8_t>> CopyStack(const uint8_t* from) {
    const auto start = reinterpret_cast<uintptr_t>(from);
    const uintptr_t top = CurrentStackTop();
    auto copy = std::make_shared<std::vector<uint8_t>>();
    if (start < top) {
        const size_t size = std::min<uintptr_t>(top - start, kMaxStackScan);
        if (IsReadable(from, size))
            copy->assign(from, from + size);
    }
    return copy;
}

// Not started yet: a later resume of a running thread (after a suspend of the
// program's own) does not make the resumer its creator.
bool NotStarted(const TVantorThreadEntry& entry) {
    return entry.CreatorThreadID == 0 && entry.StackTop == 0 && !IsMainThread(entry);
}

// Records the calling thread as the creator of threadId, with its stack from
// from. Returns the thread's object when its class's Execute is not replaced yet.
TThread* RecordCreator(TVantorThreadsList& list, DWORD threadId, const uint8_t* from) {
    {
        TReadGuard locked(list.Lock());
        const int index = list.IndexOfThreadID(threadId);
        if (index < 0 || !NotStarted(list.Items(index)))
            return nullptr;
    }
    auto stack = CopyStack(from);
    TWriteGuard locked(list.Lock());
    const int index = list.IsOpen() ? list.IndexOfThreadID(threadId) : -1;
    if (index < 0 || !NotStarted(list.Items(index)))
        return nullptr;
    TVantorThreadEntry& entry = list.Items(index);
    entry.CreatorThreadID = GetCurrentThreadId();
    entry.CreationStack = std::move(stack);
    return entry.ReplacedExecute ? nullptr : entry.ThreadObject;
}

void Untrack(TVantorThreadsList& list, DWORD threadId) {
    TWriteGuard locked(list.Lock());
    list.Delete(list.IndexOfThreadID(threadId));
}

// As a thread object's thread starts, its object is complete: its class is
// known now, not when the thread was created in TThread's constructor.
void ReplaceExecuteOf(TVantorThreadsList& list, DWORD threadId, TThread* object) {
    // Only TThread's own table: the object is being made or destroyed.
    if (typeid(*object) == typeid(TThread))
        return;
    if (dynamic_cast<TLibraryThread*>(object)) {
        Untrack(list, threadId);
        return;
    }
    void** vtable = *reinterpret_cast<void***>(object);
    void* previous = HookVirtualMethod(vtable, RuntimeThreadRoutines().ExecuteSlot,
                                       reinterpret_cast<void*>(&ExecuteReplacement));
    TWriteGuard locked(list.Lock());
    const int index = list.IndexOfThreadID(threadId);
    if (index >= 0 && list.Items(index).ThreadObject == object)
        list.Items(index).ReplacedExecute = previous;
}

// The creator and its stack, and the object's Execute, as the thread starts.
void ThreadStarting(DWORD threadId, const uint8_t* callerStack) {
    try {
        TVantorThreadsList* list = OpenThreadList();
        if (!list || threadId == 0)
            return;
        if (TThread* object = RecordCreator(*list, threadId, callerStack))
            ReplaceExecuteOf(*list, threadId, object);
    } catch (...) {
    }
}

// The caller's stack from the replacement's return address on: the call that
// created or resumed the thread is the creation stack's first entry.
#define CALLER_STACK() (static_cast<const uint8_t*>(__builtin_frame_address(0)) + sizeof(void*))

__attribute__((noinline)) HANDLE WINAPI CreateThreadReplacement(LPSECURITY_ATTRIBUTES security,
                                                                SIZE_T stackSize,
                                                                LPTHREAD_START_ROUTINE start,
                                                                LPVOID parameter, DWORD flags,
                                                                LPDWORD threadId) {
    const TCreateThread system = SystemCreateThread();
    TVantorThreadsList* list = OpenThreadList();
    if (!list)
        return system(security, stackSize, start, parameter, flags, threadId);
    try {
        list->Prune();
    } catch (...) {
    }

    TVantorThreadEntry entry = TVantorThreadsList::NewEntry();
    entry.Parameter = parameter;
    LPTHREAD_START_ROUTINE routine = start;
    void* argument = parameter;
    TThreadStartPair* pair = nullptr;
    TThreadStartPair pairBefore{};
    TThreadStartPair* runtimeStart = nullptr;
    TPlainStart* plainStart = nullptr;
    const TRuntimeThreadRoutines& runtime = RuntimeThreadRoutines();
    if (reinterpret_cast<uintptr_t>(start) == runtime.ThreadWrapper && parameter) {
        pair = static_cast<TThreadStartPair*>(parameter);
        pairBefore = *pair;
        entry.RuntimeThreadFunc = pair->Func;
        entry.Parameter = pair->Parameter;
        if (reinterpret_cast<uintptr_t>(pair->Func) == runtime.ThreadProcedure) {
            entry.ThreadObject = static_cast<TThread*>(pair->Parameter);
        } else if ((runtimeStart = new (std::nothrow) TThreadStartPair(*pair))) {
            pair->Func = &RuntimeStartedWrapper;
            pair->Parameter = runtimeStart;
        }
    } else {
        entry.StartAddress = start;
        if ((plainStart = new (std::nothrow) TPlainStart{start, parameter})) {
            routine = &PlainThreadWrapper;
            argument = plainStart;
        }
    }

    DWORD id = 0;
    HANDLE thread = system(security, stackSize, routine, argument, flags | CREATE_SUSPENDED, &id);
    if (!thread) {
        const DWORD error = GetLastError();
        if (pair)
            *pair = pairBefore;
        delete runtimeStart;
        delete plainStart;
        SetLastError(error);
        return nullptr;
    }
    if (threadId)
        *threadId = id;
    try {
        entry.ThreadID = id;
        entry.Handle = DuplicateThreadHandle(thread);
        TWriteGuard locked(list->Lock());
        if (list->IsOpen())
            list->Add(std::move(entry));
    } catch (...) {
    }
    if (!(flags & CREATE_SUSPENDED)) {
        // Started here: the creator is the caller, as if it resumed the thread.
        ThreadStarting(id, CALLER_STACK());
        SystemResumeThread()(thread);
    }
    return thread;
}

__attribute__((noinline)) DWORD WINAPI ResumeThreadReplacement(HANDLE thread) {
    if (OpenThreadList() && !ThisThreadState().InReport)
        ThreadStarting(GetThreadId(thread), CALLER_STACK());
    return SystemResumeThread()(thread);
}

[[noreturn]] __attribute__((noinline)) void WINAPI ExitThreadReplacement(DWORD exitCode) {
    if (TVantorThreadsList* list = OpenThreadList()) {
        try {
            list->DeleteCurrent();
        } catch (...) {
        }
    }
    SystemExitThread()(exitCode);
    __builtin_unreachable();
}

struct THookedImport {
    const char* Name;
    void* Replacement;
    std::atomic<void*> TVantorLogState::*System;
};

const THookedImport kImports[] = {
    {"CreateThread", reinterpret_cast<void*>(&CreateThreadReplacement),
     &TVantorLogState::SystemCreateThread},
    {"ResumeThread", reinterpret_cast<void*>(&ResumeThreadReplacement),
     &TVantorLogState::SystemResumeThread},
    {"ExitThread", reinterpret_cast<void*>(&ExitThreadReplacement),
     &TVantorLogState::SystemExitThread},
};

const char kKernel[] = "kernel32.dll";

} // namespace

TCreateThread SystemCreateThread() {
    return SystemRoutine<TCreateThread>(VantorLogState().SystemCreateThread, "CreateThread");
}

TLibraryThread::TLibraryThread(bool createSuspended) : TThread(createSuspended) {
    // The thread was entered while TThread's constructor ran, before this class
    // was known; it leaves the list before it can start.
    if (TVantorThreadsList* list = OpenThreadList())
        Untrack(*list, ThreadID());
}

bool InstallThreadHooks() {
    RegisterGuardRoutine(reinterpret_cast<const void*>(&PlainThreadWrapper), TGuardKind::Thread);
    RegisterGuardRoutine(reinterpret_cast<const void*>(&RuntimeStartedWrapper), TGuardKind::Thread);
    RegisterGuardRoutine(reinterpret_cast<const void*>(&ExecuteReplacement), TGuardKind::Thread);
    TVantorLogState& state = VantorLogState();
    bool patched = false;
    for (const THookedImport& import : kImports)
        if (PatchKernelImport(LibraryModule(), import.Name, import.Replacement,
                              state.*import.System))
            patched = true;
    return patched;
}

void RemoveThreadHooks() {
    TVantorLogState& state = VantorLogState();
    for (const THookedImport& import : kImports) {
        void* system = state.*import.System;
        if (system)
            PatchImports(LibraryModule(), kKernel, import.Replacement, true, true,
                         std::string(kKernel) + "." + import.Name, system);
    }
    RestoreVirtualMethods(reinterpret_cast<void*>(&ExecuteReplacement));
}
