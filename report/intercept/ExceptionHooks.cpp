#include "report/intercept/ExceptionHooks.h"

#include "framework/Runtime.h"
#include "framework/SysUtils.h"
#include "framework/Threads.h"
#include "report/config/VantorLogOptionsEx.h"
#include "report/content/MemoryAccess.h"
#include "report/content/PeImage.h"
#include "report/intercept/ExceptionFactory.h"
#include "report/intercept/HookEngine.h"

#include <windows.h>

#include <cxxabi.h>

#include <cstring>
#include <exception>
#include <typeinfo>

namespace {

using TCxaThrow = void (*)(void*, std::type_info*, void (*)(void*));
using TCxaRethrow = void (*)();
using THandleException = void(__attribute__((thiscall)) *)(void* application, void* sender);
using TShowException = void(__attribute__((thiscall)) *)(void* application,
                                                         const std::exception* e);
using TRaiseException = void(WINAPI*)(DWORD, DWORD, DWORD, const ULONG_PTR*);
using TRtlUnwind = void(WINAPI*)(void*, void*, EXCEPTION_RECORD*, void*);

// Symbol IDs the debug-data writer gives the application object's routines.
constexpr uint8_t kHandleExceptionSymbol = 0;
constexpr uint8_t kShowExceptionSymbol = 1;

// The runtime's own throw hands over a live object and the compiler's type:
// only what comes from elsewhere is tested for readability.
bool ValidException(const TExceptionObject& object, bool fromThrow) {
    return object.Assigned() &&
           (fromThrow ||
            (IsReadable(object.Object, 1) && IsReadable(object.Type, sizeof(std::type_info)))) &&
           !object.As<EAbort>();
}

// Exception tables lie in the library module's image, which is readable as a
// whole while it is loaded: asked for on every throw, the image's bounds
// answer faster than the system's memory query.
bool ImageOrReadableRegion(const void* address, uintptr_t& begin, uintptr_t& end) {
    const TVantorLogState& state = VantorLogState();
    const auto at = reinterpret_cast<uintptr_t>(address);
    const uintptr_t imageStart = state.ImageStart, imageEnd = state.ImageEnd;
    if (at >= imageStart && at < imageEnd) {
        begin = imageStart;
        end = imageEnd;
        return true;
    }
    return ReadableRegion(address, begin, end);
}

THandlerKind HandlerKindOf(TGuardKind guard) {
    return guard == TGuardKind::Application ? THandlerKind::hkApplication
           : guard == TGuardKind::Web       ? THandlerKind::hkWeb
                                            : THandlerKind::hkGeneric;
}

// Inlined into its callers: every frame less is less for the walk to read.
[[gnu::always_inline]] inline bool SearchCatchingFrame(const TExceptionObject& exceptionObject,
                                                       bool forceHandled, TRaiseKind& raiseKind,
                                                       THandlerKind& handlerKind) {
    TVantorLogState& state = VantorLogState();
    raiseKind = TRaiseKind::Normal;
    handlerKind = THandlerKind::hkGeneric;
    // A library module whose program carries the library too leaves the
    // reporting to the program's copy.
    if (state.SecondaryCarrier)
        return true;
    TCatchSearchOptions options;
    options.Routines.SafecallWrapper = state.SafecallWrapper;
    options.Routines.CapturePoint = state.CapturePoint;
    options.ReadableRegion = ImageOrReadableRegion;
    const TCatchSearch search =
        FindCatchingFrame(*exceptionObject.Type, exceptionObject.Object, options);
    raiseKind = search.RaiseKind;
    if (search.Caught()) {
        const TGuardKind guard = GuardRoutineKind(search.FunctionStart);
        if (guard != TGuardKind::None) {
            handlerKind = HandlerKindOf(guard);
            return forceHandled;
        }
    }
    if (forceHandled)
        return true;
    if (raiseKind == TRaiseKind::Synchronized)
        return false;
    if (raiseKind == TRaiseKind::Safecall)
        return false;
    return search.Caught();
}

// The analysis proper, without a catch of its own, so that the search meets no
// frame of the library that would catch.
[[gnu::always_inline]] inline void Analyse(const TExceptionObject& object, uintptr_t address,
                                           bool addressIsReturn, bool forceHandled,
                                           bool fromThrow) {
    TVantorLogState& state = VantorLogState();
    TVantorThreadState& thread = ThisThreadState();
    if (!forceHandled) {
        thread.LastException = object;
        thread.LastExceptionAddress = address;
        thread.LastExceptionNative = addressIsReturn;
    }
    if (thread.LibraryThread || !ValidException(object, fromThrow) ||
        object == thread.LastReported || !HandlingAllowedHere())
        return;
    TRaiseKind raiseKind = TRaiseKind::Normal;
    THandlerKind handlerKind = THandlerKind::hkGeneric;
    if (SearchCatchingFrame(object, forceHandled, raiseKind, handlerKind))
        return;
    if (thread.SavedStackPointer == 0)
        thread.SavedStackPointer = thread.RaiseStackPointer;
    TDispatchRequest request;
    request.ExceptionObject = object;
    request.ExceptionAddress = address;
    request.AddressIsReturn = addressIsReturn;
    request.RaiseKind = raiseKind;
    request.Module = LibraryModule();
    request.HandlerKind = handlerKind;
    bool goOn = true;
    try {
        goOn = CallDispatcher(request);
    } catch (...) {
        // The library's own failure never replaces the program's exception.
    }
    thread.LastReported = object;
    thread.LastReportedGoesOn = goOn;
    (void)state;
}

// A hook's trampoline: a thread may enter the hook between the jump being
// written and the trampoline being published.
void* Trampoline(const std::atomic<void*>& published) {
    void* trampoline;
    while (!(trampoline = published.load()))
        Sleep(0);
    return trampoline;
}

// The raise hooks' common part. A fault turned into an exception arrives with
// the context the factory saved: its address is the faulting instruction's.
[[gnu::noinline]] void RaiseHook(const TExceptionObject& object, uintptr_t returnAddress,
                                 uint32_t stackPointer, bool fresh) {
    TVantorThreadState& thread = ThisThreadState();
    const DWORD lastError = GetLastError();
    if (fresh) {
        thread.LastReported = {};
        // Only the safecall result raised again carries the remembered answer.
        if (!object.As<ESafecallException>())
            thread.SafecallPending = false;
    }
    thread.RaiseStackPointer = stackPointer;
    if (VantorLogState().Dispatcher && !thread.InRaiseHook) {
        thread.InRaiseHook = true;
        uintptr_t address = returnAddress;
        bool addressIsReturn = true;
        const auto* external = object.As<EExternal>();
        if (fresh && external && thread.SavedContext.ContextFlags != 0 &&
            thread.SavedContext.Eip == external->ExceptionAddress) {
            address = external->ExceptionAddress;
            addressIsReturn = false;
        } else if (fresh) {
            thread.SavedContext.ContextFlags = 0;
            thread.SavedStackPointer = 0;
        }
        Analyse(object, address, addressIsReturn, false, true);
        thread.InRaiseHook = false;
    }
    SetLastError(lastError);
}

// The replacements of __cxa_throw and __cxa_rethrow: the analysis, then the
// runtime's own routine through the trampoline.
[[gnu::noinline]] void HookedCxaThrow(void* object, std::type_info* type,
                                      void (*destructor)(void*)) {
    const auto returnAddress = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    // The thrower's stack position after the call: above the return address.
    const auto stackPointer = static_cast<uint32_t>(
        reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 2 * sizeof(void*));
    RaiseHook(TExceptionObject{type, object}, returnAddress, stackPointer, true);
    reinterpret_cast<TCxaThrow>(Trampoline(VantorLogState().CxaThrow))(object, type, destructor);
    __builtin_unreachable();
}

[[gnu::noinline]] void HookedCxaRethrow() {
    const auto returnAddress = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    const auto stackPointer = static_cast<uint32_t>(
        reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 2 * sizeof(void*));
    RaiseHook(CurrentExceptionObject(), returnAddress, stackPointer, false);
    reinterpret_cast<TCxaRethrow>(Trampoline(VantorLogState().CxaRethrow))();
    __builtin_unreachable();
}

uintptr_t AddressOf(const TExceptionObject& object) {
    if (const auto* external = object.As<EExternal>())
        return external->ExceptionAddress;
    const TVantorThreadState& thread = ThisThreadState();
    return object == thread.LastException ? thread.LastExceptionAddress : 0;
}

// The last chance, wherever the exception ended: dispatched unless this thread
// reported it already. True: the default handling goes on.
bool LastChance(const TExceptionObject& object) {
    TVantorThreadState& thread = ThisThreadState();
    if (!object.Assigned())
        return true;
    if (object != thread.LastReported)
        CheckRaisedException(object, AddressOf(object), !object.As<EExternal>(), false);
    return object == thread.LastReported ? thread.LastReportedGoesOn : true;
}

// The runtime's last-chance procedure: the program's own frame caught it.
void HookedLastChance(const char* where, std::exception_ptr e) {
    if (LastChance(ExceptionObjectOf(e)))
        if (auto saved = reinterpret_cast<TLastChanceProc>(VantorLogState().SavedLastChance.load()))
            saved(where, e);
}

// Ends the main thread's program, or only the thread, with exit code 1, after
// the runtime's own last word when nothing showed the report (not the
// default terminate handler's abort, which would end the whole program with
// another code).
[[noreturn]] void HookedTerminate() {
    if (std::exception_ptr e = std::current_exception()) {
        auto saved = reinterpret_cast<TLastChanceProc>(VantorLogState().SavedLastChance.load());
        if (LastChance(ExceptionObjectOf(e)) && saved)
            saved("at the runtime's terminate", e);
    }
    const DWORD mainThread = VantorLogState().MainThreadID;
    if (mainThread == 0 || GetCurrentThreadId() == mainThread)
        ExitProcess(1);
    ExitThread(1);
}

// Operating-system exceptions that nobody handled and the factory left alone
// (faults in system code): reported as EExternal with their context.
LONG WINAPI HookedUnhandledFilter(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
    if (record && record->ExceptionCode != EXCEPTION_STACK_OVERFLOW && pointers->ContextRecord &&
        VantorLogState().Dispatcher) {
        TVantorThreadState& thread = ThisThreadState();
        const auto address = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
        std::memcpy(&thread.SavedContext, pointers->ContextRecord, sizeof(CONTEXT));
        thread.SavedContext.ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS; // 0x10007
        thread.SavedStackPointer = pointers->ContextRecord->Esp;
        WithExternalException(record, [&](const EExternal& external) {
            const TExceptionObject object{&typeid(external), const_cast<EExternal*>(&external)};
            if (address == 0 || address != VantorLogState().LastHandledAddress)
                CheckRaisedException(object, address, false, false);
        });
    }
    const DWORD mainThread = VantorLogState().MainThreadID;
    if (mainThread == 0 || GetCurrentThreadId() == mainThread)
        ExitProcess(1);
    ExitThread(1);
}

// TApplication::HandleException(TObject* sender), called in the catch of the
// framework's message loop and window procedures.
__attribute__((thiscall)) void HookedHandleException(void* application, void* sender) {
    // An exception reported as it was raised gets its first answer again.
    const TExceptionObject object = CurrentExceptionObject();
    bool goOn = true;
    if (object.Assigned())
        goOn = CallExceptionManager(object, reinterpret_cast<void*>(AddressOf(object)),
                                    THandlerKind::hkApplication, LibraryModule());
    if (goOn)
        reinterpret_cast<THandleException>(VantorLogState().HandleExceptionTrampoline.load())(
            application, sender);
}

// TApplication::ShowException(const std::exception&).
__attribute__((thiscall)) void HookedShowException(void* application, const std::exception* e) {
    const auto show =
        reinterpret_cast<TShowException>(VantorLogState().ShowExceptionTrampoline.load());
    if (!e || !HandlingAllowedHere()) {
        show(application, e);
        return;
    }
    const TExceptionObject object{&typeid(*e), const_cast<void*>(dynamic_cast<const void*>(e))};
    const bool goOn = CallExceptionManager(object, reinterpret_cast<void*>(AddressOf(object)),
                                           THandlerKind::hkApplication, LibraryModule());
    if (goOn)
        show(application, e);
}

// The system's raising routines: only the raiser's stack position is kept;
// this runtime's own exceptions do not pass through them.
void WINAPI HookedRaiseException(DWORD code, DWORD flags, DWORD count, const ULONG_PTR* arguments) {
    ThisThreadState().RaiseStackPointer =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 8);
    reinterpret_cast<TRaiseException>(VantorLogState().SystemRaiseException.load())(
        code, flags, count, arguments);
}

