#include "report/intercept/ExceptionFactory.h"

#include "framework/SysUtils.h"
#include "report/config/VantorLogOptionsEx.h"
#include "report/content/MemoryAccess.h"
#include "report/content/PeImage.h"
#include "report/intercept/LibraryState.h"
#include "report/intercept/ReportTextConversions.h"
#include "report/intercept/ThreadList.h"
#include "report/intercept/ThreadTracking.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Calls use with the runtime layer's exception that stands for an operating
// system exception, of its own class (so a catch of EAccessViolation sees it).
template <class TUse>
void VisitExternal(uint32_t code, uintptr_t at, uintptr_t accessKind, uintptr_t accessAddress,
                   TUse&& use) {
    const std::string where = " at address " + Hex8(at) + ".";
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: {
        const char* access = accessKind == 1   ? "Write of"
                             : accessKind == 8 ? "Execution of"
                                               : "Read of";
        use(EAccessViolation("Access violation at address " + Hex8(at) + ". " + access +
                                 " address " + Hex8(accessAddress) + ".",
                             code, at));
        return;
    }
    case EXCEPTION_STACK_OVERFLOW:
        use(EStackOverflow("Stack overflow" + where, code, at));
        return;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        use(EDivByZero("Integer division by zero" + where, code, at));
        return;
    case EXCEPTION_INT_OVERFLOW:
        use(EIntOverflow("Integer overflow" + where, code, at));
        return;
    case EXCEPTION_PRIV_INSTRUCTION:
        use(EPrivilege("Privileged instruction" + where, code, at));
        return;
    case EXCEPTION_FLT_INVALID_OPERATION:
        use(EInvalidOp("Invalid floating point operation" + where, code, at));
        return;
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        use(EZeroDivide("Floating point division by zero" + where, code, at));
        return;
    case EXCEPTION_FLT_OVERFLOW:
        use(EOverflow("Floating point overflow" + where, code, at));
        return;
    case EXCEPTION_FLT_UNDERFLOW:
        use(EUnderflow("Floating point underflow" + where, code, at));
        return;
    default:
        use(EExternalException("External exception " + Hex8(code) + where, code, at));
        return;
    }
}

// Entered instead of the faulting instruction, as if the faulting code had
// called it from there: the return address is the fault's address plus one, so
// the unwinder finds the faulting instruction's place in the exception tables.
// The operating system's facts come in registers, leaving the stack as it was.
[[noreturn]] __attribute__((regparm(3), noinline, used)) void
RaiseFault(uint32_t code, uintptr_t accessKind, uintptr_t accessAddress) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) - 1;
    VisitExternal(code, at, accessKind, accessAddress, [](auto&& e) { throw e; });
    __builtin_unreachable();
}

bool Converted(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
        return true;
    default:
        return false;
    }
}

// A stack overflow as the overflowing thread hands it over.
struct TOverflow {
    const EXCEPTION_RECORD* Record;
    const CONTEXT* Context;
    uint32_t ThreadID;
    uint32_t StackTop;
};

// Reports a stack overflow on behalf of the thread that overflowed: its own
// stack has no room for the report, so this thread dispatches it, with the
// overflowing thread's context and stack.
DWORD WINAPI ReportOverflow(void* parameter) {
    // Copied at once: the overflowing thread's stack holds them, and that
    // thread does not wait for ever.
    const TOverflow overflow = *static_cast<const TOverflow*>(parameter);
    const CONTEXT context = *overflow.Context;
    const EXCEPTION_RECORD record = *overflow.Record;
    try {
        WithExternalException(&record, [&](const EExternal& e) {
            TDispatchRequest request;
            request.ExceptionObject = {&typeid(e), const_cast<EExternal*>(&e)};
            request.ExceptionAddress = e.ExceptionAddress;
            request.Module = LibraryModule();
            request.Context = &context;
            request.StackPointer = context.Esp;
            request.StackTop = overflow.StackTop;
            request.ThreadID = overflow.ThreadID;
            CallDispatcher(request);
        });
    } catch (...) {
    }
    return 0;
}

