// The runtime layer's threads: the thread-starting function, the thread class,
// calls synchronised with the main thread and the safecall convention. Win32.
//
// A reporting library recognises several routines here by their first
// instruction (RuntimeThreadRoutines): each keeps its own catch, is never
// inlined or cloned, and its address is what callers reach.
#pragma once

#include "framework/Classes.h"
#include "framework/SysUtils.h"
#include "framework/WinHandles.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

using TThreadFunc = int (*)(void* parameter);
struct TRuntimeThreadRoutines;

// What BeginThread hands to the system as the start parameter of
// RuntimeThreadWrapper. Public: a library that hooks CreateThread reads and may
// replace Func before the thread runs.
struct TThreadStartPair {
    TThreadFunc Func;
    void* Parameter;
};

// Starts func(parameter) in a new thread through RuntimeThreadWrapper; the
// thread's exit code is func's result. Null (GetLastError set) on failure.
HANDLE BeginThread(SECURITY_ATTRIBUTES* security, unsigned stackSize, TThreadFunc func,
                   void* parameter, DWORD creationFlags, DWORD* threadId);

// The thread the runtime was started in: synchronised calls run there.
DWORD MainThreadID();

// Registers the thread wrapper and the thread procedure as handlers of last
// resort. Done by the first BeginThread; may be called any number of times.
void RegisterThreadGuards();

// A thread of the runtime. The thread is created suspended and never starts from
// the constructor, where the derived object (and its Execute) does not exist
// yet: it starts with Start(), or through New<T>(...), which starts it once the
// whole object is built unless it was made with createSuspended.
class TThread : public TObject {
public:
    explicit TThread(bool createSuspended = false);
    // Terminates, starts (if never started) and waits for the thread. A derived
    // class whose Execute uses its own members waits in its own destructor.
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    template <class T, class... Args> static std::unique_ptr<T> New(Args&&... args) {
        std::unique_ptr<T> thread(new T(std::forward<Args>(args)...));
        if (!thread->createSuspended_)
            thread->Start();
        return thread;
    }

    // Lets the thread run; a second call does nothing.
    void Start();
    bool Started() const { return started_; }
    void Terminate() { terminated_ = true; }
    bool Terminated() const { return terminated_; }
    // Waits for the end of the thread (in the main thread, running synchronised
    // calls meanwhile) and returns its exit code. Raises for a thread never started.
    DWORD WaitFor();
    DWORD ThreadID() const { return threadId_; }
    HANDLE Handle() const { return handle_.Get(); }
    // The exception that escaped Execute; read once the thread has ended.
    std::exception_ptr FatalException() const { return fatalException_; }

    // Runs method in the main thread and waits for it. An exception it raises is
    // raised again here. From the main thread it simply runs method.
    static void Synchronize(std::function<void()> method);

protected:
    virtual void Execute() = 0;
    // The thread's exit code.
    int ReturnValue = 0;

private:
    friend int ThreadProcedure(void* thread);
    friend const TRuntimeThreadRoutines& RuntimeThreadRoutines();

    TKernelHandle handle_;
    DWORD threadId_ = 0;
    bool createSuspended_;
    std::atomic<bool> started_{false};
    std::atomic<bool> terminated_{false};
    std::exception_ptr fatalException_;
};

// The thread class's thread procedure: Execute (unless terminated before it
// started), with every exception kept as the thread's FatalException.
int ThreadProcedure(void* thread);

// Runs the calls other threads queued for the main thread, after waiting up to
// timeoutMs for one. Called by the main thread (the framework's message loop is
// not wired to it: a program whose threads synchronise calls it). True when a
// call ran; false in any other thread.
bool CheckSynchronize(unsigned timeoutMs = 0);
// Called when a call is queued, to wake the main thread (e.g. a posted message).
void SetSynchronizeWakeup(void (*wakeup)());

// The safecall convention: an exception does not leave call; it is turned into
// E_UNEXPECTED, its message kept for the calling thread.
HRESULT SafeCall(void (*call)(void* argument), void* argument);
// Raises ESafecallException with the kept message when result is a failure.
void SafeCallCheck(HRESULT result);

class ESafecallException : public Exception {
public:
    using Exception::Exception;
};

// Function starts of the routines above that a reporting library recognises.
struct TRuntimeThreadRoutines {
    uintptr_t ThreadWrapper;   // the system's start routine of every BeginThread thread
    uintptr_t ThreadProcedure; // TThread's thread function
    uintptr_t CapturePoint;    // catches a synchronised call's exception
    uintptr_t ReraisePoint;    // raises it again in the calling thread
    uintptr_t SafecallWrapper; // SafeCall
    size_t ExecuteSlot;        // TThread::Execute's index in a virtual method table
};
const TRuntimeThreadRoutines& RuntimeThreadRoutines();