void WINAPI HookedRtlUnwind(void* frame, void* target, EXCEPTION_RECORD* record, void* value) {
    ThisThreadState().RaiseStackPointer =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 8);
    reinterpret_cast<TRtlUnwind>(VantorLogState().SystemRtlUnwind.load())(frame, target, record,
                                                                          value);
}

void* HookQuietly(void* target, void* replacement, const char* name) {
    try {
        return HookProcedure(target, replacement, name);
    } catch (const EHookError&) {
        return nullptr;
    }
}

// Redirects this module's imports of a kernel32 routine; nothing when it
// imports none.
void PatchSystemImport(const char* name, void* replacement, std::atomic<void*>& system) {
    try {
        PatchKernelImport(LibraryModule(), name, replacement, system);
    } catch (const EHookError&) {
    }
}

} // namespace

void SetCatchRoutines(const TCatchRoutines& routines) {
    VantorLogState().SafecallWrapper = routines.SafecallWrapper;
    VantorLogState().CapturePoint = routines.CapturePoint;
}

bool FindCatchingHandler(const TExceptionObject& exceptionObject, bool forceHandled,
                         TRaiseKind& raiseKind, THandlerKind& handlerKind) {
    return SearchCatchingFrame(exceptionObject, forceHandled, raiseKind, handlerKind);
}