// As little as can be on what is left of the stack: a thread of the library's
// (started past the thread hooks) reports, this one waits.
LONG ReportStackOverflow(EXCEPTION_POINTERS* pointers) {
    TVantorLogState& state = VantorLogState();
    // A thread that overflows while it dispatches holds the main lock that the
    // reporting thread would wait for.
    const TVantorThreadState& thread = ThisThreadState();
    if (!state.Dispatcher || thread.InDispatch || thread.LibraryThread || !HandlingAllowedHere())
        return EXCEPTION_CONTINUE_SEARCH;
    const TOverflow overflow{pointers->ExceptionRecord, pointers->ContextRecord,
                             GetCurrentThreadId(), CurrentStackTop()};
    HANDLE reporter = SystemCreateThread()(nullptr, 0, ReportOverflow,
                                           const_cast<TOverflow*>(&overflow), 0, nullptr);
    if (!reporter)
        return EXCEPTION_CONTINUE_SEARCH;
    // The overflowing thread may hold a lock the report needs: the program
    // ends all the same after a while.
    WaitForSingleObject(reporter, 60000);
    CloseHandle(reporter);
    // Nothing more can run on this stack: the program ends (the main thread)
    // or the thread does, with exit code 1, without a call that needs room.
    if (overflow.ThreadID == state.MainThreadID)
        TerminateProcess(GetCurrentProcess(), 1);
    TerminateThread(GetCurrentThread(), 1);
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG CALLBACK FaultHandler(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    CONTEXT* context = pointers->ContextRecord;
    TVantorLogState& state = VantorLogState();
    const uintptr_t at = context->Eip;
    if (record->ExceptionCode == EXCEPTION_STACK_OVERFLOW)
        return ReportStackOverflow(pointers);
    if (!Converted(record->ExceptionCode) || at < state.FaultCodeStart ||
        at >= state.FaultCodeEnd || reinterpret_cast<uintptr_t>(record->ExceptionAddress) != at)
        return EXCEPTION_CONTINUE_SEARCH;
    auto* returnSlot = reinterpret_cast<uint32_t*>(context->Esp - 4);
    if (!IsReadable(returnSlot, sizeof *returnSlot))
        return EXCEPTION_CONTINUE_SEARCH;
    const bool access =
        record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2;
    // The raise hook takes the fault's context from here for the report.
    TVantorThreadState& thread = ThisThreadState();
    thread.SavedContext = *context;
    thread.SavedContext.ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
    thread.SavedStackPointer = context->Esp;
    *returnSlot = static_cast<uint32_t>(at + 1);
    context->Esp -= 4;
    context->Eax = record->ExceptionCode;
    context->Edx = access ? static_cast<DWORD>(record->ExceptionInformation[0]) : 0;
    context->Ecx = access ? static_cast<DWORD>(record->ExceptionInformation[1]) : 0;
    context->Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&RaiseFault));
    return EXCEPTION_CONTINUE_EXECUTION;
}

} // namespace

bool InstallExceptionFactory() {
    TVantorLogState& state = VantorLogState();
    if (state.FaultHandler)
        return true;
    TPeImage image;
    const HMODULE module = LibraryModule();
    if (!module || !OpenLoadedImage(module, image))
        return false;
    const auto base = reinterpret_cast<uintptr_t>(module);
    state.FaultCodeStart = base + image.Headers().BaseOfCode;
    state.FaultCodeEnd = base + image.Headers().BaseOfCode + image.Headers().SizeOfCode;
    void* handler = AddVectoredExceptionHandler(1, FaultHandler);
    void* expected = nullptr;
    if (!handler)
        return false;
    if (!state.FaultHandler.compare_exchange_strong(expected, handler))
        RemoveVectoredExceptionHandler(handler); // another thread was first
    return true;
}

void RemoveExceptionFactory() {
    if (void* handler = VantorLogState().FaultHandler.exchange(nullptr))
        RemoveVectoredExceptionHandler(handler);
}

void WithExternalException(const EXCEPTION_RECORD* record,
                           const std::function<void(const EExternal&)>& use) {
    const bool access =
        record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2;
    VisitExternal(record->ExceptionCode, reinterpret_cast<uintptr_t>(record->ExceptionAddress),
                  access ? record->ExceptionInformation[0] : 0,
                  access ? record->ExceptionInformation[1] : 0,
                  [&](const EExternal& e) { use(e); });
}
