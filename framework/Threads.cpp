#include "framework/Threads.h"

#include "framework/Runtime.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Taken while the program's static objects are made, which happens in the
// thread the system started the program with.
const DWORD mainThreadId = GetCurrentThreadId();

// The message of the last exception SafeCall turned into a result.
thread_local std::string safecallMessage;

std::atomic<void (*)()> synchronizeWakeup{nullptr};

// A call waiting for the main thread; it lives on the waiting thread's stack.
struct TSyncCall {
    std::function<void()> Method;
    std::exception_ptr Error;
    TKernelHandle Done;
};

struct TSyncQueue {
    TCriticalSection Lock;
    std::vector<TSyncCall*> Calls;
    TKernelHandle Queued{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
};

TSyncQueue& SyncQueue() {
    static TSyncQueue queue;
    return queue;
}

// The start routine of every BeginThread thread. An exception must not unwind
// into the system's frames: what escapes func goes to the last chance here.
__attribute__((noinline, noclone)) DWORD WINAPI RuntimeThreadWrapper(void* parameter) {
    auto* start = static_cast<TThreadStartPair*>(parameter);
    const TThreadStartPair pair = *start;
    delete start;
    try {
        return static_cast<DWORD>(pair.Func(pair.Parameter));
    } catch (const EAbort&) {
    } catch (...) {
        try {
            LastChanceProc()("in a thread", std::current_exception());
        } catch (...) {
        }
    }
    return 0xFFFFFFFF;
}

// The capture point of synchronised exceptions.
__attribute__((noinline, noclone)) void SynchronizeCapturePoint(TSyncCall* call) {
    try {
        call->Method();
    } catch (...) {
        call->Error = std::current_exception();
    }
}

// Raised again with a plain rethrow: that is the raise a reporting library sees.
// Kept whole (the optimiser would move the catch into a separate cold part):
// a reporting library knows the re-raise by the function it happens in.
[[noreturn]] __attribute__((noinline, noclone, optimize("no-reorder-blocks-and-partition"))) void
ReraiseSynchronized(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        throw;
    }
}

// TThread::Execute's index in the virtual method table: under the Itanium C++
// ABI a pointer to a virtual member holds 1 plus the slot's byte offset.
size_t VirtualSlotOf(void (TThread::*method)()) {
    struct {
        uintptr_t Pointer;
        ptrdiff_t Adjustment;
    } raw;
    static_assert(sizeof raw == sizeof method);
    std::memcpy(&raw, &method, sizeof raw);
    return (raw.Pointer - 1) / sizeof(void*);
}

} // namespace

DWORD MainThreadID() {
    return mainThreadId;
}

void RegisterThreadGuards() {
    static std::atomic<bool> registered{false};
    if (registered.exchange(true))
        return;
    RegisterGuardRoutine(reinterpret_cast<const void*>(&RuntimeThreadWrapper), TGuardKind::Thread);
    RegisterGuardRoutine(reinterpret_cast<const void*>(&ThreadProcedure), TGuardKind::Thread);
}

HANDLE BeginThread(SECURITY_ATTRIBUTES* security, unsigned stackSize, TThreadFunc func,
                   void* parameter, DWORD creationFlags, DWORD* threadId) {
    RegisterThreadGuards();
    auto* pair = new (std::nothrow) TThreadStartPair{func, parameter};
    if (!pair) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE thread =
        CreateThread(security, stackSize, &RuntimeThreadWrapper, pair, creationFlags, threadId);
    if (!thread) {
        const DWORD error = GetLastError();
        delete pair;
        SetLastError(error);
    }
    return thread;
}

__attribute__((noinline, noclone)) int ThreadProcedure(void* parameter) {
    auto* thread = static_cast<TThread*>(parameter);
    try {
        // A thread terminated before it ran (a destructor starting it to let it
        // end) has no derived object left to execute.
        if (!thread->Terminated())
            thread->Execute();
    } catch (...) {
        thread->fatalException_ = std::current_exception();
    }
    return thread->ReturnValue;
}