void CheckRaisedException(const TExceptionObject& exceptionObject, uintptr_t exceptionAddress,
                          bool addressIsReturn, bool forceHandled) {
    const DWORD lastError = GetLastError();
    Analyse(exceptionObject, exceptionAddress, addressIsReturn, forceHandled, false);
    SetLastError(lastError);
}

void InstallExceptionHooks(bool designTime) {
    TVantorLogState& state = VantorLogState();
    TPeImage image;
    if (OpenLoadedHeaders(LibraryModule(), image)) {
        state.ImageStart = reinterpret_cast<uintptr_t>(LibraryModule());
        state.ImageEnd = state.ImageStart + image.Headers().SizeOfImage;
    }
    if (!designTime) {
        state.SavedLastChance = reinterpret_cast<void*>(LastChanceProc());
        SetLastChanceProc(HookedLastChance);
        state.SavedTerminate = reinterpret_cast<void*>(std::set_terminate(HookedTerminate));
        state.SavedFilter =
            reinterpret_cast<void*>(SetUnhandledExceptionFilter(HookedUnhandledFilter));
        InstallExceptionFactory();
    }
    state.HandleExceptionTrampoline =
        HookSymbolByID(kHandleExceptionSymbol, reinterpret_cast<void*>(&HookedHandleException));
    state.ShowExceptionTrampoline =
        HookSymbolByID(kShowExceptionSymbol, reinterpret_cast<void*>(&HookedShowException));
    if (designTime)
        return;
    state.CxaThrow = HookQuietly(reinterpret_cast<void*>(&abi::__cxa_throw),
                                 reinterpret_cast<void*>(&HookedCxaThrow), "__cxa_throw");
    state.CxaRethrow = HookQuietly(reinterpret_cast<void*>(&abi::__cxa_rethrow),
                                   reinterpret_cast<void*>(&HookedCxaRethrow), "__cxa_rethrow");
    PatchSystemImport("RaiseException", reinterpret_cast<void*>(&HookedRaiseException),
                      state.SystemRaiseException);
    PatchSystemImport("RtlUnwind", reinterpret_cast<void*>(&HookedRtlUnwind),
                      state.SystemRtlUnwind);
}

void RemoveExceptionHooks() {
    TVantorLogState& state = VantorLogState();
    if (void* filter = state.SavedFilter.exchange(nullptr))
        SetUnhandledExceptionFilter(reinterpret_cast<LPTOP_LEVEL_EXCEPTION_FILTER>(filter));
    if (void* terminate = state.SavedTerminate.exchange(nullptr))
        std::set_terminate(reinterpret_cast<std::terminate_handler>(terminate));
    if (void* lastChance = state.SavedLastChance.exchange(nullptr))
        SetLastChanceProc(reinterpret_cast<TLastChanceProc>(lastChance));
    RemoveExceptionFactory();
}