TThread::TThread(bool createSuspended) : createSuspended_(createSuspended) {
    DWORD id = 0;
    handle_.Reset(BeginThread(nullptr, 0, ThreadProcedure, this, CREATE_SUSPENDED, &id));
    if (!handle_)
        throw Exception("Thread creation error: system error " + std::to_string(GetLastError()));
    threadId_ = id;
}

TThread::~TThread() {
    if (!handle_ || GetCurrentThreadId() == threadId_)
        return;
    if (WaitForSingleObject(handle_.Get(), 0) != WAIT_OBJECT_0) {
        Terminate();
        Start();
        WaitFor();
    }
}

void TThread::Start() {
    if (!started_.exchange(true))
        ResumeThread(handle_.Get());
}

DWORD TThread::WaitFor() {
    if (!started_)
        throw Exception("Cannot wait for a thread that was never started");
    HANDLE thread = handle_.Get();
    if (GetCurrentThreadId() == mainThreadId) {
        // The thread may be waiting for a synchronised call: run them meanwhile.
        HANDLE objects[2] = {thread, SyncQueue().Queued.Get()};
        while (WaitForMultipleObjects(2, objects, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
            CheckSynchronize(0);
    } else {
        WaitForSingleObject(thread, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    return code;
}

void TThread::Synchronize(std::function<void()> method) {
    if (GetCurrentThreadId() == mainThreadId) {
        method();
        return;
    }
    TSyncCall call{std::move(method), nullptr,
                   TKernelHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr))};
    if (!call.Done)
        throw Exception("Cannot synchronise: system error " + std::to_string(GetLastError()));
    TSyncQueue& queue = SyncQueue();
    {
        TLockGuard locked(queue.Lock);
        queue.Calls.push_back(&call);
    }
    SetEvent(queue.Queued.Get());
    if (auto wakeup = synchronizeWakeup.load())
        wakeup();
    WaitForSingleObject(call.Done.Get(), INFINITE);
    if (call.Error)
        ReraiseSynchronized(call.Error);
}

bool CheckSynchronize(unsigned timeoutMs) {
    if (GetCurrentThreadId() != mainThreadId)
        return false;
    TSyncQueue& queue = SyncQueue();
    std::vector<TSyncCall*> calls;
    {
        TLockGuard locked(queue.Lock);
        calls.swap(queue.Calls);
    }
    if (calls.empty() && timeoutMs > 0 &&
        WaitForSingleObject(queue.Queued.Get(), timeoutMs) == WAIT_OBJECT_0) {
        TLockGuard locked(queue.Lock);
        calls.swap(queue.Calls);
    }
    for (TSyncCall* call : calls) {
        SynchronizeCapturePoint(call);
        SetEvent(call->Done.Get());
    }
    return !calls.empty();
}

void SetSynchronizeWakeup(void (*wakeup)()) {
    synchronizeWakeup = wakeup;
}

// The safecall handler.
__attribute__((noinline, noclone)) HRESULT SafeCall(void (*call)(void* argument), void* argument) {
    safecallMessage.clear();
    try {
        call(argument);
        return S_OK;
    } catch (const std::exception& e) {
        try {
            safecallMessage = e.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            safecallMessage = "Unknown exception";
        } catch (...) {
        }
    }
    return E_UNEXPECTED;
}

void SafeCallCheck(HRESULT result) {
    if (SUCCEEDED(result))
        return;
    std::string message = std::move(safecallMessage);
    safecallMessage.clear();
    if (message.empty()) {
        char text[40];
        std::snprintf(text, sizeof text, "Safecall error 0x%08lX",
                      static_cast<unsigned long>(result));
        message = text;
    }
    throw ESafecallException(message);
}

const TRuntimeThreadRoutines& RuntimeThreadRoutines() {
    static const TRuntimeThreadRoutines routines{
        reinterpret_cast<uintptr_t>(&RuntimeThreadWrapper),
        reinterpret_cast<uintptr_t>(&ThreadProcedure),
        reinterpret_cast<uintptr_t>(&SynchronizeCapturePoint),
        reinterpret_cast<uintptr_t>(&ReraiseSynchronized),
        reinterpret_cast<uintptr_t>(&SafeCall),
        VirtualSlotOf(&TThread::Execute),
    };
    return routines;
}
